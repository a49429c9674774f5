/*
 * Reads the headers of a program image from a buffer holding the start of the file, and answers
 * questions about its layout. qel_pe_parse_headers copies the fields the engine needs into
 * QelPeHeaders. The other functions take that struct plus the same buffer to read section headers
 * and data directories, map an address to a file offset, and decide whether the section layout is
 * regular enough to rewrite. Their reads use offsets that qel_pe_find_headers_in reported and that
 * parse_headers checked lie within the buffer.
 */
#include "resource_pe.h"

#include <string.h>

int qel_pe_parse_headers(const uint8_t *head, uint64_t headLength, uint64_t fileSize, QelPeHeaders *out)
{
    // Cleared first, so a refused image leaves every field zero.
    memset(out, 0, sizeof *out);
    // The engine holds the headers whole, as far as the section table's end.
    QelPeHeadersFound found;
    // The image is refused when no headers are found or when the section table runs past the bytes
    // given; later functions rely on that table lying inside head.
    if (!head || headLength > fileSize || qel_pe_find_headers_in(head, headLength, fileSize, &found) != kQelPeFound ||
        found.sectionTableEnd > headLength)
        return -1;
    const uint64_t at = found.peOffset;
    const uint64_t opt = found.optionalOffset;
    // The COFF header follows the signature at the PE offset.
    const uint8_t *coff = head + at + kQelPeSignatureSize;
    out->pe32plus = found.magic == kQelOptMagicPe32Plus;
    out->directoryCount = uint32_t(found.directoryCount);

    out->fileSize = fileSize;
    out->peOffset = uint32_t(at);
    out->machine = qel_rd16(coff + kQelCoffMachine);
    out->sectionCount = uint32_t(found.sectionCount);
    out->optionalSize = uint32_t(found.optionalSize);
    out->symbolPointer = qel_rd32(coff + kQelCoffSymbolPointer);
    out->symbolCount = qel_rd32(coff + kQelCoffSymbolCount);
    out->optionalOffset = opt;
    out->directoryOffset = found.directoryOffset;
    out->sectionTableOffset = found.sectionTableOffset;
    out->sectionTableEnd = found.sectionTableEnd;
    out->entry = qel_rd32(head + opt + kQelOptEntry);
    out->sectionAlignment = qel_rd32(head + opt + kQelOptSectionAlignment);
    out->fileAlignment = qel_rd32(head + opt + kQelOptFileAlignment);
    out->sizeOfInitializedData = qel_rd32(head + opt + kQelOptSizeOfInitializedData);
    out->sizeOfImage = qel_rd32(head + opt + kQelOptSizeOfImage);
    out->sizeOfHeaders = qel_rd32(head + opt + kQelOptSizeOfHeaders);
    out->checksum = qel_rd32(head + opt + kQelOptChecksum);
    return 0;
}

void qel_pe_section(const uint8_t *head, const QelPeHeaders *pe, uint32_t index, QelPeSection *out)
{
    // Section headers lie back to back from sectionTableOffset; index must stay below sectionCount
    // for the read to stay in the table that parse_headers checked.
    const uint8_t *h = head + pe->sectionTableOffset + uint64_t(kQelSectionHeaderSize) * index;
    memcpy(out->name, h + kQelSectionName, kQelSectionNameSize);
    out->virtualSize = qel_rd32(h + kQelSectionVirtualSize);
    out->virtualAddress = qel_rd32(h + kQelSectionVirtualAddress);
    out->rawSize = qel_rd32(h + kQelSectionRawSize);
    out->rawPointer = qel_rd32(h + kQelSectionRawPointer);
    out->characteristics = qel_rd32(h + kQelSectionCharacteristics);
}

void qel_pe_directory(const uint8_t *head, const QelPeHeaders *pe, uint32_t index, uint32_t *rva,
                      uint32_t *size)
{
    *rva = 0;
    *size = 0;
    // A directory the optional header does not list reads as absent, with address and size zero.
    if (index >= pe->directoryCount) return;
    const uint8_t *entry = head + pe->directoryOffset + uint64_t(kQelDirectoryEntrySize) * index;
    *rva = qel_rd32(entry + kQelDirectoryRva);
    *size = qel_rd32(entry + kQelDirectorySize);
}

