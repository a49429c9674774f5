// Reading the log: whether a line refuses a stamp, the log scanned once from its front for the
// refusals and the lines about one program.
// Every part of a line is read by the log format the tool writes from.
#include "icon_stamp_run_checks.h"
#include "icon_stamp_file.h"
#include "icon_stamp_log_format.h"

#include <cstdlib>
#include <cstring>

// ---- a line that refuses a stamp -----------------------------------------------------------------

int qel_icon_stamp_refused(const char *line, const char *stamp)
{
    if (!line) return 0;
    if (!stamp || stamp[0] == 0) return 0;
    char head[QEL_ICON_STAMP_REFUSAL_SIZE];
    if (qel_icon_stamp_refusal(head, sizeof head, stamp) != 0) return 0;
    const size_t headLength = strlen(head);
    const char *at = strstr(line, kQelLogMarker);
    if (!at) return 0;
    const char *message = at + sizeof kQelLogMarker - 1;
    // strncmp stops at the line's end, so a line shorter than the head never matches.
    if (strncmp(message, head, headLength) != 0) return 0;
    const char *after = message + headLength;
    if (after[0] != ' ') return 0;
    for (unsigned t = 0; t < kQelRefusalTextCount; ++t) {
        const char *text = kQelLogRefusalTexts[t];
        if (strncmp(after + 1, text, strlen(text)) == 0) return 1;
    }
    return 0;
}

// ---- refusals in the log ------------------------------------------------------------------------

namespace {

enum { kLogBlockBytes = 16384 };

// qel_icon_stamp_refused on each line, fed a byte at a time: the first marker of the line, then
// the head right after it. A line may be any length; only the state of the match is kept.
struct LineMatch {
    const char *head;
    size_t headLength;
    size_t marker;   // bytes of the marker matched so far
    size_t matched;  // bytes of the head matched after the marker, then of what follows it
    unsigned alive;  // the refusal texts that what follows the head still matches, one bit each
    int phase;       // 0 looking for the marker, 1 comparing the head, 2 waiting for the line's end,
                     // 3 comparing the blank and a refusal text after the head
};

}  // namespace

// 1 as soon as the line being fed refuses the stamp.
static int feed(LineMatch *m, unsigned char c)
{
    if (c == 10 || c == 13) {
        m->phase = 0;
        m->marker = 0;
        return 0;
    }
    // A zero byte ends the text that a line-by-line reader's string comparison would see.
    if (c == 0) {
        m->phase = 2;
        return 0;
    }
    if (m->phase == 0) {
        // The marker's first byte occurs in it only once, so a failed match restarts at this byte.
        if (c == static_cast<unsigned char>(kQelLogMarker[m->marker])) {
            m->marker += 1;
        } else {
            m->marker = c == static_cast<unsigned char>(kQelLogMarker[0]) ? 1 : 0;
        }
        if (m->marker == sizeof kQelLogMarker - 1) {
            m->phase = 1;
            m->matched = 0;
        }
        return 0;
    }
    if (m->phase == 1) {
        if (c != static_cast<unsigned char>(m->head[m->matched])) {
            m->phase = 2;
            return 0;
        }
        m->matched += 1;
        if (m->matched == m->headLength) {
            m->phase = 3;
            m->matched = 0;
            m->alive = (1u << kQelRefusalTextCount) - 1;
        }
        return 0;
    }
    if (m->phase == 3) {
        // A blank first, then the texts side by side: a byte that one of them does not have
        // drops it.
        if (m->matched == 0) {
            m->matched = 1;
            if (c != ' ') m->phase = 2;
            return 0;
        }
        for (unsigned t = 0; t < kQelRefusalTextCount; ++t) {
            if (!(m->alive & (1u << t))) continue;
            const char *text = kQelLogRefusalTexts[t];
            if (c != static_cast<unsigned char>(text[m->matched - 1])) {
                m->alive &= ~(1u << t);
            } else if (text[m->matched] == 0) {
                return 1;
            }
        }
        m->matched += 1;
        if (m->alive == 0) m->phase = 2;
        return 0;
    }
    return 0;
}

// The refusal head of `stamp` in `head`, ready to be matched: 0, or -1 for a stamp that no line can
// refuse (none, empty, with a line break, or without a head of its own).
static int refusal_match(const char *stamp, char *head, size_t size, LineMatch *m)
{
    if (!stamp || stamp[0] == 0 || strchr(stamp, 10) || strchr(stamp, 13) ||
        qel_icon_stamp_refusal(head, size, stamp) != 0)
        return -1;
    m->head = head;
    m->headLength = strlen(head);
    m->marker = 0;
    m->matched = 0;
    m->alive = 0;
    m->phase = 0;
    return 0;
}

// The line held in `line` (`n` bytes, its line feed not among them) ends: its word about the program.
static void line_ends(const unsigned char *line, size_t n, const char *exePath, QelIconStampLogScan *out)
{
    if (n > 0 && line[n - 1] == 13) --n;
    QelIconStampClock t;
    const int kind = qel_icon_stamp_line_about(line, n, exePath, &t);
    if (kind == kQelLineNotStamped) {
        out->failures += 1;
        out->last = t;
    } else if (kind == kQelLineOutcome) {
        out->failures = 0;
    }
}

