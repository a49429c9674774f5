#include "resource_rewrite.h"

#include <stdlib.h>
#include <string.h>

#include "pe_file.h"
#include "resource_layout.h"

static constexpr uint32_t kBufferSize = 1u << 20;        // the one block the tail moves through (even, for the checksum)
static constexpr uint32_t kMaxHeaders = 16u << 20;       // headers and section table of any sane image fit in this
static constexpr uint32_t kDebugEntrySize = 28;
static constexpr uint32_t kMaxDebugEntries = 64;
static constexpr uint32_t kNewSectionFlags = 0x40000040; // initialised data, readable

enum Rule : uint32_t { kInPlace = 1, kGrow = 2, kAppend = 3 };

static uint32_t read_at(QelPeFile fd, uint8_t *to, uint64_t size, uint64_t offset)
{
    return qel_pe_file_read(fd, to, size, offset);
}

static uint32_t write_at(QelPeFile fd, const uint8_t *from, uint64_t size, uint64_t offset)
{
    return qel_pe_file_write(fd, from, size, offset);
}

// Reads the headers in two steps: the DOS and COFF headers tell how long the section table is.
// One spare header's room is read too, for a section that may be added.
static uint32_t read_headers(QelPeFile fd, uint64_t fileSize, uint8_t **head, uint64_t *headLength)
{
    uint8_t dos[64];
    uint8_t coff[24];
    *head = nullptr;
    uint32_t result = fileSize < 64 ? kQelErrorBadExeFormat : read_at(fd, dos, 64, 0);
    uint64_t at = 0;
    if (result == 0) {
        at = qel_rd32(dos + 60);
        if (at > fileSize || fileSize - at < 24) result = kQelErrorBadExeFormat;
    }
    if (result == 0) result = read_at(fd, coff, 24, at);
    if (result == 0) {
        uint64_t length = at + 24 + qel_rd16(coff + 20) + 40ull * qel_rd16(coff + 6) + kQelSectionHeaderSize;
        if (length > fileSize) length = fileSize;
        if (length > kMaxHeaders) result = kQelErrorBadExeFormat;
        *headLength = length;
    }
    if (result == 0) {
        *head = static_cast<uint8_t *>(malloc(size_t(*headLength)));
        result = *head ? read_at(fd, *head, *headLength, 0) : kQelErrorNotEnoughMemory;
    }
    return result;
}

static int ranges_meet(uint64_t aLow, uint64_t aHigh, uint64_t bLow, uint64_t bHigh)
{
    return aLow < bHigh && bLow < aHigh;
}

// Whether data directory `index` points into [low, high) of the image.
static int directory_touches(const uint8_t *head, const QelPeHeaders *pe, uint32_t index, uint64_t low, uint64_t high)
{
    uint32_t rva, size;
    qel_pe_directory(head, pe, index, &rva, &size);
    if (rva == 0 && size == 0) return 0;
    return ranges_meet(rva, uint64_t(rva) + (size ? size : 1), low, high);
}

// Whether a data directory other than `except` points into the section. The certificate table's
// "RVA" is a file offset, so it never points into a section's image.
static int other_directory_touches(const uint8_t *head, const QelPeHeaders *pe, uint32_t except, const QelPeSection *s)
{
    int touches = 0;
    for (uint32_t i = 0; i < pe->directoryCount && !touches; ++i)
        if (i != except && i != kQelDirSecurity)
            touches = directory_touches(head, pe, i, s->virtualAddress, qel_pe_image_end(s));
    return touches;
}

// Whether a debug directory entry describes bytes inside the section (by RVA or by file offset);
// when the entries cannot be read, they are taken to touch it.
static int debug_data_touches(QelPeFile fd, const uint8_t *head, const QelPeHeaders *pe, const QelPeSection *s)
{
    uint32_t rva, size;
    qel_pe_directory(head, pe, kQelDirDebug, &rva, &size);
    if (size == 0) return 0;
    const uint32_t count = size / kDebugEntrySize;
    uint8_t entries[kDebugEntrySize * kMaxDebugEntries];
    uint64_t at;
    if (count > kMaxDebugEntries || qel_pe_rva_to_file(head, pe, rva, count * kDebugEntrySize, &at) != 0 ||
        read_at(fd, entries, count * kDebugEntrySize, at) != 0)
        return 1;
    int touches = 0;
    for (uint32_t i = 0; i < count && !touches; ++i) {
        const uint8_t *e = entries + kDebugEntrySize * i;
        const uint64_t length = qel_rd32(e + 16) ? qel_rd32(e + 16) : 1;
        const uint64_t address = qel_rd32(e + 20);
        const uint64_t pointer = qel_rd32(e + 24);
        touches = (address && ranges_meet(address, address + length, s->virtualAddress, qel_pe_image_end(s))) ||
                  (pointer && s->rawSize &&
                   ranges_meet(pointer, pointer + length, s->rawPointer, uint64_t(s->rawPointer) + s->rawSize));
    }
    return touches;
}

