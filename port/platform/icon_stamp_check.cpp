// The tool's side of the library: the proof that a stamped copy is the same program, its COFF
// symbol pointer, and whether a program is signed.
#include "icon_stamp_tool.h"
#include "icon_stamp_reason.h"
#include "pe_format.h"

#include <cstring>

// ---- COFF symbol pointer ---------------------------------------------------------------------

enum {
    kSignatureAndCoff = kQelPeSignatureSize + kQelCoffHeaderSize,
    // The COFF symbol pointer and count, as offsets from the PE signature; they lie side by side.
    kSymbolPointerAt = kQelPeSignatureSize + kQelCoffSymbolPointer,
    kSymbolCountAt = kQelPeSignatureSize + kQelCoffSymbolCount
};

int qel_icon_stamp_clear_symbols(void *headBytes, size_t n)
{
    unsigned char *head = static_cast<unsigned char *>(headBytes);
    if (!qel_pe_is_dos_header(head, n)) return -1;
    const uint64_t size = n;
    const uint64_t at = qel_rd32(head + kQelDosPeOffset);
    if (at > size || size - at < kSignatureAndCoff) return -1;
    if (!qel_pe_is_signature(head + at)) return -1;
    memset(head + at + kSymbolPointerAt, 0, 4);
    memset(head + at + kSymbolCountAt, 0, 4);
    return 0;
}

// ---- certificate table ------------------------------------------------------------------------

int qel_icon_stamp_signed(const void *headBytes, size_t n)
{
    const unsigned char *head = static_cast<const unsigned char *>(headBytes);
    if (!qel_pe_is_dos_header(head, n)) return 0;
    const uint64_t size = n;
    const uint64_t at = qel_rd32(head + kQelDosPeOffset);
    if (at > size || size - at < kSignatureAndCoff || !qel_pe_is_signature(head + at)) return 0;
    const uint64_t opt = qel_pe_optional_at(at);
    const uint64_t optSize = qel_rd16(head + at + kQelPeSignatureSize + kQelCoffOptionalSize);
    if (opt + 2 > size || optSize < 2) return 0;
    const uint32_t magic = qel_rd16(head + opt + kQelOptMagic);
    const uint64_t dirAt = qel_pe_directories_at(magic);
    // The directories as far as the certificate table.
    const uint64_t through = uint64_t(kQelDirSecurity + 1) * kQelDirectoryEntrySize;
    if (dirAt == 0 || optSize < dirAt + through || opt + dirAt + through > size) return 0;
    if (qel_rd32(head + opt + qel_pe_directory_count_at(magic)) < kQelDirSecurity + 1) return 0;
    return qel_rd32(head + opt + dirAt + kQelDirSecurity * kQelDirectoryEntrySize + kQelDirectorySize) != 0 ? 1 : 0;
}

// ---- PE reader and same-program check --------------------------------------------------------

namespace {

// The parsed headers of one PE image; it points into the image's headers wherever they are held.
struct Pe {
    uint64_t n;         // the image's length
    uint64_t tableEnd;  // file offset just past the section table
    uint64_t headN;     // bytes from the PE signature to the end of the section table
    uint32_t machine;
    uint32_t sections;
    const unsigned char *opt;
    const unsigned char *sec;
    uint32_t dirs;
    const unsigned char *dir;
    const unsigned char *coff;
    uint64_t imageBase;
    uint32_t entry;
    uint32_t sizeOfImage;
    uint32_t sectionAlignment;
};

// One of the two images the check looks at: held whole in memory, or read in pieces through the
// caller's reader, its headers into `head` and the bytes it compares block by block into `block`.
struct PeSource {
    const unsigned char *bytes;  // the whole image, or null when it is read
    const QelIconStampReader *reader;
    uint64_t n;
    unsigned char *head;
    size_t headRoom;
    unsigned char *block;
    size_t blockSize;
    unsigned char dos[kQelDosHeaderSize];
    unsigned char fileHeader[kQelPeSignatureSize + kQelCoffHeaderSize];
    int unreadable;  // a read of this image failed: the reader holds the cause
};

// What pe_parse finds besides an image: not a PE file, a read that failed, too little room for
// the headers (the caller learns from `headN` how much they need).
enum { kNotPe = -1, kUnreadable = -2, kNoRoom = -3 };

}  // namespace