int qel_icon_stamp_scan_log(const QelIconStampReader *log, const char *stamp, const char *exePath, unsigned char *work,
                            size_t workSize, QelIconStampLogScan *out)
{
    char head[QEL_ICON_STAMP_REFUSAL_SIZE];
    LineMatch m;
    memset(out, 0, sizeof *out);
    if (!log || !log->read || !work || workSize < kLogBlockBytes + 64) return -1;
    const int matching = refusal_match(stamp, head, sizeof head, &m) == 0;
    const int following = exePath && exePath[0];
    // The work room holds the block being read, then the line being gathered.
    unsigned char *block = work;
    unsigned char *line = work + kLogBlockBytes;
    const size_t lineRoom = workSize - kLogBlockBytes;
    size_t held = 0;
    int tooLong = 0;
    int result = 0;
    for (uint64_t at = 0; at < log->size && result == 0 && !out->refused;) {
        const size_t n = log->size - at < kLogBlockBytes ? size_t(log->size - at) : size_t(kLogBlockBytes);
        if (log->read(log->file, at, block, n) != 0) {
            result = -1;
            break;
        }
        at += n;
        for (size_t k = 0; k < n && !out->refused; ++k) {
            const unsigned char c = block[k];
            if (matching && feed(&m, c)) out->refused = 1;
            if (!following) continue;
            if (c == 10) {
                if (!tooLong) line_ends(line, held, exePath, out);
                held = 0;
                tooLong = 0;
            } else if (held < lineRoom) {
                line[held++] = c;
            } else {
                tooLong = 1;
            }
        }
    }
    // The last line needs no line feed of its own.
    if (result == 0 && following && !out->refused && !tooLong && held > 0) line_ends(line, held, exePath, out);
    if (result != 0) memset(out, 0, sizeof *out);
    return result;
}

// The log at `logPath` read once into `*scan`, in a work room of its own: 0; 1 when there is no log;
// -1 when it could not be read.
int qel_icon_stamp_scan_log_file(const char *logPath, const char *stamp, const char *exePath, QelIconStampLogScan *scan)
{
    QelIconStampFile f;
    int result = 0;
    memset(scan, 0, sizeof *scan);
    if (!logPath) return 1;
    const QelIconStampOpened opened = qel_icon_stamp_file_open(logPath, &f);
    if (opened == kQelFileMissing) return 1;
    if (opened != kQelFileOpened) return -1;
    const size_t room = kLogBlockBytes + kQelIconStampLineRoom;
    unsigned char *work = static_cast<unsigned char *>(malloc(room));
    QelIconStampReader reader;
    reader.read = qel_icon_stamp_file_read_at;
    reader.file = &f;
    reader.size = f.size;
    result = work ? qel_icon_stamp_scan_log(&reader, stamp, exePath, work, room, scan) : -1;
    free(work);
    qel_icon_stamp_file_close(&f);
    return result;
}

int qel_icon_stamp_refused_in_log(const char *logPath, const char *stamp)
{
    char head[QEL_ICON_STAMP_REFUSAL_SIZE];
    LineMatch m;
    QelIconStampLogScan scan;
    if (!logPath || refusal_match(stamp, head, sizeof head, &m) != 0) return 0;
    const int r = qel_icon_stamp_scan_log_file(logPath, stamp, NULL, &scan);
    return r < 0 ? -1 : scan.refused;
}

// ---- the log's lines about one program --------------------------------------------------------------

static int begins(const unsigned char *p, size_t n, const char *text)
{
    const size_t length = strlen(text);
    return n >= length && memcmp(p, text, length) == 0;
}

// The clock and the marker that begin every line of the tool's. 1 with the time and where the
// message begins, 0 for any other line.
static int line_head(const unsigned char *p, size_t n, QelIconStampClock *t, size_t *message)
{
    const size_t clock = qel_log_clock_read(p, n, t);
    const size_t marker = sizeof kQelLogMarker - 1;
    if (clock == 0 || n - clock < 1 + marker || p[clock] != ' ') return 0;
    if (memcmp(p + clock + 1, kQelLogMarker, marker) != 0) return 0;
    *message = clock + 1 + marker;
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
    const size_t field = sizeof kQelLogExeField - 1;
    const size_t icon = sizeof kQelLogIconField - 1;
    for (size_t at = 0; n - at > field; ++at) {
        if (memcmp(p + at, kQelLogExeField, field) != 0) continue;
        size_t used = 0;
        const size_t from = at + field;
        if (path_at(p + from, n - from, exe, &used) && n - from - used >= icon &&
            memcmp(p + from + used, kQelLogIconField, icon) == 0)
            return 1;
    }
    return 0;
}

int qel_icon_stamp_line_about(const unsigned char *p, size_t n, const char *exePath, QelIconStampClock *t)
{
    size_t message = 0;
    if (!line_head(p, n, t, &message) || !about_program(p + message, n - message, exePath)) return kQelLineNotAbout;
    if (begins(p + message, n - message, kQelLogNote)) return kQelLineNotAbout;
    return begins(p + message, n - message, kQelLogNotStamped) ? kQelLineNotStamped : kQelLineOutcome;
}
