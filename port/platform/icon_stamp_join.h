// Joining texts into a caller's buffer, shared by the library's sources. Not installed.
#ifndef QEL_ICON_STAMP_JOIN_H
#define QEL_ICON_STAMP_JOIN_H

#include <stddef.h>
#include <string.h>

// Joins the zero-terminated `parts` into `out`, of which no more than `limit` bytes are used
// whatever `size` says: 0, or -1 when the whole text and its zero do not fit, with `out` emptied,
// or with as much of the text as fits where `cut` is 1.
// Written out by hand: the Windows runtime's snprintf takes the size as an int, and a size past
// INT_MAX makes it write outside the buffer. `out` is not null and `size` not 0.
static inline int qel_icon_stamp_join(char *out, size_t size, size_t limit, const char *const *parts, size_t count,
                                     int cut)
{
    const size_t room = size < limit ? size : limit;
    size_t at = 0;
    int fits = 1;
    for (size_t k = 0; k < count && fits; ++k) {
        const size_t n = strlen(parts[k]);
        // `at` stays below `room`, so the subtraction cannot wrap.
        if (n >= room - at) {
            fits = 0;
            if (cut) {
                memcpy(out + at, parts[k], room - 1 - at);
                at = room - 1;
            }
        } else {
            memcpy(out + at, parts[k], n);
            at += n;
        }
    }
    out[fits || cut ? at : 0] = 0;
    return fits ? 0 : -1;
}

#endif
