// What the tool and the game share: the refusal head that the tool writes to its log and the game
// looks for there.
#include "icon_stamp_tool.h"

#include <cstdio>

// ---- refusal head ----------------------------------------------------------------------------

int qel_icon_stamp_refusal(char *out, size_t size, const char *stamp)
{
    if (!out || size == 0) return -1;
    if (!stamp) {
        out[0] = 0;
        return -1;
    }
    const int r = snprintf(out, size, "refused stamp \"%s\":", stamp);
    if (stamp[0] == 0 || r < 0 || size_t(r) >= size) {
        out[0] = 0;
        return -1;
    }
    return 0;
}
