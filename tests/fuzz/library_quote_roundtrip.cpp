// Quoting round trip: arguments (the input split at zero bytes) are appended to a command line of
// a size taken from the input; each append either succeeds whole or leaves the command line as it
// was, and the command line splits back, by the platform's rules, into the appended arguments.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_line.h"
#include "qel_icon_stamp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    const size_t lineSize = 1 + (size_t(data[0]) << 8 | data[1]) % 4096;
    std::vector<char> line(lineSize, 0);
    size_t used = 0;
    std::vector<std::string> appended;
    const std::string input(reinterpret_cast<const char *>(data + 2), size - 2);
    size_t from = 0;
    while (from <= input.size()) {
        size_t to = input.find('\0', from);
        if (to == std::string::npos) to = input.size();
        const std::string arg = input.substr(from, to - from);
        from = to + 1;
        const std::string before(line.data(), used);
        const size_t usedBefore = used;
        if (qel_icon_stamp_quote(line.data(), line.size(), &used, arg.c_str()) == 0) {
            if (used >= lineSize || line[used] != 0 || std::strlen(line.data()) != used) std::abort();
            if (std::string(line.data(), usedBefore) != before) std::abort();
            appended.push_back(arg);
        } else {
            if (used != usedBefore || std::string(line.data()) != before) std::abort();
        }
    }
    // The first word of a real command line is split by other rules; ours are all quoted alike,
    // so a leading word is added for the splitter.
    std::vector<std::string> words = qel_test::split_arguments("tool " + std::string(line.data()));
    words.erase(words.begin());
    if (words != appended) std::abort();
    return 0;
}