// Section names longer than 8 bytes are "/offset" into the COFF string table, which follows the
// symbols; DWARF sections of mingw programs are named that way.
static int debug_section_name(QelPeFile fd, const QelPeHeaders *pe, const QelPeSection *s)
{
    if (memcmp(s->name, ".debug", 6) == 0) return 1;
    if (s->name[0] != '/' || pe->symbolPointer == 0) return 0;
    uint64_t offset = 0;
    int digits = 0;
    for (int i = 1; i < 8 && s->name[i] >= '0' && s->name[i] <= '9'; ++i, ++digits) offset = offset * 10 + (s->name[i] - '0');
    const uint64_t at = uint64_t(pe->symbolPointer) + 18ull * pe->symbolCount + offset;
    uint8_t name[6];
    return digits > 0 && at <= pe->fileSize && pe->fileSize - at >= 6 &&
           read_at(fd, name, 6, at) == 0 && memcmp(name, ".debug", 6) == 0;
}

static int holds_code(const QelPeHeaders *pe, const QelPeSection *s)
{
    return (s->characteristics & (kQelScnCode | kQelScnExecute)) != 0 ||
           (pe->entry >= s->virtualAddress && pe->entry < qel_pe_image_end(s));
}

// A section after the resources that may move: the base relocations (referred to only by their own
// directory), or a discardable debug section that nothing refers to.
static int movable(QelPeFile fd, const uint8_t *head, const QelPeHeaders *pe, const QelPeSection *s)
{
    if (holds_code(pe, s) || debug_data_touches(fd, head, pe, s) || other_directory_touches(head, pe, kQelDirBaseReloc, s))
        return 0;
    if (directory_touches(head, pe, kQelDirBaseReloc, s->virtualAddress, qel_pe_image_end(s))) return 1;
    return (s->characteristics & kQelScnDiscardable) && debug_section_name(fd, pe, s);
}

// The old resource section may be rewritten only when the resource directory starts it and nothing
// else lives in it.
static int replaceable(QelPeFile fd, const uint8_t *head, const QelPeHeaders *pe, const QelPeSection *s)
{
    return s->rawSize != 0 && !holds_code(pe, s) && !other_directory_touches(head, pe, kQelDirResource, s) &&
           !debug_data_touches(fd, head, pe, s);
}

struct Plan {
    uint32_t rule;
    uint32_t index;            // the section that holds the new resources (sectionCount: a new one)
    QelPeSection section;      // its header after the update
    uint32_t resourceSize;     // the resource directory's Size: the tree's own length
    uint64_t sectionAt;        // file offset of its raw data
    uint64_t movedFrom;        // rule 2: the sections from this index on move
    uint64_t virtualShift;
    uint64_t fileShift;
    uint64_t blockStart;       // the bytes from here to the end of the file move by blockShift...
    int64_t blockShift;        // (down, when the last section gives back room)
    uint64_t certStart;        // ...without the certificate table, which is dropped
    uint64_t certLength;
    uint64_t zeroStart[2];     // ranges filled with zeros
    uint64_t zeroEnd[2];
    uint64_t newSize;
    uint32_t symbolPointer;
    uint32_t symbolCount;
    int64_t initializedDelta;
    uint64_t headWrite;        // bytes of the header buffer written back
    uint64_t debugAt;          // where the rewritten debug directory entries go (debugCount of them)
    uint32_t debugCount;
    uint8_t debugEntries[kDebugEntrySize * kMaxDebugEntries];
};

// Where a byte of the moving block lands (the block never moves below the section before it).
static uint64_t moved_to(uint64_t offset, const Plan *plan) { return uint64_t(int64_t(offset) + plan->blockShift); }

static uint64_t old_raw_end(const uint8_t *head, const QelPeHeaders *pe)
{
    uint64_t end = 0;
    QelPeSection s;
    for (uint32_t i = 0; i < pe->sectionCount; ++i) {
        qel_pe_section(head, pe, i, &s);
        if (s.rawSize && uint64_t(s.rawPointer) + s.rawSize > end) end = uint64_t(s.rawPointer) + s.rawSize;
    }
    // Sections with no raw data at all: what follows the section table is appended data, as the
    // same-program check counts it, so it moves behind the new section like any other.
    if (end == 0) end = pe->sectionTableEnd;
    return end < pe->fileSize ? end : pe->fileSize;
}

