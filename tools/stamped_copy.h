// The stamped copy beside the program, from the look that tells whether the program may be stamped
// at all (a signature) to the flush before the swap: the fresh copy, the resource update and the
// copy's symbol pointer.
#ifndef QEL_TOOL_STAMPED_COPY_H
#define QEL_TOOL_STAMPED_COPY_H

#include <windows.h>

#include "icon_changes.h"
#include "run.h"

namespace qel_tool {

// 1 when the program file carries a signature, which a stamp would break.
int program_signed(const wchar_t *program);

// Names the side files, notes the state the program is copied in (`run->copied`) and makes the
// copy beside it. 0; kExitNotStamped after the line that says why, with no copy left (a copy cut
// short is this stage's own to remove); or kStageEnded, the copy made, with the line reported.
int make_copy(Run *run);

// The write step that failed.
enum WriteStep {
    kWriteStepUpdate,   // the resource update
    kWriteStepSymbols,  // the symbol table pointer
};

// Writes the listed changes into the copy and clears its symbol table pointer, made again by the
// retry policy as one step. 0, or the error with the step that failed in `*failed`.
DWORD write_copy(Run *run, const IconWork *work, WriteStep *failed);

// The survey of the copy's own icons and the write steps over it: 0, or kStageEnded with the line
// that says why reported (run.h). `work` (zeroed by the caller) holds the survey, for
// the read-back; the caller frees it.
int write_stamp(Run *run, IconWork *work);

// Flushes the copy to disk. 0, or kStageEnded with the line that says why reported.
int flush_copy(Run *run);

}  // namespace qel_tool

#endif
