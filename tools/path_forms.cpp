#include "path_forms.h"

#include <stdarg.h>
#include <stdio.h>
#include <wchar.h>

#include "extended_path.h"
#include "tool_codes.h"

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

void narrow(const wchar_t *w, char *out, int size)
{
    if (w && WideCharToMultiByte(CP_UTF8, 0, w, -1, out, size, NULL, NULL) != 0)
        return;
    snprintf(out, (size_t)size, "%s", "?");
}

void narrow_shown(const wchar_t *w, char *out, int size)
{
#ifdef _WIN32
    static wchar_t shown[kPathChars];
    if (qel_plain_form(w, shown, kPathChars))
        w = shown;
#endif
    narrow(w, out, size);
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
