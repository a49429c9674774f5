// The copy's checksum, written before the copy is flushed and held, and the same-program proof of
// the held copy against the program, which sums the copy once more and checks that checksum.
#ifndef QEL_TOOL_PROOF_H
#define QEL_TOOL_PROOF_H

#include <windows.h>

#include <stddef.h>

#include "log.h"
#include "proof_pass.h"
#include "run.h"

namespace qel_tool {

// What the read-back or the proof found wrong with one copy: the refusal it would be (kQelRefusal...)
// and what the proof said (empty for the read-back). A finding refuses the stamp only when a fresh
// copy shows the same one again.
typedef struct Finding {
    int refusal;
    char why[kErrorTextBytes];
} Finding;

// A stage's answer besides 0 and kStageEnded (run.h): a finding, no line written yet, the copy kept.
constexpr int kFound = 3;

// Proves that the held copy is the same program as the program file; with kProofDiffers the
// proof's reason in `why`, with kProofFailed the error's text in `why` and its code in `*error`.
ProofResult same_program(Run *run, char *why, size_t size, DWORD *error, ProofPass *pass);

// The checksum stage: sums the written copy and writes the CheckSum where the program had one. 0,
// or kStageEnded with the line that says why reported (run.h).
int checksum_copy(Run *run);

// The proof stage, on the held copy: it goes ahead only while the program is still the file, in
// the state, that the copy was made from. 0 when the copy is the same program and carries the
// checksum of its bytes; kFound with `*found`; else kStageEnded with the line that says why
// reported.
int prove_same_program(Run *run, Finding *found);

}  // namespace qel_tool

#endif
