// Whether starting the tool can do anything: the stamp text, what the program carries, the log's
// refusals and back-off, and whether this account may write the program's place.
#include "icon_stamp_program.h"
#include "icon_stamp_file.h"
#include "icon_stamp_join.h"
#include "icon_stamp_log_format.h"
#include "icon_stamp_run_checks.h"
#include "icon_stamp_utf8.h"

#include <cstring>

// ---- runs that cannot stamp here ----------------------------------------------------------------

namespace {

// A fixed text that names the docs' section, since `why` carries no path: the game's own log or a
// player's report then leads to what to rename.
const char kProgramGone[] =
    "the program file is gone and a stamp's side files stand beside it: see \"The program file is gone\" in "
    "docs/game.md";
const char kUnwritable[] = "the program file or its folder cannot be written by this account";
const char kBackedOff[] = "the last runs could not stamp the program; the next try is a day after the last of them";
const char kBackedOffUntil[] = "the last runs could not stamp the program; the next try is after ";

}  // namespace

// 1 when the log's lines say that the last three runs on `exePath` could not stamp it, not a day
// ago, and the program has not been written since; the time of the next try in `*until`.
static int backed_off(const char *exePath, const QelIconStampLogScan *scan, QelIconStampClock *until)
{
    if (scan->failures < 3) return 0;
    QelIconStampClock now;
    QelIconStampClock written;
    qel_icon_stamp_clock_now(&now);
    const int known = qel_icon_stamp_clock_written(exePath, &written) == 0;
    return qel_icon_stamp_backed_off(&scan->last, &now, known ? &written : NULL, until);
}

// ---- the stamp text -------------------------------------------------------------------------------

const char *qel_icon_stamp_stamp_refusal(const char *stamp)
{
    static const char kStampNotText[] = "the stamp text is not one the tool takes";
    const size_t length = stamp ? strlen(stamp) : 0;
    if (length == 0 || length >= QEL_ICON_STAMP_TEXT_SIZE) return kQelLogStampUnusable;
    if (strchr(stamp, 10) || strchr(stamp, 13)) return kQelLogStampLineBreak;
    if (!qel_icon_stamp_is_utf8(stamp)) return kStampNotText;
    return NULL;
}

// ---- should the tool run -------------------------------------------------------------------------

// should_run's rules, with the time of the next try in `*until` when the back-off holds the tool
// off. The log is read once, for its refusals and its lines about the program together.
static const char *reason_not_to_run(const char *exePath, const char *stamp, const char *logPath,
                                     QelIconStampClock *until)
{
    static const char kStamped[] = "the program already carries this stamp";
    static const char kSigned[] = "the program is signed, and a stamp would break its signature";
    static const char kRefused[] = "the log shows this stamp refused";
    char carried[QEL_ICON_STAMP_READ_SIZE];
    QelIconStampLook look;
    QelIconStampLogScan scan;
    const char *reason = qel_icon_stamp_stamp_refusal(stamp);
    const size_t length = stamp ? strlen(stamp) : 0;
    if (!reason) {
        qel_icon_stamp_look_at_file(exePath, carried, sizeof carried, &look);
        if (look.found == kQelStampUnreadable) {
            // A run ended inside its swap may have left the program under a side file's name; the
            // player has to put it back (the docs say how), and no run can until then.
            reason = exePath && qel_icon_stamp_side_files_left(exePath, kQelSideFilesProgramGone) ? kProgramGone
                                                                                                : kQelProgramUnreadable;
        } else if (look.found == kQelStampNotPe) {
            reason = kQelProgramNotPe;
        } else if (look.found == kQelStampRead && look.stampSize == length && strcmp(carried, stamp) == 0 &&
                   // A run ended between its rename and the backup's removal leaves the old
                   // program's blocks taken beside a stamped program: the tool's next run removes
                   // them, so it runs once more (and stamps the same stamp again).
                   !qel_icon_stamp_side_files_left(exePath, kQelSideFilesBeside)) {
            reason = kStamped;
        } else if (look.isSigned) {
            reason = kSigned;
        } else {
            // A log that cannot be read holds nothing back.
            if (qel_icon_stamp_scan_log_file(logPath, stamp, exePath, &scan) != 0) memset(&scan, 0, sizeof scan);
            if (scan.refused) {
                reason = kRefused;
            } else if (qel_icon_stamp_unwritable(exePath)) {
                reason = kUnwritable;
            } else if (backed_off(exePath, &scan, until)) {
                reason = kBackedOff;
            }
        }
    }
    return reason;
}

int qel_icon_stamp_should_run(const char *exePath, const char *stamp, const char *logPath, const char **why)
{
    QelIconStampClock until;
    const char *reason = reason_not_to_run(exePath, stamp, logPath, &until);
    if (reason && why) *why = reason;
    return reason ? 0 : 1;
}

int qel_icon_stamp_should_run_reason(char *out, size_t size, const char *exePath, const char *stamp,
                                     const char *logPath)
{
    QelIconStampClock until;
    const char *why = reason_not_to_run(exePath, stamp, logPath, &until);
    const int run = why ? 0 : 1;
    if (out && size > 0) {
        out[0] = 0;
        if (why == kBackedOff) {
            char next[kQelIconStampClockText];
            qel_icon_stamp_clock_text(next, sizeof next, &until);
            const char *const parts[] = {kBackedOffUntil, next};
            qel_icon_stamp_join(out, size, QEL_ICON_STAMP_REASON_SIZE, parts, 2, 1);
        } else if (why) {
            qel_icon_stamp_join(out, size, QEL_ICON_STAMP_REASON_SIZE, &why, 1, 1);
        }
    }
    return run;
}
