#include "stamped_copy.h"

#include <stdint.h>
#include <string.h>

#include "log.h"
#include "path_forms.h"
#include "pe_update.h"
#include "retry.h"
#include "side_files.h"
#include "stages.h"
#include "turn.h"

namespace qel_tool {

enum {
    kHeadBytes = 4096,  // the first bytes of a program: DOS header, PE signature, COFF header
};

// The last error, or `otherwise` where a call failed without one.
static DWORD last_error_or(DWORD otherwise)
{
    const DWORD e = GetLastError();
    return e != 0 ? e : otherwise;
}

// A signature covers the program's bytes, so a stamp would break it, and a game whose signature is
// checked (by an anti-cheat or by the platform) would no longer start. The headers are read from
// the program's first bytes, as `clear_symbols_once` reads the copy's: a program whose headers lie
// further on is not stamped at that stage either; one that cannot be read here is left to the copy,
// which says why.
int program_signed(const wchar_t *program)
{
    unsigned char head[kHeadBytes];
    DWORD got = 0;
    int found = 0;
    HANDLE h = CreateFileW(program, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    if (ReadFile(h, head, sizeof head, &got, NULL))
        found = qel_icon_stamp_signed(head, got);
    CloseHandle(h);
    return found;
}

int make_copy(Run *run)
{
    char err[kErrorTextBytes];
    if (!name_side_files(run)) {
        log_not_stamped(run, "%s", "the path is too long");
        return kExitNotStamped;
    }
    // The state the copy is made from: the proof and the swap go ahead only while the program is
    // still that file in that state.
    DWORD e = file_identity(run->program, &run->copied);
    if (e == 0) {
        e = retried(&run->retries, kRetryMaking, [&] {
            return CopyFileW(run->program, run->copy, FALSE) ? 0 : last_error_or(ERROR_WRITE_FAULT);
        });
        // A copy cut short (by a full disk, say) would keep its room taken until the next run, and
        // the game's own saves may need it: it is this run's own file, by its own name.
        if (e != 0)
            remove_copy(run);
    }
    if (e != 0) {
        error_text(e, err, sizeof err);
        log_not_stamped(run, "the copy beside the program could not be made (%s)", err);
        return kExitNotStamped;
    }
    if (!loader_path(run->copy, run->copyForLoader) || !loader_path(run->program, run->programForLoader))
        return report_not_stamped(run, "%s", "the path is too long");
    return 0;
}

// Applies the listed changes to the copy in one update: all of them, or none. The update goes
// through our own resource writer on every host: it keeps what the program carries after its
// sections (appended data, symbols); the checksum is the checksum stage's to write (proof.h).
// `*touched` is set when the failure came from the commit, which may have written part of the copy
// (the engine moves the tail before it cuts the file); an update that failed before it left the copy
// as it was.
static DWORD update_once(const wchar_t *copy, const ResourceChange *change, size_t count, int *touched)
{
    QelPeUpdate *u = NULL;
    DWORD err = qel_pe_update_begin(copy, 0, &u);
    if (err != 0)
        return err;
    // The proof reads the whole copy after the write: its pass sums it for the checksum.
    err = qel_pe_update_leave_checksum(u);
    for (size_t i = 0; err == 0 && i < count; ++i) {
        const ResourceChange *c = &change[i];
        // No bytes: the resource is deleted.
        if (!c->data)
            err = qel_pe_update_remove(u, c->type, c->name, c->language);
        else
            err = qel_pe_update_put(u, c->type, c->name, c->language, c->data, (uint32_t)c->size);
    }
    if (err != 0) {
        qel_pe_update_end(u, 1);
    } else {
        err = qel_pe_update_end(u, 0);
        *touched = err != 0;
    }
    return err;
}

// `*touched` is set when the write of the header failed, which may have written part of it.
static DWORD clear_symbols_once(const wchar_t *copy, int *touched)
{
    unsigned char head[kHeadBytes];
    DWORD got = 0;
    DWORD put = 0;
    DWORD err = 0;
    LARGE_INTEGER size;
    HANDLE h = CreateFileW(copy, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError();
    // The copy's length tells a symbol table that the writer kept (with the string table that
    // names the DWARF sections) from a pointer that leads nowhere.
    if (!ReadFile(h, head, sizeof head, &got, NULL)) {
        err = GetLastError();
    } else if (!GetFileSizeEx(h, &size) || size.QuadPart < 0) {
        err = GetLastError();
        if (err == 0)
            err = ERROR_READ_FAULT;
    } else if (qel_icon_stamp_clear_stale_symbols(head, got, (uint64_t)size.QuadPart) != 0) {
        err = ERROR_BAD_EXE_FORMAT;
    } else if (SetFilePointer(h, 0, NULL, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
        err = GetLastError();
        if (err == 0)
            err = ERROR_WRITE_FAULT;
    } else if (!WriteFile(h, head, got, &put, NULL) || put != got) {
        err = GetLastError();
        if (err == 0)
            err = ERROR_WRITE_FAULT;
        *touched = 1;
    }
    CloseHandle(h);
    return err;
}

// The copy as it stood before the write steps, made again in its place: a write step that failed
// may have moved the tail half way (a mapping that keeps the engine from cutting the file, say), and
// no step can be made again over such a copy. One attempt each, within the write steps' own.
static DWORD make_fresh_copy(const Run *run)
{
    QEL_STAGE("recopy");
    DWORD e = DeleteFileW(run->copy) ? 0 : last_error_or(ERROR_WRITE_FAULT);
    if (e == ERROR_FILE_NOT_FOUND)
        e = 0;
    if (e == 0 && !CopyFileW(run->program, run->copy, FALSE))
        e = last_error_or(ERROR_WRITE_FAULT);
    return e;
}

// The steps that write the copy: the resource update, then the symbol pointer. Made again as one
// step: a step that failed before it wrote (a holder that kept it from opening the copy) is made
// again as it is; one that failed after its first write starts again from a fresh copy, the update
// first, so that what the read-back and the proof look at is never a copy that a failed step wrote
// half of.
DWORD write_copy(Run *run, const IconWork *work, WriteStep *failed)
{
    int updated = 0;  // the update is in the copy
    int remake = 0;   // the copy must be made afresh first
    *failed = kWriteStepUpdate;
    return retried(&run->retries, kRetryOwnFile, [&] {
        int touched = 0;
        DWORD e = 0;
        if (remake) {
            e = make_fresh_copy(run);
            if (e == 0) {
                remake = 0;
                updated = 0;
            }
        }
        if (e == 0 && !updated) {
            QEL_STAGE("write");
            *failed = kWriteStepUpdate;
            e = update_once(run->copy, work->change, work->changeCount, &touched);
            updated = e == 0;
        }
        if (e == 0) {
            QEL_STAGE("symbols");
            *failed = kWriteStepSymbols;
            e = clear_symbols_once(run->copy, &touched);
        }
        remake = remake || touched;
        return e;
    });
}

int write_stamp(Run *run, IconWork *work)
{
    char err[kErrorTextBytes];
    WriteStep failed = kWriteStepUpdate;
    QEL_STAGE("survey");
    DWORD e = survey_icons(run->copyForLoader, &run->res, run->stamp, run->stampN, work, &run->retries);
    if (e == 0)
        e = write_copy(run, work, &failed);
    if (e != 0) {
        error_text(e, err, sizeof err);
        if (failed == kWriteStepSymbols)
            return report_not_stamped(run, "the copy's symbol table pointer could not be cleared (%s)", err);
        return report_not_stamped(run, "the icon resources could not be written into the copy (%s)", err);
    }
    return 0;
}

// The copy was written through the file cache. Once renamed over the program, a power cut could
// leave the program's name on bytes that never reached the disk, so they are made to reach it first.
static DWORD flush_once(const wchar_t *file)
{
    DWORD err = 0;
    HANDLE h = CreateFileW(file, GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError();
    if (!FlushFileBuffers(h)) {
        err = GetLastError();
        if (err == 0)
            err = ERROR_WRITE_FAULT;
    }
    CloseHandle(h);
    return err;
}

int flush_copy(Run *run)
{
    char err[kErrorTextBytes];
    const DWORD e = retried(&run->retries, kRetryOwnFile, [&] { return flush_once(run->copy); });
    if (e != 0) {
        error_text(e, err, sizeof err);
        return report_not_stamped(run, "the copy could not be flushed to disk (%s)", err);
    }
    return 0;
}

}  // namespace qel_tool
