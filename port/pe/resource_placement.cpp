// The placement rules and what they must keep true: nothing that is referred to moves, every
// moved byte has its pointer follow it, and the new headers must pass the same checks as the old.
#include "resource_placement.h"

#include <string.h>

static constexpr uint32_t kNewSectionFlags = kQelScnInitializedData | kQelScnRead;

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
    const uint32_t count = size / kQelDebugEntrySize;
    uint8_t entries[kQelDebugEntrySize * kQelRsrcMaxDebugEntries];
    uint64_t at;
    if (count > kQelRsrcMaxDebugEntries || qel_pe_rva_to_file(head, pe, rva, count * kQelDebugEntrySize, &at) != 0 ||
        qel_pe_file_read(fd, entries, count * kQelDebugEntrySize, at) != 0)
        return 1;
    int touches = 0;
    for (uint32_t i = 0; i < count && !touches; ++i) {
        const uint8_t *e = entries + kQelDebugEntrySize * i;
        const uint64_t length = qel_rd32(e + kQelDebugDataSize) ? qel_rd32(e + kQelDebugDataSize) : 1;
        const uint64_t address = qel_rd32(e + kQelDebugDataRva);
        const uint64_t pointer = qel_rd32(e + kQelDebugDataPointer);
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
    for (int i = 1; i < kQelSectionNameSize && s->name[i] >= '0' && s->name[i] <= '9'; ++i, ++digits) offset = offset * 10 + (s->name[i] - '0');
    const uint64_t at = uint64_t(pe->symbolPointer) + uint64_t(kQelCoffSymbolSize) * pe->symbolCount + offset;
    uint8_t name[6];
    return digits > 0 && at <= pe->fileSize && pe->fileSize - at >= 6 &&
           qel_pe_file_read(fd, name, 6, at) == 0 && memcmp(name, ".debug", 6) == 0;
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
                         int mayShrink, QelRsrcPlan *plan)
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
    plan->rule = kQelRsrcInPlace;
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
                     QelRsrcPlan *plan)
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
    plan->rule = kQelRsrcGrow;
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
    plan->zeroEnd[0] = qel_rsrc_moved_to(plan->blockStart, plan);
    plan->initializedDelta = (s.characteristics & kQelScnInitializedData) ? int64_t(newRaw) - int64_t(s.rawSize) : 0;
    return 0;
}

// A new section needs one more header between the section table and the first section's bytes,
// where nothing lives yet: all zero, inside SizeOfHeaders, and no directory pointing there (the
// bound import table is kept in that gap by some linkers).
static int plan_append(const uint8_t *head, uint64_t headLength, const QelPeHeaders *pe, uint64_t size, uint64_t rawEnd,
                       QelRsrcPlan *plan)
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
    plan->rule = kQelRsrcAppend;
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
    plan->zeroEnd[0] = qel_rsrc_moved_to(rawEnd, plan);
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
static void plan_tail(const uint8_t *head, const QelPeHeaders *pe, uint64_t rawEnd, QelRsrcPlan *plan)
{
    uint32_t certAt, certSize;
    qel_pe_directory(head, pe, kQelDirSecurity, &certAt, &certSize);
    if (certSize && certAt >= rawEnd && certAt <= pe->fileSize && pe->fileSize - certAt == certSize) {
        plan->certStart = certAt;
        plan->certLength = certSize;
    }
    plan->newSize = qel_rsrc_moved_to(pe->fileSize, plan) - plan->certLength;
    const uint64_t symbols = pe->symbolPointer;
    const uint64_t certEnd = plan->certStart + plan->certLength;
    plan->symbolPointer = 0;
    plan->symbolCount = 0;
    if (symbols >= rawEnd && symbols <= pe->fileSize && pe->fileSize - symbols >= uint64_t(kQelCoffSymbolSize) * pe->symbolCount &&
        (plan->certLength == 0 || symbols < plan->certStart || symbols >= certEnd)) {
        uint64_t moved = qel_rsrc_moved_to(symbols, plan);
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
static int plan_debug(QelPeFile fd, const uint8_t *head, const QelPeHeaders *pe, uint32_t rsrcRva, QelRsrcPlan *plan)
{
    uint32_t rva, size;
    qel_pe_directory(head, pe, kQelDirDebug, &rva, &size);
    if (size == 0 || (plan->blockShift == 0 && plan->certLength == 0)) return 0;
    const uint32_t count = size / kQelDebugEntrySize;
    uint64_t at = 0;
    if (count > kQelRsrcMaxDebugEntries || qel_pe_rva_to_file(head, pe, rva, count * kQelDebugEntrySize, &at) != 0 ||
        qel_pe_file_read(fd, plan->debugEntries, count * kQelDebugEntrySize, at) != 0)
        return -1;
    const uint64_t certEnd = plan->certStart + plan->certLength;
    int changed = 0, stale = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t *e = plan->debugEntries + kQelDebugEntrySize * i;
        const uint64_t pointer = qel_rd32(e + kQelDebugDataPointer);
        if (pointer == 0 || pointer < plan->blockStart || pointer >= pe->fileSize) continue;
        uint64_t moved = qel_rsrc_moved_to(pointer, plan);
        if (plan->certLength && pointer >= plan->certStart && pointer < certEnd) stale = 1;
        if (plan->certLength && pointer >= certEnd) moved -= plan->certLength;
        if (moved > 0xFFFFFFFFull) stale = 1;
        else if (moved != pointer) {
            qel_wr32(e + kQelDebugDataPointer, uint32_t(moved));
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
    plan->debugAt = at >= plan->blockStart ? qel_rsrc_moved_to(at, plan) : at;
    plan->debugCount = count;
    return 0;
}

uint32_t qel_rsrc_plan(QelPeFile fd, const uint8_t *head, uint64_t headLength, const QelPeHeaders *pe, uint64_t size,
                       QelRsrcPlan *plan)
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
    if (debug != 0 && plan->rule == kQelRsrcInPlace && plan->blockShift != 0) {
        // Rather than leave a debug entry stale, the last section keeps its file room and nothing moves.
        memset(plan, 0, sizeof *plan);
        plan->headWrite = pe->sectionTableEnd;
        plan_in_place(head, pe, uint32_t(r), size, rawEnd, 0, plan);
        plan_tail(head, pe, rawEnd, plan);
        debug = plan_debug(fd, head, pe, rsrcRva, plan);
    }
    return debug == 0 ? 0 : kQelErrorNotSupported;
}
