// The game's calls on texts: the stamp text, the stamp read back from its resource's bytes, the
// tool's command line, and a log line that refuses a stamp. The calls that take a path stand in
// icon_stamp_file.cpp and icon_stamp_windows.cpp.
#include "qel_icon_stamp.h"
#include "icon_stamp_join.h"
#include "icon_stamp_refusal.h"
#include "icon_stamp_utf8.h"

#include <cstdio>
#include <cstring>

int qel_icon_stamp_refused(const char *line, const char *stamp)
{
    static const char marker[] = "qel_icon_stamp: ";
    if (!line) return 0;
    if (!stamp || stamp[0] == 0) return 0;
    char head[300];
    const int r = snprintf(head, sizeof head, "refused stamp \"%s\":", stamp);
    if (r < 0 || r > 299) return 0;
    const char *at = strstr(line, marker);
    if (!at) return 0;
    // strncmp stops at the line's end, so a line shorter than the head never matches.
    if (strncmp(at + sizeof marker - 1, head, size_t(r)) != 0) return 0;
    const char *after = at + sizeof marker - 1 + r;
    if (after[0] != ' ') return 0;
    for (const char *text : kQelIconStampRefusalTexts)
        if (strncmp(after + 1, text, strlen(text)) == 0) return 1;
    return 0;
}

// ---- game side: stamp text, read-back, quoting -----------------------------------------------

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

int qel_icon_stamp_read(char *out, size_t size, const void *dataBytes, size_t n)
{
    const unsigned char *data = static_cast<const unsigned char *>(dataBytes);
    if (!out || size == 0) return -1;
    out[0] = 0;
    if (!data || n == 0) return -1;
    size_t len = 0;
    while (len < n && data[len] != 0 && data[len] != 10 && data[len] != 13) ++len;
    if (len >= size) return -1;
    memcpy(out, data, len);
    out[len] = 0;
    return 0;
}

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
