// Builds PE images byte by byte for tests: PE32 and PE32+, chosen sections, data directories, COFF
// symbol pointer and bytes after the last section. Every field is written through little-endian
// writers; nothing is laid over the bytes.
#ifndef QEL_TEST_SUPPORT_PE_BUILDER_H
#define QEL_TEST_SUPPORT_PE_BUILDER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qel_test {

struct PeSection {
    std::string name;            // up to 8 bytes, zero-padded
    uint32_t virtualAddress = 0;
    uint32_t virtualSize = 0;
    uint32_t rawPointer = 0;     // 0: placed by the builder, file-aligned after the previous raw data
    uint32_t rawSize = 0;        // 0 with non-empty bytes: bytes.size() rounded up to fileAlignment
    uint32_t characteristics = 0;
    std::vector<uint8_t> bytes;  // raw data, zero-padded to rawSize
};

struct PeImage {
    bool pe32plus = true;
    uint16_t magic = 0;              // 0: 0x20B for PE32+, 0x10B for PE32
    uint16_t machine = 0x8664;       // 0x14C for PE32 images made by minimal_program(false)
    uint64_t imageBase = 0x140000000;
    uint32_t entry = 0x1000;
    uint32_t sizeOfImage = 0;        // 0: computed (last section's end, section-aligned)
    uint32_t fileAlignment = 0x200;
    uint32_t sectionAlignment = 0x1000;
    uint32_t sizeOfHeaders = 0;      // 0: computed (headers + section table, file-aligned)
    uint16_t sizeOfOptionalHeader = 0; // 0: computed from the form and numberOfRvaAndSizes
    uint32_t numberOfRvaAndSizes = 16;
    uint32_t dirRva[16] = {};
    uint32_t dirSize[16] = {};
    std::vector<PeSection> sections;
    uint32_t symbolPointer = 0;
    uint32_t symbolCount = 0;
    uint32_t checksum = 0;
    uint16_t subsystem = 3;          // console
    uint16_t characteristics = 0x0022;
    uint32_t peOffset = 0x80;        // e_lfanew
    std::vector<uint8_t> overlay;    // bytes after the last section's raw data
    uint32_t fileSize = 0;           // 0: as laid out; otherwise the file is cut or zero-padded to it
};

// Data directory indexes.
enum : unsigned {
    kDirImport = 1,
    kDirResource = 2,
    kDirException = 3,
    kDirSecurity = 4,
    kDirBaseReloc = 5,
    kDirTls = 9,
    kDirIat = 12,
};

// Section flags used by the builders.
enum : uint32_t {
    kSectionCode = 0x60000020,      // code, execute, read
    kSectionRdata = 0x40000040,     // initialised data, read
    kSectionData = 0xC0000040,      // initialised data, read, write
    kSectionReloc = 0x42000040,     // initialised data, discardable, read
};

std::vector<uint8_t> build_pe(const PeImage &image);

// A small plausible program: .text, .rdata, .data, then .rsrc holding a valid one-entry resource
// tree (RT_RCDATA 1, language 0) at its start, then .reloc with one relocation block. The import,
// exception, TLS and import-address directories point into .rdata; directory 2 is the start of
// .rsrc; directory 5 lies inside .reloc. Windows and Wine load it as a data file and update its
// resources.
PeImage minimal_program(bool pe32plus = true);

// A resource tree with one RT_RCDATA entry (id 1, language 0) holding `data`, for a section at
// `sectionRva` (the data entry holds an RVA).
std::vector<uint8_t> one_entry_resource_tree(uint32_t sectionRva, const std::vector<uint8_t> &data);

// Index of the section called `name` in `image`, or -1.
int section_index(const PeImage &image, const std::string &name);

// File offsets of fields in a built image (for tests that change single bytes).
uint32_t coff_offset(const PeImage &image);                  // COFF file header
uint32_t optional_header_offset(const PeImage &image);
uint32_t section_header_offset(const PeImage &image, unsigned index);

uint32_t align_up(uint32_t value, uint32_t alignment);

std::vector<uint8_t> read_file_bytes(const std::string &path);  // empty on failure
bool write_file_bytes(const std::string &path, const std::vector<uint8_t> &bytes);

void put16(std::vector<uint8_t> &bytes, size_t at, uint32_t value);
void put32(std::vector<uint8_t> &bytes, size_t at, uint32_t value);
void put64(std::vector<uint8_t> &bytes, size_t at, uint64_t value);
uint32_t get16(const std::vector<uint8_t> &bytes, size_t at);
uint32_t get32(const std::vector<uint8_t> &bytes, size_t at);

}  // namespace qel_test

#endif  // QEL_TEST_SUPPORT_PE_BUILDER_H