// The VirtualSize that holds `size` bytes and reaches exactly to the next section at `nextVa`: the
// loader refuses an image whose sections leave a gap, so a section that shrinks in front of one
// that stays keeps its extent.
static uint32_t reaching(const QelPeHeaders *pe, uint64_t va, uint64_t size, uint64_t nextVa)
{
    return uint32_t(qel_align_up(va + size, pe->sectionAlignment) >= nextVa ? size : nextVa - va);
}

// `mayShrink`: whether a last section may give back file room (which moves the appended data).
static int plan_in_place(const uint8_t *head, const QelPeHeaders *pe, uint32_t r, uint64_t size, uint64_t rawEnd,
                         int mayShrink, Plan *plan)
{
    QelPeSection s, next;
    qel_pe_section(head, pe, r, &s);
    uint64_t room = UINT64_MAX;
    if (r + 1 < pe->sectionCount) {
        qel_pe_section(head, pe, r + 1, &next);
        room = uint64_t(next.virtualAddress) - s.virtualAddress;
    }
    if (size > s.rawSize || size > room) return -1;
    // Raw data shared with another section would be overwritten.
    QelPeSection other;
    for (uint32_t i = 0; i < pe->sectionCount; ++i) {
        qel_pe_section(head, pe, i, &other);
        if (i != r && other.rawSize &&
            ranges_meet(other.rawPointer, uint64_t(other.rawPointer) + other.rawSize, s.rawPointer,
                        uint64_t(s.rawPointer) + s.rawSize))
            return -1;
    }
    plan->rule = kInPlace;
    plan->index = r;
    plan->section = s;
    plan->resourceSize = uint32_t(size);
    plan->sectionAt = s.rawPointer;
    plan->blockStart = rawEnd;
    const uint64_t shrunk = qel_align_up(size, pe->fileAlignment);
    if (r + 1 < pe->sectionCount) {
        plan->section.virtualSize = reaching(pe, s.virtualAddress, size, next.virtualAddress);
    } else if (mayShrink && uint64_t(s.rawPointer) + s.rawSize == rawEnd) {
        // The last section gives back the file room it no longer needs: the appended data comes
        // down behind it, and the image ends where the section does.
        plan->section.virtualSize = uint32_t(size);
        plan->section.rawSize = uint32_t(shrunk);
        plan->blockShift = -int64_t(s.rawSize - shrunk);
        if (s.characteristics & kQelScnInitializedData) plan->initializedDelta = int64_t(shrunk) - int64_t(s.rawSize);
    } else {
        // Its raw data stays as long as it is, so its extent must still cover it.
        plan->section.virtualSize = uint32_t(size > qel_pe_span(&s) ? size : qel_pe_span(&s));
    }
    return 0;
}

