// What qel_icon_stamp_should_run knows beyond the program's own bytes: whether this account can
// do what a stamp does to the program's place, and whether the last runs keep failing there. For
// the library's own calls and its tests. Not installed: a game uses the calls of
// qel_icon_stamp.h.
#ifndef QEL_ICON_STAMP_RUN_CHECKS_H
#define QEL_ICON_STAMP_RUN_CHECKS_H

#include "icon_stamp_tool.h"
#include "icon_stamp_log_format.h"

// The reason the tool refuses the stamp text `stamp` (null counts as empty) at every start, or null
// when it takes it: should_run's own texts for it, the tool's "refused:" texts where the tool has
// one ("the stamp text is empty or too long", "the stamp text holds a line break"), and "the stamp
// text is not one the tool takes" for a text that is not UTF-8.
const char *qel_icon_stamp_stamp_refusal(const char *stamp);

// The reason the tool would refuse its input at every start, before it does anything, or null when
// it would take it: an empty `ico` or `log` path (null counts as empty), which the tool answers
// with its usage line or with no line at all; the stamp text (qel_icon_stamp_stamp_refusal); an
// icon file that is missing, not a disk file, unreadable, empty or larger than the tool reads.
// Whether the icon file's bytes are an icon file that the tool can use is the tool's to say: a
// refusal line in the log then keeps it from being tried again.
const char *qel_icon_stamp_input_refusal(const char *ico, const char *stamp, const char *log);

// The clock of the log's lines (QelIconStampClock) is the log format's.

// 1 when it is certain that this account cannot write the program file `exePath`, rename it, or
// create a file in its folder, so that every run of the tool fails there; found without touching
// anything (no probe file is made). 0 when it can, and also whenever that cannot be told.
int qel_icon_stamp_unwritable(const char *exePath);

#ifdef _WIN32
// The rule behind it on Windows, on the security descriptors of the program file and its folder
// (either may be null: not known): 1 when the system's access check, for this process's account,
// denies writing the file, adding a file to the folder, or both deleting the file and deleting
// within the folder.
int qel_icon_stamp_place_denied(void *fileSd, void *folderSd);
#endif

// The local time now, as the tool dates its log lines.
void qel_icon_stamp_clock_now(QelIconStampClock *now);

// When the file `path` was last written, in local time. Returns 0, or -1 when that cannot be told.
int qel_icon_stamp_clock_written(const char *path, QelIconStampClock *written);

// `t` moved by `seconds` on the wall clock (days as 86400 seconds, the calendar's months and leap
// years), into `*out`.
void qel_icon_stamp_clock_add(const QelIconStampClock *t, int64_t seconds, QelIconStampClock *out);

// -1, 0 or 1 as `a` is before, equal to or after `b`.
int qel_icon_stamp_clock_compare(const QelIconStampClock *a, const QelIconStampClock *b);

// The time in the log's own form, cut to `size` and terminated.
void qel_icon_stamp_clock_text(char *out, size_t size, const QelIconStampClock *t);

// What one line of the log (the `n` bytes at `p`, without its line end) says about the program
// file `exePath`: a line of the tool's about it that ends a run, either "not stamped:" or another
// outcome, with the line's time in `*t`; or nothing (another program's line, a note, no line of the
// tool's).
enum { kQelLineNotAbout = 0, kQelLineNotStamped = 1, kQelLineOutcome = 2 };
int qel_icon_stamp_line_about(const unsigned char *p, size_t n, const char *exePath, QelIconStampClock *t);

// What should_run learns from one reading of the log, front to end.
struct QelIconStampLogScan {
    int refused;             // 1 when a line refuses the stamp (as qel_icon_stamp_refused_in_log)
    int failures;            // "not stamped:" lines about the program since its last other outcome
    QelIconStampClock last;  // the time of the last of them, while `failures` is not 0
};

// The log behind `log` read once, from its start to the size it had (a tool appending to it for
// ever cannot keep the game reading), for both: refusals of `stamp` (none looked for when null or
// empty) and the lines about `exePath` (none when null or empty). `work` (`workSize` bytes, at
// least 16 KiB and 64 bytes) holds a block of the log and, in the rest, a line to be looked at; a
// longer line is no line of the tool's, though a refusal is still found in it. The read stops at
// the first refusal. 0, or -1 when a read failed (or the room is too small).
int qel_icon_stamp_scan_log(const QelIconStampReader *log, const char *stamp, const char *exePath, unsigned char *work,
                            size_t workSize, QelIconStampLogScan *out);

// qel_icon_stamp_scan_log on the log at `logPath`, opened as the game's calls open files, in a work
// room of its own: 0; 1 when there is no log (none named, or no such file); -1 when it could not be
// read.
int qel_icon_stamp_scan_log_file(const char *logPath, const char *stamp, const char *exePath, QelIconStampLogScan *scan);

// Room for one line of the tool's in the log: its message (which may name two files) and both
// paths, each at its longest.
enum { kQelIconStampLineRoom = 4 * QEL_ICON_STAMP_PATH_SIZE + 8192 };

// The back-off after runs that keep failing: 1 with `*until` (24 hours after `last`) while `now` is
// before that, unless `last` lies after `now` (a clock set back never silences the stamp for good)
// or the program was `written` (may be null: not known) after `last` and not after `now` (a time in
// the future tells nothing about a new build). 0 otherwise.
int qel_icon_stamp_backed_off(const QelIconStampClock *last, const QelIconStampClock *now,
                              const QelIconStampClock *written, QelIconStampClock *until);

#endif  // QEL_ICON_STAMP_RUN_CHECKS_H
