// The swap: the checked copy, held since before its read-back, takes the program's place in one
// rename, so that the program's name holds a whole program at every instant; with the recovery
// rows for a rename that fails. The side files it works with (the copy, the backup) are named and
// removed by side_files.h.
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

}  // namespace qel_tool

#endif
