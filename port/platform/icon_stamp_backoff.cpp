// The back-off after runs that keep failing: the log read from its end for the last lines about one
// program, and the wall-clock arithmetic on the times those lines carry. Nothing here touches a
// file but through the reader it is given.
#include "icon_stamp_run_checks.h"

#include <cstdio>
#include <cstring>

// ---- wall-clock times ---------------------------------------------------------------------------

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar (years of 400 days' cycles
// counted from March, so that the leap day is the last of its year).
static int64_t days_from_date(int64_t year, unsigned month, unsigned day)
{
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = unsigned(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + int64_t(dayOfEra) - 719468;
}

static void date_from_days(int64_t days, QelIconStampClock *out)
{
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = unsigned(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shifted = (5 * dayOfYear + 2) / 153;
    out->day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    out->month = shifted < 10 ? shifted + 3 : shifted - 9;
    const int64_t year = int64_t(yearOfEra) + era * 400 + (out->month <= 2 ? 1 : 0);
    out->year = year > 0 ? unsigned(year) : 0;
}

static int64_t seconds_of(const QelIconStampClock *t)
{
    return days_from_date(int64_t(t->year), t->month, t->day) * 86400 + int64_t(t->hour) * 3600 +
           int64_t(t->minute) * 60 + int64_t(t->second);
}

void qel_icon_stamp_clock_add(const QelIconStampClock *t, int64_t seconds, QelIconStampClock *out)
{
    const int64_t at = seconds_of(t) + seconds;
    const int64_t days = (at >= 0 ? at : at - 86399) / 86400;
    const int64_t inDay = at - days * 86400;
    date_from_days(days, out);
    out->hour = unsigned(inDay / 3600);
    out->minute = unsigned(inDay / 60 % 60);
    out->second = unsigned(inDay % 60);
}

int qel_icon_stamp_clock_compare(const QelIconStampClock *a, const QelIconStampClock *b)
{
    const int64_t x = seconds_of(a);
    const int64_t y = seconds_of(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

void qel_icon_stamp_clock_text(char *out, size_t size, const QelIconStampClock *t)
{
    if (!out || size == 0) return;
    snprintf(out, size, "%04u-%02u-%02u %02u:%02u:%02u", t->year, t->month, t->day, t->hour, t->minute, t->second);
}

int qel_icon_stamp_backed_off(const QelIconStampClock *last, const QelIconStampClock *now,
                              const QelIconStampClock *written, QelIconStampClock *until)
{
    qel_icon_stamp_clock_add(last, 86400, until);
    if (qel_icon_stamp_clock_compare(last, now) > 0) return 0;
    if (qel_icon_stamp_clock_compare(now, until) >= 0) return 0;
    // A new build, an update or a repair is worth a try at once.
    // A write time ahead of the clock (a file copied from a machine whose clock was ahead, or
    // dated by hand) is set aside, as a line dated in the future is.
    if (written && qel_icon_stamp_clock_compare(written, last) > 0 && qel_icon_stamp_clock_compare(written, now) <= 0)
        return 0;
    return 1;
}

// ---- the log's lines about one program --------------------------------------------------------------

namespace {

const char kMarker[] = "qel_icon_stamp: ";
const char kExeField[] = " | exe ";
const char kIconField[] = " | icon ";
const char kNote[] = "note:";
const char kNotStamped[] = "not stamped:";

// The bytes [winAt, winAt + held) of the log, in the caller's work room.
struct Window {
    const QelIconStampReader *log;
    unsigned char *bytes;
    size_t room;
    uint64_t winAt;
    size_t held;
};

}  // namespace

static int begins(const unsigned char *p, size_t n, const char *text)
{
    const size_t length = strlen(text);
    return n >= length && memcmp(p, text, length) == 0;
}

// `count` decimal digits at `p` as a number.
static unsigned digits(const unsigned char *p, size_t count, int *ok)
{
    unsigned v = 0;
    for (size_t k = 0; k < count; ++k) {
        if (p[k] < '0' || p[k] > '9') *ok = 0;
        v = v * 10 + unsigned(p[k] - '0');
    }
    return v;
}

static unsigned days_in_month(unsigned year, unsigned month)
{
    static const unsigned length[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : length[month - 1];
}

// The date, the time and the marker that begin every line of the tool's: "%04u-%02u-%02u
// %02u:%02u:%02u qel_icon_stamp: ". 1 with the time and where the message begins, 0 for any other
// line.
static int line_head(const unsigned char *p, size_t n, QelIconStampClock *t, size_t *message)
{
    // The year has at least four digits, and the platform's clock gives it at most five.
    size_t yearDigits = 0;
    while (yearDigits < n && yearDigits < 6 && p[yearDigits] >= '0' && p[yearDigits] <= '9') ++yearDigits;
    if (yearDigits < 4 || yearDigits > 5) return 0;
    const size_t rest = 16 + sizeof kMarker - 1;  // "-MM-DD HH:MM:SS " and the marker
    if (n - yearDigits < rest) return 0;
    const unsigned char *q = p + yearDigits;
    if (q[0] != '-' || q[3] != '-' || q[6] != ' ' || q[9] != ':' || q[12] != ':' || q[15] != ' ') return 0;
    if (memcmp(q + 16, kMarker, sizeof kMarker - 1) != 0) return 0;
    int ok = 1;
    t->year = digits(p, yearDigits, &ok);
    t->month = digits(q + 1, 2, &ok);
    t->day = digits(q + 4, 2, &ok);
    t->hour = digits(q + 7, 2, &ok);
    t->minute = digits(q + 10, 2, &ok);
    t->second = digits(q + 13, 2, &ok);
    if (!ok || t->month < 1 || t->month > 12 || t->day < 1 || t->day > days_in_month(t->year, t->month) ||
        t->hour > 23 || t->minute > 59 || t->second > 60)
        return 0;
    *message = yearDigits + rest;
    return 1;
}

static int hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// 1 when the `n` bytes at `p` begin with the program path `exe` as the tool writes it into a line,
// with the bytes it took in `*used`. A control character of the path may stand as itself (as
// lines of earlier versions hold it) or shown as "<HH>", its code in hexadecimal.
static int path_at(const unsigned char *p, size_t n, const char *exe, size_t *used)
{
    size_t at = 0;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(exe); *c; ++c) {
        if (at < n && p[at] == *c) {
            at += 1;
        } else if ((*c < 0x20 || *c == 0x7F) && n - at >= 4 && p[at] == '<' && p[at + 3] == '>' &&
                   hex_value(p[at + 1]) == (*c >> 4) && hex_value(p[at + 2]) == (*c & 15)) {
            at += 4;
        } else {
            return 0;
        }
    }
    *used = at;
    return 1;
}

// 1 when the message and fields of a line, the `n` bytes at `p`, name `exe` as the program: " | exe
// ", the path, " | icon ". Every place is tried, since a message or a stamp may hold the field's
// words themselves.
static int about_program(const unsigned char *p, size_t n, const char *exe)
{
    const size_t field = sizeof kExeField - 1;
    const size_t icon = sizeof kIconField - 1;
    for (size_t at = 0; n - at > field; ++at) {
        if (memcmp(p + at, kExeField, field) != 0) continue;
        size_t used = 0;
        const size_t from = at + field;
        if (path_at(p + from, n - from, exe, &used) && n - from - used >= icon &&
            memcmp(p + from + used, kIconField, icon) == 0)
            return 1;
    }
    return 0;
}

int qel_icon_stamp_line_about(const unsigned char *p, size_t n, const char *exePath, QelIconStampClock *t)
{
    size_t message = 0;
    if (!line_head(p, n, t, &message) || !about_program(p + message, n - message, exePath)) return kQelLineNotAbout;
    if (begins(p + message, n - message, kNote)) return kQelLineNotAbout;
    return begins(p + message, n - message, kNotStamped) ? kQelLineFailed : kQelLineOutcome;
}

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

int qel_icon_stamp_last_failures(const QelIconStampReader *log, const char *exePath, unsigned char *work,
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