uint64_t qel_pe_image_end(const QelPeSection *s)
{
    // Uses the larger of the virtual and raw sizes, so a section whose file bytes exceed its
    // virtual size still counts in full.
    return uint64_t(s->virtualAddress) + (s->virtualSize > s->rawSize ? s->virtualSize : s->rawSize);
}

uint64_t qel_pe_span(const QelPeSection *s)
{
    // A section with no virtual size spans its raw size.
    return s->virtualSize ? s->virtualSize : s->rawSize;
}

int qel_pe_rva_to_file(const uint8_t *head, const QelPeHeaders *pe, uint32_t rva, uint32_t size,
                       uint64_t *offset)
{
    int found = -1;
    for (uint32_t i = 0; i < pe->sectionCount && found != 0; ++i) {
        QelPeSection s;
        qel_pe_section(head, pe, i, &s);
        // Only bytes the file holds count: the zero-filled tail of a section has no file offset.
        if (s.rawSize == 0 || rva < s.virtualAddress) continue;
        const uint64_t into = uint64_t(rva) - s.virtualAddress;
        // A section at 0x1000 with 0x200 raw bytes at file offset 0x400 maps rva 0x1100 with size
        // 0x80 to offset 0x500. A size of 0x180 would run past the raw bytes, so that section is
        // skipped. The checks subtract rather than add, so none of them overflows.
        if (into > s.rawSize || s.rawSize - into < size) continue;
        const uint64_t at = uint64_t(s.rawPointer) + into;
        // The raw bytes must also lie within the file size that parse_headers recorded.
        if (at > pe->fileSize || pe->fileSize - at < size) continue;
        *offset = at;
        found = 0;
    }
    // The first section holding the whole range wins; the result is -1 if none does.
    return found;
}

static int power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

int qel_pe_layout_sound(const uint8_t *head, const QelPeHeaders *pe)
{
    // Both alignments must be powers of two, the file alignment at most 0x10000 and no larger than
    // the section alignment.
    if (!power_of_two(pe->fileAlignment) || !power_of_two(pe->sectionAlignment) ||
        pe->fileAlignment > 0x10000 || pe->sectionAlignment < pe->fileAlignment)
        return -1;
    int sound = 0;
    QelPeSection s, next;
    for (uint32_t i = 0; i < pe->sectionCount && sound == 0; ++i) {
        qel_pe_section(head, pe, i, &s);
        // Raw data must start after the section table and end within the file.
        if (s.rawSize != 0 && (s.rawPointer < pe->sectionTableEnd || s.rawPointer > pe->fileSize ||
                               pe->fileSize - s.rawPointer < s.rawSize))
            sound = -1;
        // No section, measured by its larger size, may reach past SizeOfImage.
        if (qel_pe_image_end(&s) > pe->sizeOfImage) sound = -1;
        if (i + 1 < pe->sectionCount) {
            qel_pe_section(head, pe, i + 1, &next);
            const uint64_t end = uint64_t(s.virtualAddress) + qel_pe_span(&s);
            // Sections must not overlap; each starts no earlier than the end of the previous one's
            // span. A section at 0x1000 spanning 0x1234 with 0x1000 alignment ends at 0x2234, so
            // the next must start between 0x2234 and 0x3000.
            if (next.virtualAddress < end) sound = -1;
            // The loader maps each section where the one before it ends, rounded up to the section
            // alignment; the sections before the resources keep any gap, and the same-program
            // check refuses it, so nothing is written for such an image.
            if (next.virtualAddress > qel_align_up(end, pe->sectionAlignment)) sound = -1;
        }
    }
    uint32_t relocRva, relocSize;
    qel_pe_directory(head, pe, kQelDirBaseReloc, &relocRva, &relocSize);
    // When the image has a base relocation directory, it must lie wholly inside one section's
    // span.
    if (sound == 0 && (relocRva != 0 || relocSize != 0)) {
        int inside = 0;
        for (uint32_t i = 0; i < pe->sectionCount && !inside; ++i) {
            qel_pe_section(head, pe, i, &s);
            inside = s.virtualAddress <= relocRva &&
                     uint64_t(relocRva) + relocSize <= uint64_t(s.virtualAddress) + qel_pe_span(&s);
        }
        if (!inside) sound = -1;
    }
    return sound;
}