static int plan_grow(QelPeFile fd, const uint8_t *head, const QelPeHeaders *pe, uint32_t r, uint64_t size, uint64_t rawEnd,
                     Plan *plan)
{
    QelPeSection s, other;
    qel_pe_section(head, pe, r, &s);
    const uint64_t rawStart = s.rawPointer, rawStop = uint64_t(s.rawPointer) + s.rawSize;
    uint64_t movedRaw = UINT64_MAX;   // first raw byte of the sections that move
    int possible = 1;
    for (uint32_t i = 0; i < pe->sectionCount && possible; ++i) {
        if (i == r) continue;
        qel_pe_section(head, pe, i, &other);
        const uint64_t start = other.rawPointer, stop = uint64_t(other.rawPointer) + other.rawSize;
        if (i < r) possible = other.rawSize == 0 || stop <= rawStart;
        else possible = movable(fd, head, pe, &other) && (other.rawSize == 0 || start >= rawStop);
        if (possible && i > r && other.rawSize && start < movedRaw) movedRaw = start;
    }
    if (!possible) return -1;

    const uint64_t fileAlignment = pe->fileAlignment, sectionAlignment = pe->sectionAlignment;
    const uint64_t newRaw = qel_align_up(size, fileAlignment) > s.rawSize ? qel_align_up(size, fileAlignment) : s.rawSize;
    const uint64_t mapped = size > newRaw ? size : newRaw;
    plan->rule = kGrow;
    plan->index = r;
    plan->section = s;
    plan->resourceSize = uint32_t(size);
    plan->section.virtualSize = uint32_t(size);
    plan->section.rawSize = uint32_t(newRaw);
    plan->sectionAt = rawStart;
    plan->movedFrom = r + 1;
    if (r + 1 < pe->sectionCount) {
        qel_pe_section(head, pe, r + 1, &other);
        const uint64_t need = uint64_t(s.virtualAddress) + mapped;
        plan->virtualShift = need > other.virtualAddress ? qel_align_up(need - other.virtualAddress, sectionAlignment) : 0;
        plan->section.virtualSize = reaching(pe, s.virtualAddress, size, other.virtualAddress + plan->virtualShift);
    }
    if (movedRaw != UINT64_MAX) {
        const uint64_t need = rawStart + newRaw;
        plan->fileShift = need > movedRaw ? qel_align_up(need - movedRaw, fileAlignment) : 0;
        plan->blockStart = movedRaw;
        plan->blockShift = int64_t(plan->fileShift);
    } else {
        plan->blockStart = rawEnd;
        plan->blockShift = rawStart + newRaw > rawEnd ? int64_t(qel_align_up(rawStart + newRaw - rawEnd, fileAlignment)) : 0;
    }
    plan->zeroStart[0] = rawStart + newRaw;
    plan->zeroEnd[0] = moved_to(plan->blockStart, plan);
    plan->initializedDelta = (s.characteristics & kQelScnInitializedData) ? int64_t(newRaw) - int64_t(s.rawSize) : 0;
    return 0;
}

// A new section needs one more header between the section table and the first section's bytes,
// where nothing lives yet: all zero, inside SizeOfHeaders, and no directory pointing there (the
// bound import table is kept in that gap by some linkers).
static int plan_append(const uint8_t *head, uint64_t headLength, const QelPeHeaders *pe, uint64_t size, uint64_t rawEnd,
                       Plan *plan)
{
    const uint64_t slot = pe->sectionTableEnd, slotEnd = slot + kQelSectionHeaderSize;
    int room = pe->sectionCount < 0xFFFF && slotEnd <= headLength && slotEnd <= pe->sizeOfHeaders;
    uint64_t imageEnd = 0;
    QelPeSection s;
    for (uint32_t i = 0; i < pe->sectionCount && room; ++i) {
        qel_pe_section(head, pe, i, &s);
        if (s.rawSize && s.rawPointer < slotEnd) room = 0;
        if (s.virtualAddress < slotEnd) room = 0;
        if (qel_pe_image_end(&s) > imageEnd) imageEnd = qel_pe_image_end(&s);
    }
    for (uint64_t at = slot; at < slotEnd && room; ++at) room = head[at] == 0;
    for (uint32_t i = 0; i < pe->directoryCount && room; ++i)
        if (i != kQelDirSecurity) room = !directory_touches(head, pe, i, slot, slotEnd);
    if (!room) return -1;

    const uint64_t fileAlignment = pe->fileAlignment;
    const uint64_t rawAt = qel_align_up(rawEnd, fileAlignment);
    const uint64_t raw = qel_align_up(size, fileAlignment);
    plan->rule = kAppend;
    plan->index = pe->sectionCount;
    memset(&plan->section, 0, sizeof plan->section);
    memcpy(plan->section.name, ".rsrc", 5);
    plan->section.virtualSize = uint32_t(size);
    plan->resourceSize = uint32_t(size);
    plan->section.virtualAddress = uint32_t(qel_align_up(imageEnd, pe->sectionAlignment));
    plan->section.rawSize = uint32_t(raw);
    plan->section.rawPointer = uint32_t(rawAt);
    plan->section.characteristics = kNewSectionFlags;
    plan->sectionAt = rawAt;
    plan->blockStart = rawEnd;
    plan->blockShift = int64_t(qel_align_up(rawAt + raw - rawEnd, fileAlignment));
    plan->zeroStart[0] = rawAt + raw;
    plan->zeroEnd[0] = moved_to(rawEnd, plan);
    plan->zeroStart[1] = rawEnd;
    plan->zeroEnd[1] = rawAt;
    plan->initializedDelta = int64_t(raw);
    plan->headWrite = slotEnd;
    // Offsets and addresses must stay 32-bit.
    return imageEnd + qel_align_up(size, pe->sectionAlignment) + pe->sectionAlignment > 0xFFFFFFFFull ||
                   rawAt + raw > 0xFFFFFFFFull
               ? -2
               : 0;
}

