// PE headers as the resource calls need them: where the sections and data directories are, and
// whether an image's own layout is sound enough to be rewritten. Works on bytes in memory (a mapped
// file, or the headers read into a buffer); every field is read through the little-endian readers
// after the bound that covers it.
#ifndef QEL_PE_RESOURCE_PE_H
#define QEL_PE_RESOURCE_PE_H

#include <stdint.h>

#include "pe_format.h"

struct QelPeHeaders {
    uint64_t fileSize;           // length of the whole file, which raw data must lie inside
    uint32_t peOffset;           // e_lfanew
    uint32_t machine;
    uint32_t sectionCount;
    uint32_t optionalSize;       // SizeOfOptionalHeader
    uint32_t symbolPointer;      // COFF PointerToSymbolTable
    uint32_t symbolCount;        // COFF NumberOfSymbols
    int pe32plus;
    uint64_t optionalOffset;     // file offset of the optional header
    uint64_t directoryOffset;    // file offset of data directory 0
    uint32_t directoryCount;     // NumberOfRvaAndSizes (at most 16)
    uint64_t sectionTableOffset; // file offset of section header 0
    uint64_t sectionTableEnd;    // first byte after the section table
    uint32_t entry;
    uint32_t sectionAlignment;
    uint32_t fileAlignment;
    uint32_t sizeOfInitializedData;
    uint32_t sizeOfImage;
    uint32_t sizeOfHeaders;
    uint32_t checksum;
};

struct QelPeSection {
    uint8_t name[kQelSectionNameSize];
    uint32_t virtualSize;
    uint32_t virtualAddress;
    uint32_t rawSize;
    uint32_t rawPointer;
    uint32_t characteristics;
};

// Reads the headers from the `headLength` bytes at `head` (the start of a file of `fileSize` bytes).
// Accepts only what the same-program check's reader accepts, and the section table must lie inside
// `head`. Returns 0, or -1 when the bytes are not a PE image.
int qel_pe_parse_headers(const uint8_t *head, uint64_t headLength, uint64_t fileSize, QelPeHeaders *out);

void qel_pe_section(const uint8_t *head, const QelPeHeaders *pe, uint32_t index, QelPeSection *out);
void qel_pe_directory(const uint8_t *head, const QelPeHeaders *pe, uint32_t index, uint32_t *rva,
                      uint32_t *size);

// Image end (VirtualAddress + the larger of VirtualSize and SizeOfRawData) and span (VirtualSize, or
// SizeOfRawData when that is 0), as unsigned 64-bit values.
uint64_t qel_pe_image_end(const QelPeSection *s);
uint64_t qel_pe_span(const QelPeSection *s);

// The file offset of `size` bytes at `rva`, when they lie whole inside one section's raw data and
// inside the file. Returns 0, or -1.
int qel_pe_rva_to_file(const uint8_t *head, const QelPeHeaders *pe, uint32_t rva, uint32_t size,
                       uint64_t *offset);

// Whether the image's own layout is sound: alignments are powers of two, every section's raw data
// lies inside the file and after the section table, every section ends inside SizeOfImage, sections
// ascend without overlap, and the base relocations lie inside one section. Returns 0, or -1.
int qel_pe_layout_sound(const uint8_t *head, const QelPeHeaders *pe);

#endif  // QEL_PE_RESOURCE_PE_H