// Directories that must not move: import, exception, TLS, import address table.
static const unsigned kept[4] = {kQelDirImport, kQelDirException, kQelDirTls, kQelDirImportAddressTable};

static PeSource source_of_bytes(const unsigned char *p, uint64_t n)
{
    PeSource s = PeSource();
    s.bytes = p;
    s.n = p ? n : 0;
    return s;
}

static PeSource source_of_reader(const QelIconStampReader *reader)
{
    PeSource s = PeSource();
    s.reader = reader;
    s.n = reader->size;
    return s;
}

// Points `*out` at the `count` bytes at `at`, which the caller has bounded by the image's length:
// in place when the image is held whole, else read into `to`.
static int fetch(PeSource *s, uint64_t at, size_t count, unsigned char *to, const unsigned char **out)
{
    if (s->bytes) {
        *out = s->bytes + at;
        return 0;
    }
    if (s->reader->read(s->reader->file, at, to, count) != 0) {
        s->unreadable = 1;
        return kUnreadable;
    }
    *out = to;
    return 0;
}

static int pe_parse(PeSource *s, Pe *pe)
{
    *pe = Pe();
    const uint64_t n = s->n;
    const unsigned char *dos = NULL;
    const unsigned char *head = NULL;
    uint64_t held = 0;
    QelPeHeadersFound found;
    int r;
    // The DOS header, the signature and the COFF header, then the headers whole as far as the end
    // of the section table.
    while ((r = qel_pe_find_headers(n, dos, dos ? kQelDosHeaderSize : 0, head, held, &found)) == kQelPeNeedMore) {
        if (!dos) {
            if (fetch(s, 0, sizeof s->dos, s->dos, &dos) != 0) return kUnreadable;
        } else if (!head) {
            if (fetch(s, found.needAt, sizeof s->fileHeader, s->fileHeader, &head) != 0) return kUnreadable;
            held = sizeof s->fileHeader;
        } else {
            pe->headN = found.sectionTableEnd - found.peOffset;
            if (!s->bytes && pe->headN > s->headRoom) return kNoRoom;
            if (pe->headN <= held || fetch(s, found.peOffset, size_t(pe->headN), s->head, &head) != 0)
                return kUnreadable;
            held = pe->headN;
        }
    }
    if (r != kQelPeFound) return kNotPe;

    pe->headN = found.sectionTableEnd - found.peOffset;
    pe->coff = head + kQelPeSignatureSize;
    pe->machine = qel_rd16(pe->coff + kQelCoffMachine);
    pe->sections = uint32_t(found.sectionCount);
    pe->opt = pe->coff + kQelCoffHeaderSize;
    pe->imageBase = found.magic == kQelOptMagicPe32Plus ? qel_rd64(pe->opt + kQelOptImageBase64)
                                                        : qel_rd32(pe->opt + kQelOptImageBase32);
    pe->dirs = uint32_t(found.directoryCount);
    pe->entry = qel_rd32(pe->opt + kQelOptEntry);
    pe->sizeOfImage = qel_rd32(pe->opt + kQelOptSizeOfImage);
    pe->sectionAlignment = qel_rd32(pe->opt + kQelOptSectionAlignment);
    pe->sec = pe->opt + found.optionalSize;
    pe->dir = pe->opt + (found.directoryOffset - found.optionalOffset);
    pe->tableEnd = found.sectionTableEnd;
    pe->n = n;
    return 0;
}

static int pe_parse_bytes(const unsigned char *p, size_t n, Pe *pe)
{
    PeSource s = source_of_bytes(p, n);
    return pe_parse(&s, pe);
}