// Where the certificate table and the COFF symbols go. A certificate table is dropped when it ends
// the file (where a signature always is); one with bytes after it is kept as appended data that
// directory 4 no longer names; the symbol pointer follows the bytes it points to
// when it points after the sections' bytes and its records fit in the file, and is cleared when it
// points at nothing that could move with it.
static void plan_tail(const uint8_t *head, const QelPeHeaders *pe, uint64_t rawEnd, Plan *plan)
{
    uint32_t certAt, certSize;
    qel_pe_directory(head, pe, kQelDirSecurity, &certAt, &certSize);
    if (certSize && certAt >= rawEnd && certAt <= pe->fileSize && pe->fileSize - certAt == certSize) {
        plan->certStart = certAt;
        plan->certLength = certSize;
    }
    plan->newSize = moved_to(pe->fileSize, plan) - plan->certLength;
    const uint64_t symbols = pe->symbolPointer;
    const uint64_t certEnd = plan->certStart + plan->certLength;
    plan->symbolPointer = 0;
    plan->symbolCount = 0;
    if (symbols >= rawEnd && symbols <= pe->fileSize && pe->fileSize - symbols >= 18ull * pe->symbolCount &&
        (plan->certLength == 0 || symbols < plan->certStart || symbols >= certEnd)) {
        uint64_t moved = moved_to(symbols, plan);
        if (plan->certLength && symbols >= certEnd) moved -= plan->certLength;
        if (moved <= 0xFFFFFFFFull) {
            plan->symbolPointer = uint32_t(moved);
            plan->symbolCount = pe->symbolCount;
        }
    }
}

// Debug data that an entry names by file offset alone (AddressOfRawData 0 and PointerToRawData in
// the data after the sections, as older linkers store it) moves with that data, and the entry must
// follow. The entries may be rewritten only where the same-program proof allows a change: in a
// section at or above the program's resources that this update does not replace. Returns 0
// (nothing to change, or the new entries planned), or -1 when an entry would be left stale.
static int plan_debug(QelPeFile fd, const uint8_t *head, const QelPeHeaders *pe, uint32_t rsrcRva, Plan *plan)
{
    uint32_t rva, size;
    qel_pe_directory(head, pe, kQelDirDebug, &rva, &size);
    if (size == 0 || (plan->blockShift == 0 && plan->certLength == 0)) return 0;
    const uint32_t count = size / kDebugEntrySize;
    uint64_t at = 0;
    if (count > kMaxDebugEntries || qel_pe_rva_to_file(head, pe, rva, count * kDebugEntrySize, &at) != 0 ||
        read_at(fd, plan->debugEntries, count * kDebugEntrySize, at) != 0)
        return -1;
    const uint64_t certEnd = plan->certStart + plan->certLength;
    int changed = 0, stale = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t *e = plan->debugEntries + kDebugEntrySize * i;
        const uint64_t pointer = qel_rd32(e + 24);
        if (pointer == 0 || pointer < plan->blockStart || pointer >= pe->fileSize) continue;
        uint64_t moved = moved_to(pointer, plan);
        if (plan->certLength && pointer >= plan->certStart && pointer < certEnd) stale = 1;
        if (plan->certLength && pointer >= certEnd) moved -= plan->certLength;
        if (moved > 0xFFFFFFFFull) stale = 1;
        else if (moved != pointer) {
            qel_wr32(e + 24, uint32_t(moved));
            changed = 1;
        }
    }
    if (stale) return -1;
    if (!changed) return 0;
    int allowed = 0;
    QelPeSection s;
    for (uint32_t i = 0; i < pe->sectionCount && !allowed; ++i) {
        qel_pe_section(head, pe, i, &s);
        if (s.rawSize && at >= s.rawPointer && at - s.rawPointer < s.rawSize)
            allowed = rsrcRva != 0 && s.virtualAddress >= rsrcRva && i != plan->index;
    }
    if (!allowed) return -1;
    plan->debugAt = at >= plan->blockStart ? moved_to(at, plan) : at;
    plan->debugCount = count;
    return 0;
}

