// The stamp read-back, the stamp text and the refusal head over arbitrary bytes and buffer sizes:
// nothing is written past `size`, results are terminated, a stamp text is made exactly when it fits
// and is UTF-8, and a refusal line made by qel_icon_stamp_refusal is recognised by
// qel_icon_stamp_refused when, and only when, one of the tool's refusal texts follows the head.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "icon_stamp_tool.h"

static bool is_stop(uint8_t c) { return c == 0 || c == 10 || c == 13; }

// Whether `text` is UTF-8 as the tool takes a stamp, decoded the long way: each sequence whole,
// its code point in the shortest form, no surrogate, nothing past U+10FFFF.
static bool is_utf8(const std::string &text)
{
    size_t i = 0;
    while (i < text.size()) {
        const uint32_t lead = uint8_t(text[i]);
        const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || text.size() - i < length) return false;
        uint32_t point = length == 1 ? lead : lead & (0x7Fu >> length);
        for (size_t k = 1; k < length; ++k) {
            const uint32_t next = uint8_t(text[i + k]);
            if ((next >> 6) != 0x2) return false;
            point = point << 6 | (next & 0x3F);
        }
        static const uint32_t shortest[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < shortest[length] || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) return false;
        i += length;
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const size_t outSize = data[0];
    const std::vector<uint8_t> bytes(data + 1, data + size);
    const uint8_t *p = bytes.empty() ? nullptr : bytes.data();

    // Read-back into a buffer of exactly outSize bytes.
    std::vector<char> out(outSize ? outSize : 1, 'x');
    const int r = qel_icon_stamp_read(outSize ? out.data() : nullptr, outSize, p, bytes.size());
    size_t len = 0;
    while (len < bytes.size() && !is_stop(bytes[len])) ++len;
    if (outSize == 0) {
        if (r != -1) std::abort();
    } else if (r == 0) {
        if (!p || len >= outSize || std::memcmp(out.data(), p, len) != 0 || out[len] != 0) std::abort();
    } else if (r != -1 || out[0] != 0 || (p && len < outSize)) {
        std::abort();
    }

    // The input split at its first zero byte into a label and a disc.
    const std::string text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    const std::string label = text.substr(0, text.find('\0'));
    const std::string rest = label.size() < text.size() ? text.substr(label.size() + 1) : std::string();
    const std::string disc = rest.substr(0, rest.find('\0'));
    const int t = qel_icon_stamp_text(outSize ? out.data() : nullptr, outSize, label.c_str(), disc.c_str());
    const std::string want = (label.empty() ? std::string("dev") : label) + " " + disc;
    if (t == 0 && (disc.empty() || want != out.data())) std::abort();
    // A text that is not UTF-8 is no stamp the tool takes.
    if (t == 0 && !is_utf8(want)) std::abort();
    if (t != 0 && (t != -1 || (outSize && out[0] != 0) || (!disc.empty() && want.size() < outSize && is_utf8(want))))
        std::abort();

    // Refusal head and its recognition in a log line.
    char head[300];
    const int h = qel_icon_stamp_refusal(head, sizeof head, label.c_str());
    // A head refuses its stamp only when one of the tool's refusal texts follows it.
    static const char *const toolTexts[] = {"the icon file is not usable", "the copy's resources did not read back as written",
                                            "the stamped copy is not the same program"};
    const std::string prefix = "2025-03-07 09:05:02 qel_icon_stamp: " + std::string(h == 0 ? head : "refused:") + " ";
    const std::string toolLine = prefix + toolTexts[disc.size() % 3] + disc;
    if (qel_icon_stamp_refused(toolLine.c_str(), label.c_str()) != (h == 0 ? 1 : 0)) std::abort();
    bool discIsText = false;
    for (const char *toolText : toolTexts) discIsText = discIsText || disc.rfind(toolText, 0) == 0;
    const std::string line = prefix + disc;
    if (qel_icon_stamp_refused(line.c_str(), label.c_str()) != (h == 0 && discIsText ? 1 : 0)) std::abort();
    (void)qel_icon_stamp_refused(text.c_str(), disc.c_str());
    return 0;
}
