// The texts the game composes for the tool: the stamp text, and the tool's command line quoted
// argument by argument.
#include "qel_icon_stamp.h"
#include "icon_stamp_join.h"
#include "icon_stamp_utf8.h"

#include <cstring>

// ---- the stamp text ----------------------------------------------------------------------------

int qel_icon_stamp_text(char *out, size_t size, const char *label, const char *disc)
{
    if (!out || size == 0) return -1;
    out[0] = 0;
    if (!disc || disc[0] == 0) return -1;
    const char *l = label && label[0] ? label : "dev";
    const char *const parts[] = {l, " ", disc};
    // A text the tool would refuse as its stamp (over 255 bytes, or not UTF-8) is none the game
    // can start it with.
    if (qel_icon_stamp_join(out, size, QEL_ICON_STAMP_TEXT_SIZE, parts, 3, 0) != 0 || !qel_icon_stamp_is_utf8(out)) {
        out[0] = 0;
        return -1;
    }
    return 0;
}

// ---- the tool's command line -----------------------------------------------------------------

// Appends one byte, keeping the last byte of `out` free for the terminating zero.
static int put(char *out, size_t size, size_t *at, char c)
{
    if (*at + 1 >= size) return 0;
    out[*at] = c;
    *at += 1;
    return 1;
}

// The inverse of CommandLineToArgvW's splitting: inside double quotes blanks do not split; 2n
// backslashes before a double quote give n backslashes and toggle quoting, 2n + 1 give n and a
// literal double quote; backslashes before anything else are literal. So every backslash run
// before a double quote or the closing quote is doubled and every double quote is escaped.
int qel_icon_stamp_quote(char *out, size_t size, size_t *used, const char *arg)
{
    if (!out || !used || !arg || *used >= size) return -1;
    size_t at = *used;
    int ok = 1;
    if (at > 0) ok = put(out, size, &at, ' ');
    if (ok) ok = put(out, size, &at, '"');
    const char *p = arg;
    while (ok) {
        size_t slashes = 0;
        while (p[slashes] == '\\') ++slashes;
        const char next = p[slashes];
        const size_t copies = next == 0 || next == '"' ? 2 * slashes : slashes;
        for (size_t k = 0; k < copies && ok; ++k) ok = put(out, size, &at, '\\');
        if (!ok || next == 0) break;
        if (next == '"') ok = put(out, size, &at, '\\');
        if (ok) ok = put(out, size, &at, next);
        p += slashes + 1;
    }
    if (ok) ok = put(out, size, &at, '"');
    if (!ok) {
        out[*used] = 0;
        return -1;
    }
    out[at] = 0;
    *used = at;
    return 0;
}
