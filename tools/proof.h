// The same-program proof of the stamped copy against the program, and the copy's checksum, which
// the proof's pass (proof_pass.h) sums on its way.
#ifndef QEL_TOOL_PROOF_H
#define QEL_TOOL_PROOF_H

#include <windows.h>

#include <stddef.h>

#include "proof_pass.h"
#include "run.h"

namespace qel_tool {

// Proves that the copy is the same program as the program file, with what the pass learnt of the
// copy's checksum in `pass`; with kProofDiffers the proof's reason in `why`, with kProofFailed the
// error's text in `why` and its code in `*error`.
ProofResult same_program(const Run *run, char *why, size_t size, DWORD *error, ProofPass *pass);

// Writes the checksum the pass found into the copy, when the program had one. 0, or the error.
DWORD write_checksum(const Run *run, const ProofPass *pass);

// The proof stage: it goes ahead only while the program is still the file, in the state, that the
// copy was made from (it would otherwise compare the copy with a file it was not made from). 0 when
// the copy is the same program and carries its checksum; else kExitNotStamped after the line that
// says why, the copy removed.
int prove_same_program(Run *run);

}  // namespace qel_tool

#endif
