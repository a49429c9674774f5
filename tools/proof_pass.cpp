// The same-program proof's reader, which sums the copy for its checksum on the way (see proof_pass.h).
//
// The proof (the library's qel_icon_stamp_pe_check_read) asks for the copy's bytes in the order it
// checks them: the headers, the sections before the resources, the appended data at the end; in
// a program laid out as linkers lay them out, that order only moves forward through the file. The
// copy's reader therefore reads the copy forward a block at a time, sums every block for the
// checksum, and serves each request from the block in hand, reading further when a request lies
// ahead. A request behind the block (a file laid out otherwise) is read at its offset, and those
// bytes are already summed. Once the proof has passed, the rest of the copy is read and summed.
#include "proof_pass.h"

#include <stdlib.h>
#include <string.h>

#include "icon_stamp_tool.h"
#include "pe_format.h"
#include "retry.h"

namespace qel_tool {

namespace {

// The program, read where the proof asks.
struct PassFile {
    HANDLE h;
    uint64_t size;
    DWORD err;  // why the file could not be opened or read, 0 while all is well
};

// The copy, read forward once and summed on the way: `block` holds the bytes from `blockAt` to
// `blockEnd`, and every byte before `blockEnd` has been added to `sum`.
struct PassCopy {
    PassFile file;
    unsigned char *block;
    uint64_t blockAt;
    uint64_t blockEnd;
    uint64_t sum;
    uint64_t checksumAt;  // where the CheckSum field lies, counted as zero; known from the first block
};

}  // namespace

// Where the CheckSum field lies, from the DOS header's first bytes (at least kQelDosHeaderSize): the
// field's offset is the same in both forms of the optional header.
static uint64_t checksum_at(const unsigned char *dos)
{
    return qel_pe_optional_at(qel_rd32(dos + kQelDosPeOffset)) + kQelOptChecksum;
}

static DWORD read_error(DWORD otherwise)
{
    const DWORD e = GetLastError();
    // A file that ends before its length was shorter than its length said: a fault of its own.
    return e != 0 && e != ERROR_HANDLE_EOF ? e : otherwise;
}

// Exactly `n` bytes at `at`, each read at its offset; 0 or the error.
static DWORD read_at(HANDLE h, uint64_t at, unsigned char *to, uint64_t n)
{
    while (n > 0) {
        OVERLAPPED o;
        memset(&o, 0, sizeof o);
        o.Offset = (DWORD)(at & 0xFFFFFFFFu);
        o.OffsetHigh = (DWORD)(at >> 32);
        const DWORD want = n > kProofPassBlockBytes ? (DWORD)kProofPassBlockBytes : (DWORD)n;
        DWORD got = 0;
        SetLastError(0);
        if (!ReadFile(h, to, want, &got, &o))
            return read_error(ERROR_READ_FAULT);
        if (got == 0)
            return ERROR_READ_FAULT;
        to += got;
        at += got;
        n -= got;
    }
    return 0;
}

// Opens a file for the pass with its length; on failure the handle is INVALID_HANDLE_VALUE and
// `err` says why (13 for a file whose length cannot be read or is 0).
static PassFile open_for_pass(const wchar_t *path, RetryTarget target, RetryBudget *budget)
{
    PassFile f = {INVALID_HANDLE_VALUE, 0, 0};
    LARGE_INTEGER size;
    retried(budget, target, [&] {
        f.h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
        f.err = f.h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        return f.err;
    });
    if (f.h == INVALID_HANDLE_VALUE)
        return f;
    if (!GetFileSizeEx(f.h, &size) || size.QuadPart <= 0) {
        f.err = ERROR_INVALID_DATA;
        CloseHandle(f.h);
        f.h = INVALID_HANDLE_VALUE;
    } else {
        f.size = (uint64_t)size.QuadPart;
    }
    return f;
}

static void close_pass_file(PassFile *f)
{
    if (f->h != INVALID_HANDLE_VALUE)
        CloseHandle(f->h);
    f->h = INVALID_HANDLE_VALUE;
}

// The program's reader: the `n` bytes at `at`, or -1 with the cause kept in the file.
static int read_program(void *file, uint64_t at, void *to, size_t n)
{
    PassFile *f = (PassFile *)file;
    f->err = read_at(f->h, at, (unsigned char *)to, n);
    return f->err == 0 ? 0 : -1;
}

// Reads the block after the one in hand and adds it to the sum, the CheckSum field counted as zero
// (whatever it holds now is replaced by the sum). Blocks are of an even size, so each starts at an
// even offset as the checksum's 16-bit words do. 0 or the error.
static DWORD next_block(PassCopy *c)
{
    const uint64_t at = c->blockEnd;
    const uint64_t left = c->file.size - at;
    const uint64_t n = left < kProofPassBlockBytes ? left : uint64_t(kProofPassBlockBytes);
    const DWORD err = read_at(c->file.h, at, c->block, n);
    if (err != 0)
        return err;
    if (at == 0 && n >= kQelDosHeaderSize)
        c->checksumAt = checksum_at(c->block);
    unsigned char field[4];
    const uint64_t fieldEnd = c->checksumAt + 4;
    const uint64_t from = c->checksumAt > at ? c->checksumAt : at;
    const uint64_t to = fieldEnd < at + n ? fieldEnd : at + n;
    if (from < to) {
        memcpy(field, c->block + (from - at), (size_t)(to - from));
        memset(c->block + (from - at), 0, (size_t)(to - from));
    }
    c->sum = qel_pe_sum_add(c->sum, c->block, n);
    if (from < to)
        memcpy(c->block + (from - at), field, (size_t)(to - from));
    c->blockAt = at;
    c->blockEnd = at + n;
    return 0;
}

// The copy's reader (see the top of this file): the `n` bytes at `at`, or -1 with the cause kept.
static int read_copy(void *file, uint64_t at, void *to, size_t n)
{
    PassCopy *c = (PassCopy *)file;
    unsigned char *out = (unsigned char *)to;
    uint64_t left = n;
    while (left > 0 && c->file.err == 0) {
        if (at >= c->file.size) {
            c->file.err = ERROR_READ_FAULT;
            break;
        }
        if (at < c->blockAt) {
            c->file.err = read_at(c->file.h, at, out, left);
            break;
        }
        if (at >= c->blockEnd) {
            c->file.err = next_block(c);
            continue;
        }
        const uint64_t inBlock = c->blockEnd - at < left ? c->blockEnd - at : left;
        memcpy(out, c->block + (at - c->blockAt), (size_t)inBlock);
        out += inBlock;
        at += inBlock;
        left -= inBlock;
    }
    return c->file.err == 0 ? 0 : -1;
}

// The rest of the copy, summed. 0 or the error.
static DWORD finish_sum(PassCopy *c)
{
    DWORD err = 0;
    while (err == 0 && c->blockEnd < c->file.size)
        err = next_block(c);
    return err;
}

// Whether the program carries a CheckSum: the writer keeps one only where there was one.
static DWORD program_checksum_wanted(PassFile *program, int *wanted)
{
    unsigned char dos[kQelDosHeaderSize];
    unsigned char field[4];
    *wanted = 0;
    DWORD err = read_at(program->h, 0, dos, sizeof dos);
    const uint64_t at = err == 0 ? checksum_at(dos) : 0;
    // The proof has bounded the program's optional header, which holds the field.
    if (err == 0 && at + 4 <= program->size)
        err = read_at(program->h, at, field, sizeof field);
    if (err == 0 && at + 4 <= program->size)
        *wanted = qel_rd32(field) != 0;
    return err;
}

// The copy's side of a pass, through a handle the caller keeps.
static PassFile held_for_pass(HANDLE copy)
{
    PassFile f = {copy, 0, 0};
    LARGE_INTEGER size;
    if (!GetFileSizeEx(copy, &size) || size.QuadPart <= 0)
        f.err = ERROR_INVALID_DATA;
    else
        f.size = (uint64_t)size.QuadPart;
    return f;
}

DWORD sum_copy(const wchar_t *exe, HANDLE copy, ProofPass *pass, RetryBudget *budget)
{
    memset(pass, 0, sizeof *pass);
    PassCopy b;
    memset(&b, 0, sizeof b);
    b.file = held_for_pass(copy);
    PassFile a = {INVALID_HANDLE_VALUE, 0, 0};
    DWORD err = b.file.err;
    if (err == 0 && !(b.block = (unsigned char *)malloc(kProofPassBlockBytes)))
        err = ERROR_NOT_ENOUGH_MEMORY;
    if (err == 0)
        err = finish_sum(&b);
    if (err == 0) {
        a = open_for_pass(exe, kRetryProgram, budget);
        err = a.err;
    }
    if (err == 0)
        err = program_checksum_wanted(&a, &pass->checksumWanted);
    // The field lies inside the headers that the writer has just parsed; a copy that says otherwise
    // cannot take it.
    if (err == 0 && pass->checksumWanted && b.checksumAt + 4 > b.file.size)
        err = ERROR_INVALID_DATA;
    if (err == 0) {
        pass->checksumAt = b.checksumAt;
        pass->checksum = qel_pe_sum_fold(b.sum) + (uint32_t)b.file.size;
    }
    free(b.block);
    close_pass_file(&a);
    return err;
}

ProofResult prove_in_one_pass(const wchar_t *exe, HANDLE copy, ProofPass *pass, RetryBudget *budget)
{
    memset(pass, 0, sizeof *pass);
    PassFile a = open_for_pass(exe, kRetryProgram, budget);
    PassCopy b;
    memset(&b, 0, sizeof b);
    b.file = held_for_pass(copy);
    const QelIconStampReader readA = {read_program, &a, a.size};
    const QelIconStampReader readB = {read_copy, &b, b.file.size};
    unsigned char *work = NULL;
    size_t heads = 0;
    const char *text = NULL;
    int ok = 0;
    if (a.err == 0 && b.file.err == 0 && !(b.block = (unsigned char *)malloc(kProofPassBlockBytes)))
        a.err = ERROR_NOT_ENOUGH_MEMORY;
    if (a.err == 0 && b.file.err == 0 && qel_icon_stamp_pe_check_room(&readA, &readB, &heads) == 0) {
        // The headers take a few megabytes at the very most, so the sum cannot wrap.
        const size_t workSize = heads + 2 * (size_t)kProofPassBlockBytes;
        if (!(work = (unsigned char *)malloc(workSize)))
            a.err = ERROR_NOT_ENOUGH_MEMORY;
        else if (qel_icon_stamp_pe_check_read(&readA, &readB, work, workSize, &text) == 0)
            ok = 1;
    }
    if (ok) {
        b.file.err = finish_sum(&b);
        if (b.file.err == 0)
            a.err = program_checksum_wanted(&a, &pass->checksumWanted);
        ok = a.err == 0 && b.file.err == 0;
    }
    // A read that failed is the reason, the program's first: no finding was made.
    pass->error = a.err != 0 ? a.err : b.file.err;
    if (pass->error == 0 && !ok && !text)
        pass->error = ERROR_READ_FAULT;
    if (pass->error == 0 && !ok)
        pass->finding = text;
    if (ok) {
        pass->checksumAt = b.checksumAt;
        pass->checksum = qel_pe_sum_fold(b.sum) + (uint32_t)b.file.size;
        // The copy swapped in carries exactly the sum of the bytes proved here.
        unsigned char field[4];
        memset(field, 0, sizeof field);
        if (b.checksumAt + 4 <= b.file.size)
            pass->error = read_at(b.file.h, b.checksumAt, field, sizeof field);
        if (pass->error == 0 && qel_rd32(field) != (pass->checksumWanted ? pass->checksum : 0u)) {
            pass->finding = "the checksum does not match the copy's bytes";
            ok = 0;
        }
    }
    free(work);
    free(b.block);
    close_pass_file(&a);
    return ok ? kProofSame : pass->error != 0 ? kProofFailed : kProofDiffers;
}

}  // namespace qel_tool
