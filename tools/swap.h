// The swap: the checked copy takes the program's place, with the old program as a backup until it
// is done, and the seven recovery rows for a replace that fails. Also the removal of the run's own
// side files (the copy, the backup), with a note for one that stays.
#ifndef QEL_TOOL_SWAP_H
#define QEL_TOOL_SWAP_H

#include <windows.h>

#include "run.h"

namespace qel_tool {

// The swap stage: it goes ahead only while the program is still the file, in the state, that the
// copy was made from. 0 when the program path now holds the stamped copy, else kExitNotStamped
// after the line that says where the program and the copy are.
int swap_in_copy(Run *run);

// Deletes the copy. The copy is never left without a word: one that stays is named by a note
// before the line that ends the run; none there (never made, or already gone) is nothing to say.
void remove_copy(const Run *run);

// Frees the deleted backup's blocks, once the run's line is written.
void release_backup(Run *run);

}  // namespace qel_tool

#endif
