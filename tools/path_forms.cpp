#include "path_forms.h"

#include <stdarg.h>
#include <stdio.h>
#include <wchar.h>

#include "extended_path.h"

namespace qel_tool {

// On Windows the extended-length form, so that a path past the platform's classic 260-character
// limit works even where long paths are not enabled system-wide. Elsewhere (no such limit), and
// where the form cannot be made, the path as given.
const wchar_t *file_path(const wchar_t *given, wchar_t *out)
{
#ifdef _WIN32
    if (qel_extended_path(given, out, kPathChars))
        return out;
#else
    (void)out;
#endif
    return given;
}

int device_path(const wchar_t *file)
{
#ifdef _WIN32
    return qel_device_form(file);
#else
    (void)file;
    return 0;
#endif
}

int loader_path(const wchar_t *file, wchar_t *out)
{
    const size_t n = wcslen(file);
#ifdef _WIN32
    // The survey and the read-back load the copy (and the read-back may load the program) as data,
    // and the loader is the one file call with the classic limit left.
    if (n >= MAX_PATH) {
        const DWORD got = GetShortPathNameW(file, out, kPathChars);
        return got > 0 && got < MAX_PATH;
    }
#endif
    if (n >= kPathChars)
        return 0;
    wmemcpy(out, file, n + 1);
    return 1;
}

static int control_byte(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

// Widens, in place, each control byte of the `n`-byte text in `out` (its zero at `n`) to "<XX>".
// 0 when the widened text and its zero would not fit `size` bytes; `out` is then unchanged.
static int escape_controls(char *out, size_t n, size_t size)
{
    static const char kHex[] = "0123456789ABCDEF";
    size_t controls = 0;
    for (size_t i = 0; i < n; ++i)
        controls += control_byte((unsigned char)out[i]) ? 1 : 0;
    const size_t wide = n + 3 * controls;
    if (wide >= size)
        return 0;
    // From the end, so that no byte is overwritten before it is moved.
    size_t to = wide;
    out[to] = 0;
    for (size_t i = n; i-- > 0;) {
        const unsigned char c = (unsigned char)out[i];
        if (control_byte(c)) {
            out[--to] = '>';
            out[--to] = kHex[c & 15];
            out[--to] = kHex[c >> 4];
            out[--to] = '<';
        } else {
            out[--to] = (char)c;
        }
    }
    return 1;
}

// A line break in a name (natively a folder may be named so, and any path given may hold one)
// would let the name add a line of its own to the log, such as a refusal that the game then
// believes. UTF-8 puts no control byte inside a longer sequence, so escaping bytes is exact.
void log_text(const wchar_t *w, char *out, int size)
{
    const int n = w ? WideCharToMultiByte(CP_UTF8, 0, w, -1, out, size, NULL, NULL) : 0;
    if (n > 0 && escape_controls(out, (size_t)n - 1, (size_t)size))
        return;
    snprintf(out, (size_t)size, "%s", "?");
}

void log_text_shown(const wchar_t *w, char *out, int size)
{
#ifdef _WIN32
    static wchar_t shown[kPathChars];
    if (qel_plain_form(w, shown, kPathChars))
        w = shown;
#endif
    log_text(w, out, size);
}

int format_name(wchar_t *out, const wchar_t *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = vswprintf(out, kPathChars, fmt, args);
    va_end(args);
    out[kPathChars - 1] = 0;
    return r >= 0 && r < kPathChars;
}

}  // namespace qel_tool
