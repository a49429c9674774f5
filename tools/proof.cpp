/*
 * Writes the copy's PE checksum and proves the held copy is the same program as the program file.
 * checksum_copy sums the copy through sum_copy and writes the sum only where the program carried a
 * nonzero CheckSum, retried under the run's budget. prove_same_program maps the proof to 0, kFound
 * with a refusal, or a kStageEnded report.
 */
#include "proof.h"

#include <stdio.h>

#include "pe_format.h"
#include "retry.h"
#include "turn.h"

namespace qel_tool {

ProofResult same_program(Run *run, char *why, size_t size, DWORD *error, ProofPass *pass)
{
    const ProofResult result = prove_in_one_pass(run->program, run->copyHeld, pass, &run->retries);
    *error = result == kProofFailed ? pass->error : 0;
    // `why` gets text only for kProofFailed and kProofDiffers; with kProofSame it stays as the
    // caller left it.
    if (result == kProofFailed)
        error_text(*error, why, size);
    else if (result == kProofDiffers)
        snprintf(why, size, "%s", pass->finding);
    return result;
}

// The writer leaves the checksum to this stage, which reads the whole written copy for it; the
// proof sums the held copy again and checks the field, so that the bytes swapped in are the bytes
// proved, checksum included.
static DWORD checksum_once(Run *run)
{
    unsigned char field[4];
    DWORD put = 0;
    ProofPass pass;
    HANDLE h = CreateFileW(run->copy, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           NULL);
    // A failure with no last error still returns nonzero, so it is never taken as success.
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
    DWORD err = sum_copy(run->program, h, &pass, &run->retries);
    if (err == 0 && pass.checksumWanted) {
        LONG high = (LONG)(pass.checksumAt >> 32);
        qel_wr32(field, pass.checksum);
        // INVALID_SET_FILE_POINTER can also be a real low half of an offset, so only a nonzero
        // last error marks the seek as failed.
        SetLastError(0);
        if ((SetFilePointer(h, (LONG)(DWORD)pass.checksumAt, &high, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
             GetLastError() != 0) ||
            !WriteFile(h, field, sizeof field, &put, NULL) || put != sizeof field)
            err = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
    }
    CloseHandle(h);
    return err;
}

int checksum_copy(Run *run)
{
    char why[kErrorTextBytes];
    const DWORD e = retried(&run->retries, kRetryOwnFile, [&] { return checksum_once(run); });
    if (e != 0) {
        error_text(e, why, sizeof why);
        return report_not_stamped(run, "the copy's checksum could not be written (%s)", why);
    }
    return 0;
}

int prove_same_program(Run *run, Finding *found)
{
    char why[kErrorTextBytes];
    DWORD e = 0;
    // Checked before the proof, so a program changed since copying ends the run instead of
    // becoming a not-same-program finding.
    if (!unchanged(run->program, &run->copied))
        return report_changed(run);
    ProofPass pass;
    const ProofResult result = same_program(run, why, sizeof why, &e, &pass);
    if (result == kProofDiffers) {
        found->refusal = kQelRefusalNotSameProgram;
        snprintf(found->why, sizeof found->why, "%s", why);
        return kFound;
    }
    if (result == kProofFailed)
        return report_not_checked(run, e);
    return 0;
}

}  // namespace qel_tool
