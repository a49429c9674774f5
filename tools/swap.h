// The swap: the checked copy, held since before its read-back, takes the program's place in one
// rename, so that the program's name holds a whole program at every instant; with the recovery
// rows for a rename that fails. Also the removal of the run's own side files (the copy, the
// backup), with a note for one that stays.
#ifndef QEL_TOOL_SWAP_H
#define QEL_TOOL_SWAP_H

#include <windows.h>

#include "run.h"

namespace qel_tool {

// The swap stage: it goes ahead only while the program is still the file, in the state, that the
// copy was made from, and the copy the file, in the state, that was held. 0 when the program path
// now holds the stamped copy, else kExitNotStamped after the line that says where the program and
// the copy are. The hold is let go on every path.
int swap_in_copy(Run *run);

// Deletes the copy. The copy is never left without a word: one that stays is named by a note
// before the line that ends the run; none there (never made, or already gone) is nothing to say.
void remove_copy(const Run *run);

// Frees the deleted backup's blocks, once the run's line is written.
void release_backup(Run *run);

}  // namespace qel_tool

#endif
