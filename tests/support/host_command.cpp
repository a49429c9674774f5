/*
 * Helpers that quote a word for the shell and capture a command's standard output.
 */
#include "host_command.h"

#include <cstdio>

namespace qel_test {

std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    // Each apostrophe closes the quoting, adds an escaped one and reopens it, so it's becomes
    // 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string output_of(const std::string &command, int *status)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        *status = -1;
        return out;
    }
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    *status = pclose(pipe);
    return out;
}

}  // namespace qel_test