static void pe_dir(const Pe *pe, unsigned i, uint32_t *rva, uint32_t *size)
{
    *rva = 0;
    *size = 0;
    if (i >= pe->dirs) return;
    *rva = qel_rd32(pe->dir + kQelDirectoryEntrySize * i + kQelDirectoryRva);
    *size = qel_rd32(pe->dir + kQelDirectoryEntrySize * i + kQelDirectorySize);
}

static const unsigned char *sec_header(const Pe *pe, uint32_t i) { return pe->sec + kQelSectionHeaderSize * uint64_t(i); }
static uint32_t sec_virtual_size(const Pe *pe, uint32_t i) { return qel_rd32(sec_header(pe, i) + kQelSectionVirtualSize); }
static uint32_t sec_va(const Pe *pe, uint32_t i) { return qel_rd32(sec_header(pe, i) + kQelSectionVirtualAddress); }
static uint32_t sec_raw_size(const Pe *pe, uint32_t i) { return qel_rd32(sec_header(pe, i) + kQelSectionRawSize); }
static uint32_t sec_raw_pointer(const Pe *pe, uint32_t i) { return qel_rd32(sec_header(pe, i) + kQelSectionRawPointer); }
static uint32_t sec_flags(const Pe *pe, uint32_t i) { return qel_rd32(sec_header(pe, i) + kQelSectionCharacteristics); }

// The addresses a section covers, for order and relocations: a VirtualSize of 0 means the raw size.
static uint64_t sec_span(const Pe *pe, uint32_t i)
{
    const uint32_t v = sec_virtual_size(pe, i);
    return v ? v : sec_raw_size(pe, i);
}

// The image bound takes the larger of the two sizes, since the loader maps whichever is larger.
static uint64_t sec_image_end(const Pe *pe, uint32_t i)
{
    const uint64_t v = sec_virtual_size(pe, i);
    const uint64_t r = sec_raw_size(pe, i);
    return sec_va(pe, i) + (v > r ? v : r);
}

// Where the image's appended data begins: after its sections' raw data, and never inside its
// headers (an image whose sections have no raw data at all appends after its section table).
static uint64_t appended_start(const Pe *pe, uint64_t rawEnd)
{
    const uint64_t start = rawEnd > pe->tableEnd ? rawEnd : pe->tableEnd;
    return start < pe->n ? start : pe->n;
}

// Where the image's appended data ends: at a certificate table (directory 4 holds a file offset)
// that ends the file, since a signature is the one thing a writer may drop; otherwise at the end.
static uint64_t appended_end(const Pe *pe, uint64_t start)
{
    uint32_t certAt, certSize;
    pe_dir(pe, kQelDirSecurity, &certAt, &certSize);
    if (certSize != 0 && certAt >= start && uint64_t(certAt) + certSize == pe->n) return certAt;
    return pe->n;
}

static uint64_t raw_end(const Pe *pe)
{
    uint64_t end = 0;
    for (uint32_t i = 0; i < pe->sections; ++i) {
        const uint64_t raw = sec_raw_size(pe, i);
        if (raw != 0 && sec_raw_pointer(pe, i) + raw > end) end = sec_raw_pointer(pe, i) + raw;
    }
    return end;
}

// 1 when the `n` bytes at `atX` of x equal the `n` bytes at `atY` of y, both bounded by the
// caller; 0 when they differ; kUnreadable when a read failed. An image that is read is compared
// a block at a time, so its length never decides how much memory the check takes.
static int same_bytes(PeSource *x, uint64_t atX, PeSource *y, uint64_t atY, uint64_t n)
{
    if (x->bytes && y->bytes) return memcmp(x->bytes + atX, y->bytes + atY, size_t(n)) == 0 ? 1 : 0;
    uint64_t step = n;
    if (!x->bytes && x->blockSize < step) step = x->blockSize;
    if (!y->bytes && y->blockSize < step) step = y->blockSize;
    for (uint64_t done = 0; done < n; done += step) {
        const size_t count = size_t(n - done < step ? n - done : step);
        const unsigned char *p;
        const unsigned char *q;
        if (fetch(x, atX + done, count, x->block, &p) != 0 || fetch(y, atY + done, count, y->block, &q) != 0)
            return kUnreadable;
        if (memcmp(p, q, count) != 0) return 0;
    }
    return 1;
}

