// The tool's log as the tool writes it and the library reads it: one table of the line's parts, the
// prefixes of its messages and the refusal texts. Not installed; C++98, like the rest of the library.
//
// A line: "YYYY-MM-DD HH:MM:SS qel_icon_stamp: <message> | exe <path> | icon <path>" CR LF, where the
// message begins with one of the prefixes below. A refusal is the head `refused stamp "<stamp>":`,
// one blank, one of the refusal texts, what the tool found, and the refusal's tail. The head alone
// cannot say which stamp a line refuses: a stamp is written into it as it is, so the head of
// `nightly` is the start of the head of `nightly": beta`. Only a line whose head is followed by one
// of the tool's own refusal texts refuses the stamp it names.
#ifndef QEL_ICON_STAMP_LOG_FORMAT_H
#define QEL_ICON_STAMP_LOG_FORMAT_H

#include <stddef.h>
#include <stdio.h>

// ---- the parts of a line --------------------------------------------------------------------------
static const char kQelLogMarker[] = "qel_icon_stamp: ";  // after the date and time and one blank
static const char kQelLogExeField[] = " | exe ";
static const char kQelLogIconField[] = " | icon ";
static const char kQelLogLineEnd[] = "\r\n";

// ---- the clock that begins a line -------------------------------------------------------------------
// "YYYY-MM-DD HH:MM:SS", local time: kQelLogClockLength bytes with a four-digit year, one more with
// a five-digit one (the most the platform's clock gives); one blank then comes before the marker.
enum { kQelLogClockLength = 19, kQelLogClockYearDigits = 4, kQelLogClockMostYearDigits = 5 };

// A local wall-clock time as the log's lines carry it.
struct QelIconStampClock {
    unsigned year;
    unsigned month;
    unsigned day;
    unsigned hour;
    unsigned minute;
    unsigned second;
};

// Room for a clock's text, terminating zero included (a year of up to five digits).
enum { kQelIconStampClockText = 24 };

// The clock's one writer: its text into `out` (`size` bytes, cut short and ended as snprintf does).
// Each field keeps only the digits its place holds, so that the text never outgrows
// kQelIconStampClockText; a clock of the platform's fits whole.
static inline void qel_log_clock_write(char *out, size_t size, const QelIconStampClock *t)
{
    if (!out || size == 0) return;
    snprintf(out, size, "%04u-%02u-%02u %02u:%02u:%02u", t->year % 100000u, t->month % 100u, t->day % 100u,
             t->hour % 100u, t->minute % 100u, t->second % 100u);
}

// `count` decimal digits at `p` as a number; `*ok` becomes 0 at any other byte.
static inline unsigned qel_log_clock_digits(const unsigned char *p, size_t count, int *ok)
{
    unsigned v = 0;
    for (size_t k = 0; k < count; ++k) {
        if (p[k] < '0' || p[k] > '9') *ok = 0;
        v = v * 10 + unsigned(p[k] - '0');
    }
    return v;
}

// The clock's one reader: the length of the clock that the `n` bytes at `p` begin with, its time in
// `*t`; 0 when they begin with no clock the writer writes, or with a date or time that does not
// exist (a leap second is taken).
static inline size_t qel_log_clock_read(const unsigned char *p, size_t n, QelIconStampClock *t)
{
    static const unsigned monthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // After the year: "-MM-DD HH:MM:SS".
    const size_t afterYear = kQelLogClockLength - kQelLogClockYearDigits;
    size_t yearDigits = 0;
    while (yearDigits < n && yearDigits <= kQelLogClockMostYearDigits && p[yearDigits] >= '0' && p[yearDigits] <= '9')
        ++yearDigits;
    if (yearDigits < kQelLogClockYearDigits || yearDigits > kQelLogClockMostYearDigits) return 0;
    if (n - yearDigits < afterYear) return 0;
    const unsigned char *q = p + yearDigits;
    if (q[0] != '-' || q[3] != '-' || q[6] != ' ' || q[9] != ':' || q[12] != ':') return 0;
    int ok = 1;
    t->year = qel_log_clock_digits(p, yearDigits, &ok);
    t->month = qel_log_clock_digits(q + 1, 2, &ok);
    t->day = qel_log_clock_digits(q + 4, 2, &ok);
    t->hour = qel_log_clock_digits(q + 7, 2, &ok);
    t->minute = qel_log_clock_digits(q + 10, 2, &ok);
    t->second = qel_log_clock_digits(q + 13, 2, &ok);
    if (!ok || t->month < 1 || t->month > 12 || t->day < 1 || t->hour > 23 || t->minute > 59 || t->second > 60)
        return 0;
    const int leap = (t->year % 4 == 0 && t->year % 100 != 0) || t->year % 400 == 0;
    if (t->day > monthDays[t->month - 1] + (t->month == 2 && leap ? 1 : 0)) return 0;
    return yearDigits + afterYear;
}

// ---- the prefixes of a message ----------------------------------------------------------------------
static const char kQelLogStamped[] = "stamped:";
static const char kQelLogNotStamped[] = "not stamped:";
static const char kQelLogRefused[] = "refused:";
static const char kQelLogNote[] = "note:";
static const char kQelLogFailed[] = "FAILED:";  // the program file is gone: the line says where it is

// ---- the input the tool refuses before it does anything ------------------------------------------
// The usage line, whole: a command line that does not have four arguments, or an empty EXE or ICO.
static const char kQelLogUsage[] =
    "usage: qel_icon_stamp EXE ICO STAMP LOG (it is started by the game as it exits)";
// After "refused:" and one blank. The game's calls give the same texts as their reasons, so that a
// game that is told why the tool was not started reads what the tool would have written.
static const char kQelLogStampUnusable[] = "the stamp text is empty or too long";
static const char kQelLogStampLineBreak[] = "the stamp text holds a line break";
static const char kQelLogIconUnreadable[] = "the icon file could not be read";  // then " (ERROR)"
// The largest icon file the tool reads: 16 MiB, a file of exactly this size included.
enum { kQelIconFileLimit = 0x1000000 };

// ---- refusals ------------------------------------------------------------------------------------------
// The head, around the stamp as it is; it fits QEL_ICON_STAMP_REFUSAL_SIZE for any stamp the tool
// takes (255 bytes of stamp).
static const char kQelLogRefusalHeadOpen[] = "refused stamp \"";
static const char kQelLogRefusalHeadClose[] = "\":";
// What ends every refusal line's message.
static const char kQelLogRefusalTail[] = "; the game does not try this icon again";

// Each follows the head after one blank; the tool writes no other refusal texts.
enum {
    kQelRefusalIconUnusable = 0,
    kQelRefusalNotReadBack = 1,
    kQelRefusalNotSameProgram = 2,
    kQelRefusalTextCount = 3
};
static const char *const kQelLogRefusalTexts[kQelRefusalTextCount] = {
    "the icon file is not usable",
    "the copy's resources did not read back as written",
    "the stamped copy is not the same program",
};

#endif
