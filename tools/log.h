// The run's log: one line per outcome (and a note before it where a side file stays), appended to
// LOG in one write, or written to the standard output for "-" and to the standard error where no log
// can take it. The line's parts, the messages' prefixes and the refusal texts are the log format's
// (icon_stamp_log_format.h), which the game's readers read by.
#ifndef QEL_TOOL_LOG_H
#define QEL_TOOL_LOG_H

#include <windows.h>

#include <stddef.h>

#include "icon_stamp_log_format.h"
#include "run.h"

#if defined(__GNUC__)
#define QEL_PRINTF(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))
#else
#define QEL_PRINTF(fmtIndex, firstArg)
#endif

namespace qel_tool {

enum {
    kErrorTextBytes = 600,  // an error's code and the system's text for it
};

// LOG that names the standard output, not a file.
inline constexpr wchar_t kStdoutLog[] = L"-";

// "error N: TEXT" (the system's text on one line, its control characters escaped) or "error N".
void error_text(DWORD code, char *out, size_t size);

// One line with the message as it is (the usage line).
void log_line(const Run *run, const char *fmt, ...) QEL_PRINTF(2, 3);

// One line whose message begins with its prefix: "stamped:", "not stamped:", "refused:" (the
// input), "note:", "FAILED:".
void log_stamped(const Run *run, const char *fmt, ...) QEL_PRINTF(2, 3);
void log_not_stamped(const Run *run, const char *fmt, ...) QEL_PRINTF(2, 3);
void log_input_refused(const Run *run, const char *fmt, ...) QEL_PRINTF(2, 3);
void log_note(const Run *run, const char *fmt, ...) QEL_PRINTF(2, 3);
void log_failed(const Run *run, const char *fmt, ...) QEL_PRINTF(2, 3);

// The refusal of the run's stamp: its head, the refusal text `refusal` (kQelRefusal...), what was
// found, and the tail. The game never tries the icon of a refused stamp again.
void log_stamp_refused(const Run *run, int refusal, const char *fmt, ...) QEL_PRINTF(3, 4);

// The lines that more than one stage ends with.
void log_in_use(const Run *run, DWORD code);       // the turn or the program file stayed busy
void log_changed(const Run *run);                  // the program is no longer what was copied
void log_copy_changed(const Run *run);             // the copy is no longer what was checked

// A stage of the copy reports the line it ends the run with: the message goes into `run->ending`
// for the run to write as a "not stamped:" line once it has removed the copy. kStageEnded.
int report_not_stamped(Run *run, const char *fmt, ...) QEL_PRINTF(2, 3);
int report_not_checked(Run *run, DWORD code);  // the hold, the read-back or the proof could not look
int report_changed(Run *run);                  // as log_changed

// Every wait of the run so far, in milliseconds: for the game, for the turn and the program file,
// and the retries'.
unsigned long run_waited(const Run *run);

}  // namespace qel_tool

#endif
