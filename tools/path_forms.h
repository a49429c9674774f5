// The forms a path takes in the tool: the one the file calls take, the one people read in the log,
// and the side files' names made from the program's.
#ifndef QEL_TOOL_PATH_FORMS_H
#define QEL_TOOL_PATH_FORMS_H

#include <windows.h>

namespace qel_tool {

enum {
    kPathChars = 32768,  // the longest path the platform's wide calls take, with its zero
};

// The path the file calls take for `given`: `out` (room for kPathChars) or `given` itself.
const wchar_t *file_path(const wchar_t *given, wchar_t *out);

// `w` as UTF-8 into `out`, each control character (0 to 31, 127) shown as "<XX>" in hexadecimal,
// or "?" when there is none or it does not fit.
void log_text(const wchar_t *w, char *out, int size);

// A side file's name as people read it: without the extended-length prefix the file calls take.
void log_text_shown(const wchar_t *w, char *out, int size);

// 1 when the path the file calls take names a device rather than a file on a volume (Windows;
// elsewhere devices are files of their own kind, which the handle tells).
int device_path(const wchar_t *file);

// Puts into `out` (room for kPathChars) the path the platform's loader takes for the existing file
// `file`. 0 when there is none: the loader takes no path of MAX_PATH characters or more, even in
// the extended-length form, and a longer path has a short form only on a volume that keeps short
// names.
int loader_path(const wchar_t *file, wchar_t *out);

// swprintf into a name array of kPathChars; 0 when the name does not fit with its zero.
int format_name(wchar_t *out, const wchar_t *fmt, ...);

}  // namespace qel_tool

#endif
