// Writing a new resource section, in the order that leaves the file as it was on any refusal:
// headers → measure → plan → patch → lay out → apply. Only the file from the resource section on is
// written: the tail is moved in blocks through one fixed buffer, and the heap holds the new section
// and that buffer, whatever the file's size.
#include "resource_rewrite.h"

#include <stdlib.h>
#include <string.h>

#include "pe_checksum.h"
#include "pe_file.h"
#include "resource_layout.h"
#include "resource_placement.h"

static constexpr uint32_t kBufferSize = 1u << 20;        // the one block the tail moves through (even, for the checksum)
static constexpr uint32_t kMaxHeaders = 16u << 20;       // headers and section table of any sane image fit in this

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
    uint8_t dos[kQelDosHeaderSize];
    uint8_t signature[kQelPeSignatureSize + kQelCoffHeaderSize];
    const uint8_t *coff = signature + kQelPeSignatureSize;
    *head = nullptr;
    uint32_t result = fileSize < kQelDosHeaderSize ? kQelErrorBadExeFormat : read_at(fd, dos, kQelDosHeaderSize, 0);
    uint64_t at = 0;
    if (result == 0) {
        at = qel_rd32(dos + kQelDosPeOffset);
        if (at > fileSize || fileSize - at < sizeof signature) result = kQelErrorBadExeFormat;
    }
    if (result == 0) result = read_at(fd, signature, sizeof signature, at);
    if (result == 0) {
        uint64_t length = qel_pe_optional_at(at) + qel_rd16(coff + kQelCoffOptionalSize) +
                          uint64_t(kQelSectionHeaderSize) * qel_rd16(coff + kQelCoffSectionCount) + kQelSectionHeaderSize;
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

static uint8_t *directory_entry(uint8_t *head, const QelPeHeaders *pe, uint32_t index)
{
    return head + pe->directoryOffset + uint64_t(kQelDirectoryEntrySize) * index;
}

// Applies the plan to the header bytes in memory and checks the result is sound before anything
// is written. Returns 0 or an error code.
static uint32_t patch_headers(uint8_t *head, uint64_t headLength, const QelPeHeaders *pe, const QelRsrcPlan *plan)
{
    uint8_t *coff = head + pe->peOffset + kQelPeSignatureSize;
    uint8_t *opt = head + pe->optionalOffset;
    uint64_t tooLarge = 0;
    if (plan->rule == kQelRsrcGrow) {
        for (uint32_t i = uint32_t(plan->movedFrom); i < pe->sectionCount; ++i) {
            uint8_t *h = head + pe->sectionTableOffset + uint64_t(kQelSectionHeaderSize) * i;
            const uint64_t va = qel_rd32(h + kQelSectionVirtualAddress) + plan->virtualShift;
            const uint64_t rawPointer = qel_rd32(h + kQelSectionRawPointer);
            const uint64_t rawSize = qel_rd32(h + kQelSectionRawSize);
            const uint64_t pointer = rawPointer ? rawPointer + plan->fileShift : 0;
            tooLarge |= (va + qel_rd32(h + kQelSectionVirtualSize) + rawSize) >> 32 | (pointer + rawSize) >> 32;
            qel_wr32(h + kQelSectionVirtualAddress, uint32_t(va));
            qel_wr32(h + kQelSectionRawPointer, uint32_t(pointer));
        }
        uint32_t relocRva, relocSize;
        qel_pe_directory(head, pe, kQelDirBaseReloc, &relocRva, &relocSize);
        QelPeSection moved;
        for (uint32_t i = uint32_t(plan->movedFrom); i < pe->sectionCount && (relocRva || relocSize); ++i) {
            qel_pe_section(head, pe, i, &moved);
            const uint64_t oldVa = moved.virtualAddress - plan->virtualShift;
            if (relocRva >= oldVa && relocRva < oldVa + qel_pe_span(&moved)) {
                qel_wr32(directory_entry(head, pe, kQelDirBaseReloc) + kQelDirectoryRva, uint32_t(relocRva + plan->virtualShift));
                relocRva = 0;
                relocSize = 0;
            }
        }
    }
    uint8_t *h = head + pe->sectionTableOffset + uint64_t(kQelSectionHeaderSize) * plan->index;
    memcpy(h + kQelSectionName, plan->section.name, kQelSectionNameSize);
    qel_wr32(h + kQelSectionVirtualSize, plan->section.virtualSize);
    qel_wr32(h + kQelSectionVirtualAddress, plan->section.virtualAddress);
    qel_wr32(h + kQelSectionRawSize, plan->section.rawSize);
    qel_wr32(h + kQelSectionRawPointer, plan->section.rawPointer);
    qel_wr32(h + kQelSectionCharacteristics, plan->section.characteristics);
    if (plan->rule == kQelRsrcAppend) qel_wr16(coff + kQelCoffSectionCount, pe->sectionCount + 1);

    uint8_t *resources = directory_entry(head, pe, kQelDirResource);
    qel_wr32(resources + kQelDirectoryRva, plan->section.virtualAddress);
    qel_wr32(resources + kQelDirectorySize, plan->resourceSize);
    if (pe->directoryCount > kQelDirSecurity) {
        uint8_t *certificates = directory_entry(head, pe, kQelDirSecurity);
        qel_wr32(certificates + kQelDirectoryRva, 0);
        qel_wr32(certificates + kQelDirectorySize, 0);
    }
    qel_wr32(coff + kQelCoffSymbolPointer, plan->symbolPointer);
    qel_wr32(coff + kQelCoffSymbolCount, plan->symbolCount);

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

static uint32_t apply(QelPeFile fd, const QelPeHeaders *pe, const QelRsrcPlan *plan, const uint8_t *head, const uint8_t *section,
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
            result = copy_block(fd, plan->blockStart, qel_rsrc_moved_to(plan->blockStart, plan), firstEnd - plan->blockStart, buffer);
        else if (pass != secondFirst && plan->certLength)
            result = copy_block(fd, certEnd, qel_rsrc_moved_to(certEnd, plan) - plan->certLength, pe->fileSize - certEnd, buffer);
    }
    if (result == 0) result = write_at(fd, section, plan->section.rawSize, plan->sectionAt);
    for (int z = 0; z < 2 && result == 0; ++z)
        if (plan->zeroEnd[z] > plan->zeroStart[z]) result = write_zeros(fd, plan->zeroStart[z], plan->zeroEnd[z], buffer);
    if (result == 0 && plan->newSize < pe->fileSize) result = qel_pe_file_truncate(fd, plan->newSize);
    if (result == 0 && plan->debugCount)
        result = write_at(fd, plan->debugEntries, uint64_t(kQelDebugEntrySize) * plan->debugCount, plan->debugAt);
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
    QelRsrcPlan plan;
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
    if (result == 0) result = qel_rsrc_plan(fd, head, headLength, &pe, size, &plan);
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
