// The forms a path takes in the tool: the one the file calls take, the one people read in the log,
// and the side files' names made from the program's.
#ifndef QEL_TOOL_PATH_FORMS_H
#define QEL_TOOL_PATH_FORMS_H

#include <windows.h>

// The path the file calls take for `given`: `out` (room for kPathChars) or `given` itself.
const wchar_t *file_path(const wchar_t *given, wchar_t *out);

// `w` as UTF-8 into `out`, or "?" when there is none or it does not fit.
void narrow(const wchar_t *w, char *out, int size);

// A side file's name as people read it: without the extended-length prefix the file calls take.
void narrow_shown(const wchar_t *w, char *out, int size);

// swprintf into a name array of kPathChars; 0 when the name does not fit with its zero.
int format_name(wchar_t *out, const wchar_t *fmt, ...);

#endif
