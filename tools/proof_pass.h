// The same-program proof's reader: the copy is read once from its start
// to its end in large blocks, each summed for the PE checksum as it comes in, and the proof takes
// the bytes it compares from the block in hand; the program is read alongside, only where the
// proof compares it. Every read is at an offset (no seek before it), and memory is a few blocks
// whatever the files' length.
#ifndef QEL_TOOL_PROOF_PASS_H
#define QEL_TOOL_PROOF_PASS_H

#include <windows.h>

#include <stdint.h>

#include "retry.h"

namespace qel_tool {

// The bytes one read moves, and the size of each block the proof compares in. Larger blocks make
// fewer reads (a round trip each under an emulator) at the cost of memory (three such blocks are
// held at once); past 1 MiB the blocks no longer stay in the processor's cache between the read, the
// sum and the comparison, and the pass grew slower in the stage benchmark (2, 4, 8 MiB).
constexpr DWORD kProofPassBlockBytes = 1024 * 1024;

enum ProofResult {
    kProofSame,     // the copy is the same program
    kProofDiffers,  // the proof found a difference: a finding, with its reason
    kProofFailed,   // an error kept a file from being read: no finding was made
};

typedef struct ProofPass {
    DWORD error;          // with kProofFailed, the error that kept a file from being read
    const char *finding;  // with kProofDiffers, the proof's reason
    // What the pass learnt of the copy's checksum, set when the proof passed: the engine leaves the
    // field alone for the tool (qel_pe_update_leave_checksum), and writes one only where the
    // program had one, which `checksumWanted` says.
    int checksumWanted;
    uint64_t checksumAt;  // the CheckSum field's offset in the copy
    uint32_t checksum;
} ProofPass;

// Each opening of a file is a retried step counted into `budget`, the run's.

// Proves that the copy, read through `copy` (a handle that reads it, left open), is the same
// program as `exe`, and sums the copy on the way: the copy's CheckSum field must hold what the sum
// gives where the program carries one, and 0 where it carries none, else that is a finding.
ProofResult prove_in_one_pass(const wchar_t *exe, HANDLE copy, ProofPass *pass, RetryBudget *budget);

// Sums the copy through `copy` (left open) for its CheckSum, and learns from `exe` whether the copy
// is to carry one: `checksumWanted`, `checksumAt` and `checksum` of `pass`. 0, or the error.
DWORD sum_copy(const wchar_t *exe, HANDLE copy, ProofPass *pass, RetryBudget *budget);

}  // namespace qel_tool

#endif