static uint32_t make_plan(QelPeFile fd, const uint8_t *head, uint64_t headLength, const QelPeHeaders *pe, uint64_t size,
                          Plan *plan)
{
    memset(plan, 0, sizeof *plan);
    plan->headWrite = pe->sectionTableEnd;
    const uint64_t rawEnd = old_raw_end(head, pe);
    uint32_t rsrcRva, rsrcSize;
    qel_pe_directory(head, pe, kQelDirResource, &rsrcRva, &rsrcSize);
    int64_t r = -1;
    QelPeSection s;
    for (uint32_t i = 0; i < pe->sectionCount && r < 0 && rsrcRva != 0; ++i) {
        qel_pe_section(head, pe, i, &s);
        if (s.virtualAddress == rsrcRva && replaceable(fd, head, pe, &s)) r = i;
    }
    int placed = -1;
    if (r >= 0) placed = plan_in_place(head, pe, uint32_t(r), size, rawEnd, 1, plan);
    if (r >= 0 && placed != 0) placed = plan_grow(fd, head, pe, uint32_t(r), size, rawEnd, plan);
    if (placed != 0) {
        memset(plan, 0, sizeof *plan);
        placed = plan_append(head, headLength, pe, size, rawEnd, plan);
    }
    if (placed == -2) return kQelErrorFileTooLarge;
    if (placed != 0) return kQelErrorNotSupported;
    plan_tail(head, pe, rawEnd, plan);
    int debug = plan_debug(fd, head, pe, rsrcRva, plan);
    if (debug != 0 && plan->rule == kInPlace && plan->blockShift != 0) {
        // Rather than leave a debug entry stale, the last section keeps its file room and nothing moves.
        memset(plan, 0, sizeof *plan);
        plan->headWrite = pe->sectionTableEnd;
        plan_in_place(head, pe, uint32_t(r), size, rawEnd, 0, plan);
        plan_tail(head, pe, rawEnd, plan);
        debug = plan_debug(fd, head, pe, rsrcRva, plan);
    }
    return debug == 0 ? 0 : kQelErrorNotSupported;
}

// Applies the plan to the header bytes in memory and checks the result is sound before anything
// is written. Returns 0 or an error code.
static uint32_t patch_headers(uint8_t *head, uint64_t headLength, const QelPeHeaders *pe, const Plan *plan)
{
    uint8_t *coff = head + pe->peOffset + 4;
    uint8_t *opt = head + pe->optionalOffset;
    uint64_t tooLarge = 0;
    if (plan->rule == kGrow) {
        for (uint32_t i = uint32_t(plan->movedFrom); i < pe->sectionCount; ++i) {
            uint8_t *h = head + pe->sectionTableOffset + uint64_t(kQelSectionHeaderSize) * i;
            const uint64_t va = qel_rd32(h + 12) + plan->virtualShift;
            const uint64_t pointer = qel_rd32(h + 20) ? qel_rd32(h + 20) + plan->fileShift : 0;
            tooLarge |= (va + qel_rd32(h + 8) + qel_rd32(h + 16)) >> 32 | (pointer + qel_rd32(h + 16)) >> 32;
            qel_wr32(h + 12, uint32_t(va));
            qel_wr32(h + 20, uint32_t(pointer));
        }
        uint32_t relocRva, relocSize;
        qel_pe_directory(head, pe, kQelDirBaseReloc, &relocRva, &relocSize);
        QelPeSection moved;
        for (uint32_t i = uint32_t(plan->movedFrom); i < pe->sectionCount && (relocRva || relocSize); ++i) {
            qel_pe_section(head, pe, i, &moved);
            const uint64_t oldVa = moved.virtualAddress - plan->virtualShift;
            if (relocRva >= oldVa && relocRva < oldVa + qel_pe_span(&moved)) {
                qel_wr32(head + pe->directoryOffset + 8ull * kQelDirBaseReloc, uint32_t(relocRva + plan->virtualShift));
                relocRva = 0;
                relocSize = 0;
            }
        }
    }
    uint8_t *h = head + pe->sectionTableOffset + uint64_t(kQelSectionHeaderSize) * plan->index;
    memcpy(h, plan->section.name, 8);
    qel_wr32(h + 8, plan->section.virtualSize);
    qel_wr32(h + 12, plan->section.virtualAddress);
    qel_wr32(h + 16, plan->section.rawSize);
    qel_wr32(h + 20, plan->section.rawPointer);
    qel_wr32(h + 36, plan->section.characteristics);
    if (plan->rule == kAppend) qel_wr16(coff + 2, pe->sectionCount + 1);

    qel_wr32(head + pe->directoryOffset + 8ull * kQelDirResource, plan->section.virtualAddress);
    qel_wr32(head + pe->directoryOffset + 8ull * kQelDirResource + 4, plan->resourceSize);
    if (pe->directoryCount > kQelDirSecurity) {
        qel_wr32(head + pe->directoryOffset + 8ull * kQelDirSecurity, 0);
        qel_wr32(head + pe->directoryOffset + 8ull * kQelDirSecurity + 4, 0);
    }
    qel_wr32(coff + 8, plan->symbolPointer);
    qel_wr32(coff + 12, plan->symbolCount);

    int64_t initialized = int64_t(pe->sizeOfInitializedData) + plan->initializedDelta;
    if (initialized < 0) initialized = 0;
    if (initialized > 0xFFFFFFFFll) initialized = 0xFFFFFFFFll;
    qel_wr32(opt + kQelOptSizeOfInitializedData, uint32_t(initialized));

    QelPeHeaders after;
    uint32_t result = tooLarge ? kQelErrorFileTooLarge : 0;
    if (result == 0 && qel_pe_parse_headers(head, headLength, plan->newSize, &after) != 0) result = kQelErrorNotSupported;
    if (result == 0) {
        uint64_t imageEnd = 0;
        QelPeSection s;
        for (uint32_t i = 0; i < after.sectionCount; ++i) {
            qel_pe_section(head, &after, i, &s);
            if (qel_pe_image_end(&s) > imageEnd) imageEnd = qel_pe_image_end(&s);
        }
        imageEnd = qel_align_up(imageEnd, pe->sectionAlignment);
        if (imageEnd > 0xFFFFFFFFull) result = kQelErrorFileTooLarge;
        qel_wr32(opt + kQelOptSizeOfImage, uint32_t(imageEnd));
        after.sizeOfImage = uint32_t(imageEnd);
    }
    // Never write a layout that the same rules would not accept.
    if (result == 0 && qel_pe_layout_sound(head, &after) != 0) result = kQelErrorNotSupported;
    return result;
}