static int unreadable(const char **why, const PeSource *a)
{
    return fail_with(why, a->unreadable ? "the program could not be read" : "the stamped copy could not be read");
}

static int pe_check(PeSource *a, PeSource *b, const char **why)
{
    Pe x;
    Pe y;
    const int parsedA = pe_parse(a, &x);
    if (parsedA == kUnreadable) return unreadable(why, a);
    if (parsedA != 0) return fail_with(why, "the program is not a PE file");
    const int parsedB = pe_parse(b, &y);
    if (parsedB == kUnreadable) return unreadable(why, a);
    if (parsedB != 0) return fail_with(why, "the stamped copy is not a PE file");

    if (x.machine != y.machine || x.imageBase != y.imageBase || x.entry != y.entry)
        return fail_with(why, "the machine, image base or entry point changed");

    uint32_t rsrcA, sizeA, rsrcB, sizeB;
    pe_dir(&x, kQelDirResource, &rsrcA, &sizeA);
    pe_dir(&y, kQelDirResource, &rsrcB, &sizeB);
    if (rsrcB == 0 || sizeB == 0) return fail_with(why, "the stamped copy has no resources");

    for (unsigned k = 0; k < 4; ++k) {
        uint32_t rvaX, sizeX, rvaY, sizeY;
        pe_dir(&x, kept[k], &rvaX, &sizeX);
        pe_dir(&y, kept[k], &rvaY, &sizeY);
        if (rvaX != rvaY || sizeX != sizeY) return fail_with(why, "an import, exception or TLS directory moved");
    }

    const uint64_t copySize = y.n;
    for (uint32_t i = 0; i < y.sections; ++i) {
        const uint64_t raw = sec_raw_size(&y, i);
        const uint64_t ptr = sec_raw_pointer(&y, i);
        if (raw != 0 && (ptr > copySize || raw > copySize - ptr))
            return fail_with(why, "a section of the stamped copy lies outside the file or the image");
        if (sec_image_end(&y, i) > y.sizeOfImage)
            return fail_with(why, "a section of the stamped copy lies outside the file or the image");
    }

    uint64_t rawEnd = 0;
    for (uint32_t i = 0; i < y.sections; ++i) {
        if (i + 1 < y.sections && sec_va(&y, i + 1) < sec_va(&y, i) + sec_span(&y, i))
            return fail_with(why, "the stamped copy's sections overlap or are out of order");
        const uint64_t raw = sec_raw_size(&y, i);
        if (raw != 0 && sec_raw_pointer(&y, i) + raw > rawEnd) rawEnd = sec_raw_pointer(&y, i) + raw;
    }
    // The loader maps each section right where the one before ends, rounded up to the section
    // alignment, and refuses an image that leaves room between them. Sections in order first:
    // a gap is only told apart from disorder once none overlap.
    for (uint32_t i = 0; i + 1 < y.sections; ++i)
        if (sec_va(&y, i + 1) > qel_align_up(sec_va(&y, i) + sec_span(&y, i), y.sectionAlignment))
            return fail_with(why, "the stamped copy's sections leave a gap in its image");

    uint32_t relocRva, relocSize;
    pe_dir(&y, kQelDirBaseReloc, &relocRva, &relocSize);
    if (relocRva != 0 || relocSize != 0) {
        const uint64_t relocEnd = uint64_t(relocRva) + relocSize;
        int inside = 0;
        for (uint32_t i = 0; i < y.sections && !inside; ++i)
            inside = sec_va(&y, i) <= relocRva && relocEnd <= sec_va(&y, i) + sec_span(&y, i);
        if (!inside) return fail_with(why, "the stamped copy's relocations lie outside its sections");
    }

    const uint64_t symAt = qel_rd32(y.coff + kQelCoffSymbolPointer);
    const uint64_t symN = qel_rd32(y.coff + kQelCoffSymbolCount);
    if (symAt != 0 && (symAt < rawEnd || symAt > copySize || copySize - symAt < kQelCoffSymbolSize * symN))
        return fail_with(why, "the stamped copy's symbol table pointer lies inside its sections or past its end");

    const uint64_t programSize = x.n;
    for (uint32_t i = 0; i < x.sections; ++i) {
        if (rsrcA != 0 && sec_va(&x, i) >= rsrcA) continue;
        if (i >= y.sections) return fail_with(why, "a section before the resources is missing");
        if (memcmp(sec_header(&x, i) + kQelSectionName, sec_header(&y, i) + kQelSectionName, 8) != 0 ||
            sec_virtual_size(&x, i) != sec_virtual_size(&y, i) || sec_va(&x, i) != sec_va(&y, i) ||
            sec_raw_size(&x, i) != sec_raw_size(&y, i) || sec_flags(&x, i) != sec_flags(&y, i))
            return fail_with(why, "a section before the resources changed its name, place or flags");
        const uint64_t raw = sec_raw_size(&x, i);
        if (raw == 0) continue;
        const uint64_t ptr = sec_raw_pointer(&x, i);
        if (ptr > programSize || raw > programSize - ptr)
            return fail_with(why, "a section of the program lies outside its file");
        // The copy's range needs no bound here: its raw data was bounded above, and the sizes are equal.
        const int same = same_bytes(a, ptr, b, sec_raw_pointer(&y, i), raw);
        if (same == kUnreadable) return unreadable(why, a);
        if (!same) return fail_with(why, "a section before the resources changed its bytes");
    }

    // Installers, self-extracting archives and games that carry their data behind the program read
    // it back from the end of the program file, so the program's appended data must end the copy as
    // it was. COFF symbols are part of it: the writer moves them, and only their pointer changes.
    const uint64_t fromA = appended_start(&x, raw_end(&x));
    const uint64_t keptN = appended_end(&x, fromA) - fromA;
    const uint64_t fromB = appended_start(&y, rawEnd);
    const uint64_t toB = appended_end(&y, fromB);
    const char *changed = "the data appended after the program's sections is missing or changed";
    if (toB - fromB < keptN) return fail_with(why, changed);
    const int same = same_bytes(a, fromA, b, toB - keptN, keptN);
    if (same == kUnreadable) return unreadable(why, a);
    if (!same) return fail_with(why, changed);
    return 0;
}

