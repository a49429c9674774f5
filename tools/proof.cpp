#include "proof.h"

#include <stdio.h>

#include "log.h"
#include "pe_format.h"
#include "retry.h"
#include "swap.h"
#include "turn.h"

namespace qel_tool {

ProofResult same_program(const Run *run, char *why, size_t size, DWORD *error, ProofPass *pass)
{
    const ProofResult result = prove_in_one_pass(run->program, run->copy, pass);
    *error = result == kProofFailed ? pass->error : 0;
    if (result == kProofFailed)
        error_text(*error, why, size);
    else if (result == kProofDiffers)
        snprintf(why, size, "%s", pass->finding);
    return result;
}

static DWORD write_checksum_once(const wchar_t *copy, const ProofPass *pass)
{
    unsigned char field[4];
    DWORD put = 0;
    DWORD err = 0;
    LONG high = (LONG)(pass->checksumAt >> 32);
    if (!pass->checksumWanted)
        return 0;
    qel_wr32(field, pass->checksum);
    HANDLE h = CreateFileW(copy, GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
    SetLastError(0);
    if ((SetFilePointer(h, (LONG)(DWORD)pass->checksumAt, &high, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
         GetLastError() != 0) ||
        !WriteFile(h, field, sizeof field, &put, NULL) || put != sizeof field)
        err = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
    CloseHandle(h);
    return err;
}

// The writer left the checksum to the proof's pass, which read the whole copy anyway.
DWORD write_checksum(const Run *run, const ProofPass *pass)
{
    return retried(kRetryOwnFile, [&] { return write_checksum_once(run->copy, pass); });
}

int prove_same_program(Run *run)
{
    char why[kErrorTextBytes];
    DWORD e = 0;
    if (!unchanged(run->program, &run->copied)) {
        remove_copy(run);
        log_changed(run);
        return kExitNotStamped;
    }
    ProofPass pass;
    const ProofResult result = same_program(run, why, sizeof why, &e, &pass);
    if (result != kProofSame) {
        remove_copy(run);
        if (result == kProofFailed)
            log_not_checked(run, e);
        else
            log_refusal(run, kQelRefusalNotSameProgram, " (%s)", why);
        return kExitNotStamped;
    }
    e = write_checksum(run, &pass);
    if (e != 0) {
        remove_copy(run);
        error_text(e, why, sizeof why);
        log_not_stamped(run, "the icon resources could not be written into the copy (%s)", why);
        return kExitNotStamped;
    }
    return 0;
}

}  // namespace qel_tool
