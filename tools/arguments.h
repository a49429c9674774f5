// The command line (EXE ICO STAMP LOG, or --help, --version or --read PROGRAM), the rule that
// keeps the log out of the program and the icon file, and the icon file's reading.
#ifndef QEL_TOOL_ARGUMENTS_H
#define QEL_TOOL_ARGUMENTS_H

#include <windows.h>

#include "run.h"

namespace qel_tool {

// Takes the command line into `run`. true when the stamp goes ahead; false when the run is over,
// with its exit status in `*status` and its text (help, version) or its line (usage, refusal)
// written.
bool take_arguments(Run *run, wchar_t **argv, int argc, int *status);

// Reads the icon file and turns it into `run->res`, which points into the returned block: the
// caller frees it once the run is done with the icon. NULL after the line that refuses the input.
unsigned char *read_icon(Run *run);

}  // namespace qel_tool

#endif