int qel_icon_stamp_pe_check(const void *a, size_t an, const void *b, size_t bn, const char **why)
{
    PeSource x = source_of_bytes(static_cast<const unsigned char *>(a), an);
    PeSource y = source_of_bytes(static_cast<const unsigned char *>(b), bn);
    return pe_check(&x, &y, why);
}

// The room an image's headers take when read: nothing for one that turns out not to be a PE file
// before its headers are read (the check says so without them). -1 when a read failed.
static int head_room(const QelIconStampReader *reader, uint64_t *room)
{
    PeSource s = source_of_reader(reader);
    Pe pe;
    const int parsed = pe_parse(&s, &pe);
    *room = parsed == kNoRoom ? pe.headN : 0;
    return parsed == kUnreadable ? -1 : 0;
}

int qel_icon_stamp_pe_check_room(const QelIconStampReader *a, const QelIconStampReader *b, size_t *room)
{
    uint64_t roomA = 0, roomB = 0;
    *room = 0;
    if (head_room(a, &roomA) != 0 || head_room(b, &roomB) != 0) return -1;
    // Each is at most 24 + 65535 + 40 * 65535 bytes, so the sum fits in a size_t on every host.
    *room = size_t(roomA + roomB);
    return 0;
}

int qel_icon_stamp_pe_check_read(const QelIconStampReader *a, const QelIconStampReader *b, void *work,
                                 size_t workSize, const char **why)
{
    uint64_t roomA = 0, roomB = 0;
    PeSource x = source_of_reader(a);
    PeSource y = source_of_reader(b);
    if (head_room(a, &roomA) != 0) return fail_with(why, "the program could not be read");
    if (head_room(b, &roomB) != 0) return fail_with(why, "the stamped copy could not be read");
    const uint64_t heads = roomA + roomB;
    if (!work || workSize < heads || (workSize - heads) / 2 == 0)
        return fail_with(why, "the room given for the check is too small");
    unsigned char *w = static_cast<unsigned char *>(work);
    const size_t blockSize = size_t((workSize - heads) / 2);
    x.head = w;
    x.headRoom = size_t(roomA);
    y.head = w + roomA;
    y.headRoom = size_t(roomB);
    x.block = w + heads;
    x.blockSize = blockSize;
    y.block = x.block + blockSize;
    y.blockSize = blockSize;
    return pe_check(&x, &y, why);
}

