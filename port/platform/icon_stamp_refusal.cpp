// What the tool and the game share: the refusal head that the tool writes to its log and the game
// looks for there.
#include "icon_stamp_tool.h"

#include "icon_stamp_join.h"

// ---- refusal head ----------------------------------------------------------------------------

int qel_icon_stamp_refusal(char *out, size_t size, const char *stamp)
{
    if (!out || size == 0) return -1;
    if (!stamp) {
        out[0] = 0;
        return -1;
    }
    const char *const parts[] = {"refused stamp \"", stamp, "\":"};
    if (stamp[0] == 0 || qel_icon_stamp_join(out, size, QEL_ICON_STAMP_REFUSAL_SIZE, parts, 3, 0) != 0) {
        out[0] = 0;
        return -1;
    }
    return 0;
}
