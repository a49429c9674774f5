// A second reader of the log's lines about one program, from the log's end a room at a time: the
// fuzz target holds the library's one reading from the front against it. It is not shipped.
#ifndef QEL_FUZZ_LOG_TAIL_READER_H
#define QEL_FUZZ_LOG_TAIL_READER_H

#include "icon_stamp_run_checks.h"

// Reads the log behind `log` from its end, in `work` (`workSize` bytes, at least 64; a line that
// takes as many with its line end is no line of the tool's and is passed over), for the lines about
// the program file `exePath` (the exe field as the tool writes it). Lines that begin "note:" do not
// end a run and are passed over. Returns 1 when the last three of the others are "not stamped:"
// lines, with the time of the last of them in `*last`; 0 when they are not (fewer than three, or
// another outcome among them); -1 when a read failed.
int log_tail_last_failures(const QelIconStampReader *log, const char *exePath, unsigned char *work, size_t workSize,
                           QelIconStampClock *last);

#endif  // QEL_FUZZ_LOG_TAIL_READER_H
