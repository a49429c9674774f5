// The game's calls at exit on systems other than Windows: the program's own path where the system
// names it, and no tool to start (the tool stamps Windows programs, started by the game on Windows).
#ifndef _WIN32

#include "qel_icon_stamp.h"


#if defined(__linux__)
#include <unistd.h>
#endif

int qel_icon_stamp_own_path(char *out, size_t size)
{
    if (!out || size == 0) return -1;
    out[0] = 0;
#if defined(__linux__)
    // readlink neither terminates nor says whether it cut the path: a result that fills the whole
    // room may have been cut. The kernel takes the room as an int, so a size of 2^32 + 5 would be
    // taken as 5 and one of 2^31 refused; it names no path longer than its page, which the longest
    // path's room holds, so a larger size is asked as that room and the answer is the same.
    const size_t room = size < size_t(QEL_ICON_STAMP_PATH_SIZE) ? size : size_t(QEL_ICON_STAMP_PATH_SIZE);
    const ssize_t n = readlink("/proc/self/exe", out, room);
    if (n > 0 && size_t(n) < room) {
        out[n] = 0;
        return 0;
    }
    out[0] = 0;
#endif
    return -1;
}

int qel_icon_stamp_at_exit(const char *ico, const char *stamp, const char *log, const char **why,
                           unsigned long *error)
{
    (void)ico;
    (void)stamp;
    (void)log;
    if (why) *why = "the tool is started on Windows only";
    if (error) *error = 0;
    return 0;
}

#endif
