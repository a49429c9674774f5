// The hold on the stamped copy from its read-back to its rename. On Windows one handle lets others
// read the copy but not write it, and lets it be renamed: a write before the hold is seen by the
// read-back or the proof, and none can come after it. The handle asks for no write or delete access
// of its own, so that the loader of the read-back (which shares the file for reading) may still open
// it; the rename goes through a handle with delete access opened under the hold, once the read-back
// and the proof are done. Over the POSIX layer the share modes bind only the programs that use it, so the
// copy's identity, size and change time, noted as the hold is taken, must stay the same until just
// before the rename.
#ifndef QEL_TOOL_HOLD_H
#define QEL_TOOL_HOLD_H

#include <windows.h>

#include "run.h"

namespace qel_tool {

// The hold stage: takes the hold on the flushed copy, gives the copy what a player could notice of
// the program (its attributes and creation time) and notes the copy's state. 0, or kStageEnded
// with the line that says why reported (run.h); the run lets go of a hold taken half way.
int hold_copy(Run *run);

// 1 while the copy's name still leads to the held file, with the size and change time it had when
// the hold was taken.
int held_unchanged(const Run *run);

// Lets go of the hold, if one is taken.
void release_hold(Run *run);

}  // namespace qel_tool

#endif