static uint32_t copy_block(QelPeFile fd, uint64_t from, uint64_t to, uint64_t length, uint8_t *buffer)
{
    uint32_t result = 0;
    uint64_t done = 0;
    // Moving up copies from the end down, moving down from the start up, so that no byte is
    // overwritten before it was copied.
    while (from != to && done < length && result == 0) {
        const uint64_t n = length - done < kBufferSize ? length - done : kBufferSize;
        const uint64_t at = to > from ? length - done - n : done;
        result = read_at(fd, buffer, n, from + at);
        if (result == 0) result = write_at(fd, buffer, n, to + at);
        done += n;
    }
    return result;
}

static uint32_t write_zeros(QelPeFile fd, uint64_t start, uint64_t end, uint8_t *buffer)
{
    memset(buffer, 0, kBufferSize);
    uint32_t result = 0;
    for (uint64_t at = start; at < end && result == 0;) {
        const uint64_t n = end - at < kBufferSize ? end - at : kBufferSize;
        result = write_at(fd, buffer, n, at);
        at += n;
    }
    return result;
}

static inline uint64_t rd64(const uint8_t *p) { return uint64_t(qel_rd32(p)) | uint64_t(qel_rd32(p + 4)) << 32; }

// Since 2^16 is 1 modulo 0xFFFF, a little-endian 64-bit word is congruent to the sum of its four
// 16-bit words, and a 64-bit sum with its carries added back in is congruent to the 16-bit one
// (0xFFFF divides 2^64 - 1). Neither sum is 0 unless every word was, so the fold gives exactly what
// a 16-bit loop gives, at the speed of memory.
uint64_t qel_pe_sum_add(uint64_t sum, const uint8_t *p, uint64_t n)
{
    uint64_t i = 0;
    for (; n - i >= 8; i += 8) {
        const uint64_t w = rd64(p + i);
        sum += w;
        sum += sum < w;
    }
    uint64_t w = 0;
    for (uint64_t k = 0; i + k < n; ++k) w |= uint64_t(p[i + k]) << (8 * k);
    sum += w;
    sum += sum < w;
    return sum;
}

uint32_t qel_pe_sum_fold(uint64_t sum)
{
    sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
    while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
    return uint32_t(sum);
}

uint32_t qel_rsrc_checksum(QelPeFile fd, uint64_t size, uint64_t checksumAt, uint8_t *buffer, uint32_t bufferSize,
                           uint32_t *sum)
{
    uint64_t total = 0;
    uint32_t result = 0;
    // With an even block size every block starts at an even offset, as the 16-bit words do.
    for (uint64_t at = 0; at < size && result == 0;) {
        const uint64_t n = size - at < bufferSize ? size - at : bufferSize;
        result = read_at(fd, buffer, n, at);
        for (uint64_t b = checksumAt; b < checksumAt + 4; ++b)
            if (b >= at && b < at + n) buffer[b - at] = 0;
        if (result == 0) total = qel_pe_sum_add(total, buffer, n);
        at += n;
    }
    if (result == 0) *sum = uint32_t(qel_pe_sum_fold(total) + size);
    return result;
}

