// Wide paths and the bytes the system knows files by.
#include "paths.h"

#include <stdlib.h>
#include <string.h>

size_t qel_win32_utf8_next(const unsigned char *s, size_t n, unsigned long *cp)
{
    size_t len = 0;
    unsigned long v = 0;
    unsigned long least = 0;
    if (n == 0)
        return 0;
    unsigned char b = s[0];
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    // Leads 0xC0 and 0xC1 are left out because they can only start overlong two-byte forms. Leads
    // above 0xF4 would go past U+10FFFF.
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2; v = b & 0x1Fu; least = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3; v = b & 0x0Fu; least = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4; v = b & 0x07u; least = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the input is refused, so the caller escapes its bytes one
    // at a time.
    if (len > n)
        return 0;
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xC0u) != 0x80u)
            return 0;
        v = (v << 6) | (s[i] & 0x3Fu);
    }
    // `least` refuses overlong three- and four-byte forms. For example, E0 80 80 decodes to 0,
    // which is below 0x800.
    if (v < least || v > 0x10FFFFul || (v >= 0xD800ul && v <= 0xDFFFul))
        return 0;
    *cp = v;
    return len;
}

size_t qel_win32_utf8_put(unsigned long cp, unsigned char *out)
{
    if (cp < 0x80) {
        out[0] = (unsigned char)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (unsigned char)(0xC0 | (cp >> 6));
        out[1] = (unsigned char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = (unsigned char)(0xE0 | (cp >> 12));
        out[1] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (unsigned char)(0x80 | (cp & 0x3F));
        return 3;
    }
    // Reached for code points from 0x10000 up. Callers pass at most U+10FFFF, so out[0] is at most
    // 0xF4.
    out[0] = (unsigned char)(0xF0 | (cp >> 18));
    out[1] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (unsigned char)(0x80 | (cp & 0x3F));
    return 4;
}

size_t qel_win32_decode_bytes(const char *bytes, size_t n, WCHAR *out)
{
    const unsigned char *s = (const unsigned char *)bytes;
    size_t at = 0;
    size_t count = 0;
    while (at < n) {
        unsigned long cp = 0;
        size_t len = qel_win32_utf8_next(s + at, n - at, &cp);
        // Only the first byte of a bad sequence is escaped, and decoding resumes at the next byte.
        // For example, 0xFF 0x41 gives U+DCFF and then 'A'. Escaped bytes are always 0x80 or
        // above, because every byte under 0x80 decodes as itself.
        if (len == 0) {
            // Surrogates never come out of valid UTF-8, so this escape cannot be confused with text.
            out[count++] = (WCHAR)(0xDC00u + s[at]);
            at++;
        } else {
            out[count++] = (WCHAR)cp;
            at += len;
        }
    }
    return count;
}

WCHAR *qel_win32_path_wide(const char *bytes, size_t n)
{
    // Each byte yields at most one character, so n characters plus a terminator always fit.
    WCHAR *wide = (WCHAR *)malloc((n + 1) * sizeof(WCHAR));
    if (!wide) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } else {
        size_t count = qel_win32_decode_bytes(bytes, n, wide);
        wide[count] = 0;
    }
    return wide;
}

char *qel_win32_path_bytes(LPCWSTR path)
{
    char *bytes = NULL;
    size_t len = 0;
    int ok = 1;
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    len = wcslen(path);
    // Each character yields at most four bytes, with one more byte for the terminator.
    bytes = (char *)malloc(len * 4 + 1);
    if (!bytes) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    unsigned char *out = (unsigned char *)bytes;
    size_t at = 0;
    for (size_t i = 0; i < len && ok; i++) {
        unsigned long c = (unsigned long)(unsigned)path[i];
        // Only this range maps back to single bytes, matching the escapes made by decoding. Other
        // surrogates, including U+DC00..U+DC7F, are refused.
        if (c >= 0xDC80ul && c <= 0xDCFFul) {
            out[at++] = (unsigned char)(c - 0xDC00ul);
        } else if ((c >= 0xD800ul && c <= 0xDFFFul) || c > 0x10FFFFul) {
            ok = 0;
        } else {
            at += qel_win32_utf8_put(c, out + at);
        }
    }
    if (!ok) {
        free(bytes);
        bytes = NULL;
        SetLastError(ERROR_INVALID_NAME);
    } else {
        bytes[at] = 0;
    }
    return bytes;
}
