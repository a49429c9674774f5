// Whether a text is UTF-8, shared by the library's sources. Not installed.
#ifndef QEL_ICON_STAMP_UTF8_H
#define QEL_ICON_STAMP_UTF8_H

// 1 when the zero-terminated `text` is UTF-8 as the tool takes a stamp: every sequence whole and in
// its shortest form, no surrogate, nothing past U+10FFFF. The tool converts its stamp strictly
// (on Windows the UTF-16 the game's text became; natively the bytes as given), so a text that is
// not UTF-8 is refused there, and would otherwise be stamped as something else.
static inline int qel_icon_stamp_is_utf8(const char *text)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p) {
        const unsigned b = *p;
        unsigned more = 0;
        unsigned low = 0x80u, high = 0xBFu;
        if (b < 0x80u) {
            more = 0;
        } else if (b >= 0xC2u && b <= 0xDFu) {
            more = 1;
        } else if (b >= 0xE0u && b <= 0xEFu) {
            more = 2;
            low = b == 0xE0u ? 0xA0u : 0x80u;   // no overlong form
            high = b == 0xEDu ? 0x9Fu : 0xBFu;  // no surrogate
        } else if (b >= 0xF0u && b <= 0xF4u) {
            more = 3;
            low = b == 0xF0u ? 0x90u : 0x80u;   // no overlong form
            high = b == 0xF4u ? 0x8Fu : 0xBFu;  // nothing past U+10FFFF
        } else {
            return 0;
        }
        ++p;
        for (unsigned k = 0; k < more; ++k, ++p) {
            // The terminating zero is below `low` too: a sequence cut short.
            const unsigned c = *p;
            if (c < low || c > high) return 0;
            low = 0x80u;
            high = 0xBFu;
        }
    }
    return 1;
}

#endif
