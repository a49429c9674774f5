// The read-back: the stamped copy loaded through the platform's loader, the independent reader of
// what our resource writer wrote, and its resources compared with what the stamp wrote.
#ifndef QEL_TOOL_READ_BACK_H
#define QEL_TOOL_READ_BACK_H

#include <windows.h>

#include "proof.h"
#include "run.h"

namespace qel_tool {

enum ReadBackResult {
    kReadBackAsWritten,  // the stamp, group 1 and the application icon's group read back as written
    kReadBackDiffers,    // a finding: a resource missing or different, or a load that refuses the
                         // copy as a program while it takes the program
    kReadBackFailed,     // an error kept the copy from being looked at (access, sharing, memory, I/O,
                         // or a loader that takes neither the copy nor the program)
};

// Reads the copy back (`run->copyForLoader`), the group under `application`'s name (the shell's pick;
// NULL: the program had no icon group) included; with kReadBackFailed, the error in `*error`.
ReadBackResult read_back(Run *run, LPCWSTR application, DWORD *error);

// The read-back stage, on the held copy: 0 when the copy read back as written; kFound (proof.h)
// with `*found` for a finding; else kStageEnded with the line that says why reported (run.h).
int read_back_copy(Run *run, LPCWSTR application, Finding *found);

}  // namespace qel_tool

#endif