static uint32_t apply(QelPeFile fd, const QelPeHeaders *pe, const Plan *plan, const uint8_t *head, const uint8_t *section,
                      uint8_t *buffer, int leaveChecksum)
{
    // The new length is reserved before anything is written, so a full disk is found while the file
    // is still as it was.
    uint32_t result = qel_pe_file_reserve(fd, pe->fileSize, plan->newSize);
    const uint64_t certEnd = plan->certStart + plan->certLength;
    const uint64_t firstEnd = plan->certLength ? plan->certStart : pe->fileSize;
    // With the block moving up, the part after a dropped certificate table goes first: whichever
    // way it moves, its target lies beyond the first part's bytes. With the block moving down, the
    // first part goes first: its target lies below where the second part lands.
    const int secondFirst = plan->blockShift > 0;
    for (int pass = 0; pass < 2 && result == 0; ++pass) {
        if (pass == secondFirst && firstEnd > plan->blockStart)
            result = copy_block(fd, plan->blockStart, moved_to(plan->blockStart, plan), firstEnd - plan->blockStart, buffer);
        else if (pass != secondFirst && plan->certLength)
            result = copy_block(fd, certEnd, moved_to(certEnd, plan) - plan->certLength, pe->fileSize - certEnd, buffer);
    }
    if (result == 0) result = write_at(fd, section, plan->section.rawSize, plan->sectionAt);
    for (int z = 0; z < 2 && result == 0; ++z)
        if (plan->zeroEnd[z] > plan->zeroStart[z]) result = write_zeros(fd, plan->zeroStart[z], plan->zeroEnd[z], buffer);
    if (result == 0 && plan->newSize < pe->fileSize) result = qel_pe_file_truncate(fd, plan->newSize);
    if (result == 0 && plan->debugCount)
        result = write_at(fd, plan->debugEntries, uint64_t(kDebugEntrySize) * plan->debugCount, plan->debugAt);
    if (result == 0) result = write_at(fd, head, plan->headWrite, 0);
    uint32_t checksum = 0;
    const int recompute = pe->checksum != 0 && !leaveChecksum;
    if (result == 0 && recompute)
        result = qel_rsrc_checksum(fd, plan->newSize, pe->optionalOffset + kQelOptChecksum, buffer, kBufferSize, &checksum);
    if (result == 0 && recompute) {
        uint8_t field[4];
        qel_wr32(field, checksum);
        result = write_at(fd, field, 4, pe->optionalOffset + kQelOptChecksum);
    }
    return result;
}

uint32_t qel_rsrc_rewrite(QelPeFile fd, QelResourceList *list, int leaveChecksum)
{
    uint8_t *head = nullptr, *section = nullptr, *buffer = nullptr;
    uint64_t headLength = 0, size = 0;
    QelPeHeaders pe;
    Plan plan;
    uint64_t fileSize = 0;
    uint32_t result = qel_pe_file_size(fd, &fileSize);
    if (result == 0) result = read_headers(fd, fileSize, &head, &headLength);
    if (result == 0 && (qel_pe_parse_headers(head, headLength, fileSize, &pe) != 0 ||
                        pe.directoryCount <= kQelDirResource || qel_pe_layout_sound(head, &pe) != 0))
        result = kQelErrorBadExeFormat;
    if (result == 0) {
        qel_rsrc_list_sort(list);
        result = qel_rsrc_layout(list, 0, fd, nullptr, &size);
    }
    if (result == 0) result = make_plan(fd, head, headLength, &pe, size, &plan);
    if (result == 0) result = patch_headers(head, headLength, &pe, &plan);
    if (result == 0) {
        section = static_cast<uint8_t *>(calloc(1, plan.section.rawSize ? plan.section.rawSize : 1));
        buffer = static_cast<uint8_t *>(malloc(kBufferSize));
        if (!section || !buffer) result = kQelErrorNotEnoughMemory;
    }
    if (result == 0) result = qel_rsrc_layout(list, plan.section.virtualAddress, fd, section, &size);
    if (result == 0) result = apply(fd, &pe, &plan, head, section, buffer, leaveChecksum);
    free(buffer);
    free(section);
    free(head);
    return result;
}