// The PE checksum is the file's 16-bit words summed with end-around carry, plus the file's length:
// the sum of the words less the cleared ones follows from the old checksum alone. A checksum that
// does not fit the file's length was not valid, and is left as it is.
static void checksum_less(unsigned char *head, size_t n, uint64_t fileSize, uint64_t from, const unsigned char *old,
                          size_t count)
{
    const uint64_t at = qel_rd32(head + kQelDosPeOffset);
    const uint64_t opt = qel_pe_optional_at(at);
    const uint64_t checksumEnd = kQelOptChecksum + 4;
    if (opt + checksumEnd > n || qel_rd16(head + at + kQelPeSignatureSize + kQelCoffOptionalSize) < checksumEnd) return;
    const uint32_t checksum = qel_rd32(head + opt + kQelOptChecksum);
    const uint32_t sum = checksum - uint32_t(fileSize);
    if (checksum == 0 || sum > 0xFFFF) return;
    uint64_t removed = 0;
    for (size_t i = 0; i < count; ++i) removed += uint64_t(old[i]) << (8 * ((from + i) & 1));
    // Subtracting in one's complement is adding the complement.
    const uint32_t left = qel_pe_sum_fold(sum + (0xFFFFu - qel_pe_sum_fold(removed)));
    const uint32_t value = left + uint32_t(fileSize);
    qel_wr32(head + opt + kQelOptChecksum, value);
}

int qel_icon_stamp_clear_stale_symbols(void *headBytes, size_t n, uint64_t fileSize)
{
    unsigned char *head = static_cast<unsigned char *>(headBytes);
    Pe pe;
    if (pe_parse_bytes(head, n, &pe) == 0) {
        const uint64_t symAt = qel_rd32(pe.coff + kQelCoffSymbolPointer), symN = qel_rd32(pe.coff + kQelCoffSymbolCount);
        uint64_t rawEnd = 0;
        for (uint32_t i = 0; i < pe.sections; ++i) {
            const uint64_t raw = sec_raw_size(&pe, i);
            if (raw != 0 && sec_raw_pointer(&pe, i) + raw > rawEnd) rawEnd = sec_raw_pointer(&pe, i) + raw;
        }
        // What the same-program check accepts is kept: with the pointer go the string table behind
        // the symbols and the long section names (DWARF sections) that it holds.
        if (symAt != 0 && symAt >= rawEnd && symAt <= fileSize && fileSize - symAt >= kQelCoffSymbolSize * symN) return 0;
    }
    const uint64_t at = head && n >= kQelDosHeaderSize ? qel_rd32(head + kQelDosPeOffset) : 0;
    // The pointer and the count as they were, for the checksum.
    unsigned char old[8] = {0};
    if (head && n >= kQelDosHeaderSize && at <= n && n - at >= kSignatureAndCoff)
        memcpy(old, head + at + kSymbolPointerAt, sizeof old);
    const int result = qel_icon_stamp_clear_symbols(head, n);
    if (result == 0) checksum_less(head, n, fileSize, at + kSymbolPointerAt, old, sizeof old);
    return result;
}
