#include "log_tail_reader.h"

namespace {

// The bytes [winAt, winAt + held) of the log, in the caller's work room.
struct Window {
    const QelIconStampReader *log;
    unsigned char *bytes;
    size_t room;
    uint64_t winAt;
    size_t held;
};

}  // namespace

// The window's bytes end at `end` and reach as far back as the room allows.
static int window_end_at(Window *w, uint64_t end)
{
    const uint64_t from = end > w->room ? end - w->room : 0;
    const size_t n = size_t(end - from);
    w->held = 0;
    w->winAt = from;
    if (n > 0 && w->log->read(w->log->file, from, w->bytes, n) != 0) return -1;
    w->held = n;
    return 0;
}

// The last line feed before `before` inside the window, as a file offset plus one (the start of
// the line after it); 0 when the window holds none there.
static uint64_t line_feed_before(const Window *w, uint64_t before)
{
    for (uint64_t k = before; k > w->winAt; --k)
        if (w->bytes[k - 1 - w->winAt] == 10) return k;
    return 0;
}

int log_tail_last_failures(const QelIconStampReader *log, const char *exePath, unsigned char *work,
                           size_t workSize, QelIconStampClock *last)
{
    if (!log || !log->read || !exePath || !exePath[0] || !work || workSize < 64 || !last) return 0;
    Window w;
    w.log = log;
    w.bytes = work;
    w.room = workSize;
    w.winAt = 0;
    w.held = 0;
    uint64_t end = log->size;  // the end of the line looked at next, after its line feed
    int failures = 0;
    int result = 0;
    int decided = 0;
    while (end > 0 && !decided) {
        // The line's own line feed, at end - 1, is not the one before it.
        if ((end <= w.winAt || end > w.winAt + w.held) && window_end_at(&w, end) != 0) return -1;
        uint64_t start = line_feed_before(&w, end - 1);
        if (start == 0 && w.winAt > 0 && w.winAt + w.held != end) {
            if (window_end_at(&w, end) != 0) return -1;
            start = line_feed_before(&w, end - 1);
        }
        if (start == 0 && w.winAt > 0) {
            // Longer than the room: no line of the tool's. It is passed over to the line before it.
            uint64_t before = w.winAt;
            end = 0;
            while (before > 0 && end == 0) {
                if (window_end_at(&w, before) != 0) return -1;
                end = line_feed_before(&w, before);
                before = w.winAt;
            }
            continue;
        }
        const unsigned char *p = w.bytes + (start - w.winAt);
        size_t n = size_t(end - start);
        if (n > 0 && p[n - 1] == 10) --n;
        if (n > 0 && p[n - 1] == 13) --n;
        end = start;
        QelIconStampClock t;
        const int kind = qel_icon_stamp_line_about(p, n, exePath, &t);
        if (kind == kQelLineNotAbout) continue;
        if (kind == kQelLineOutcome) {
            decided = 1;
        } else {
            if (failures == 0) *last = t;
            failures += 1;
            if (failures == 3) {
                result = 1;
                decided = 1;
            }
        }
    }
    return result;
}
