// What the tool and the game share: the refusal head that the tool writes to its log and the game
// looks for there, composed from the log format's parts.
#include "icon_stamp_tool.h"

#include "icon_stamp_join.h"
#include "icon_stamp_log_format.h"

// ---- refusal head ----------------------------------------------------------------------------

int qel_icon_stamp_refusal(char *out, size_t size, const char *stamp)
{
    if (!out || size == 0) return -1;
    if (!stamp) {
        out[0] = 0;
        return -1;
    }
    const char *const parts[] = {kQelLogRefusalHeadOpen, stamp, kQelLogRefusalHeadClose};
    if (stamp[0] == 0 || qel_icon_stamp_join(out, size, QEL_ICON_STAMP_REFUSAL_SIZE, parts, 3, 0) != 0) {
        out[0] = 0;
        return -1;
    }
    return 0;
}
