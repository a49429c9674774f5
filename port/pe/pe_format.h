// The PE format as every reader and writer of this project spells it: the little-endian readers and
// writers, the offsets of the header fields we read or change, the data directories' indexes and
// the checksum's sum. The engine, the library shared with the game and the tool include it; the
// library builds with the game's language standard, so this header is C++98 (no constexpr, no
// nullptr) and holds no code that allocates or fails. Not installed.
//
// Offsets are from the start of the structure they name: the DOS header at the file's start, the
// COFF file header after the 4-byte "PE\0\0" signature, the optional header after the COFF header,
// each 8-byte data directory entry, each 40-byte section header. Bounds are the caller's: a field is
// read only after the bound that covers it, as an unsigned 64-bit sum.
#ifndef QEL_PE_FORMAT_H
#define QEL_PE_FORMAT_H

#include <stdint.h>

// ---- little-endian readers and writers, at any alignment ------------------------------------------
static inline uint32_t qel_rd16(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
static inline uint32_t qel_rd32(const uint8_t *p) { return qel_rd16(p) | qel_rd16(p + 2) << 16; }
static inline uint64_t qel_rd64(const uint8_t *p) { return uint64_t(qel_rd32(p)) | uint64_t(qel_rd32(p + 4)) << 32; }
static inline void qel_wr16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v & 0xFFu);
    p[1] = uint8_t((v >> 8) & 0xFFu);
}
static inline void qel_wr32(uint8_t *p, uint32_t v)
{
    qel_wr16(p, v & 0xFFFFu);
    qel_wr16(p + 2, v >> 16);
}

static inline uint64_t qel_align_up(uint64_t value, uint64_t alignment)
{
    return alignment ? (value + alignment - 1) / alignment * alignment : value;
}

enum {
    // DOS header
    kQelDosHeaderSize = 64,
    kQelDosMagic = 0,               // where the DOS header's magic lies
    kQelDosPeOffset = 60,           // e_lfanew: where the PE signature lies
    kQelPeSignatureSize = 4,

    // COFF file header, after the signature
    kQelCoffHeaderSize = 20,
    kQelCoffMachine = 0,
    kQelCoffSectionCount = 2,
    kQelCoffTimeDateStamp = 4,
    kQelCoffSymbolPointer = 8,      // PointerToSymbolTable
    kQelCoffSymbolCount = 12,       // NumberOfSymbols
    kQelCoffOptionalSize = 16,      // SizeOfOptionalHeader
    kQelCoffCharacteristics = 18,
    kQelCoffSymbolSize = 18,        // one symbol table record

    // optional header, after the COFF header; PE32 and PE32+ agree up to SizeOfStackReserve
    kQelOptMagic = 0,
    kQelOptCommonSize = 24,         // the standard fields both share, up to BaseOfData / ImageBase
    kQelOptMagicPe32 = 0x10B,
    kQelOptMagicPe32Plus = 0x20B,
    kQelOptSizeOfCode = 4,
    kQelOptSizeOfInitializedData = 8,
    kQelOptEntry = 16,              // AddressOfEntryPoint
    kQelOptImageBase32 = 28,        // PE32: 4 bytes
    kQelOptImageBase64 = 24,        // PE32+: 8 bytes
    kQelOptSectionAlignment = 32,
    kQelOptFileAlignment = 36,
    kQelOptSizeOfImage = 56,
    kQelOptSizeOfHeaders = 60,
    kQelOptChecksum = 64,
    kQelOptSubsystem = 68,
    kQelOptDllCharacteristics = 70,
    kQelOptDirectoryCount32 = 92,   // NumberOfRvaAndSizes, PE32
    kQelOptDirectories32 = 96,      // data directory 0, PE32
    kQelOptDirectoryCount64 = 108,  // NumberOfRvaAndSizes, PE32+
    kQelOptDirectories64 = 112,     // data directory 0, PE32+

    // data directories: an RVA and a size each
    kQelDirectoryEntrySize = 8,
    kQelDirectoryRva = 0,
    kQelDirectorySize = 4,
    kQelDirectoryMax = 16,
    kQelDirExport = 0,
    kQelDirImport = 1,
    kQelDirResource = 2,
    kQelDirException = 3,
    kQelDirSecurity = 4,            // the certificate table: a file offset, not an RVA
    kQelDirBaseReloc = 5,
    kQelDirDebug = 6,

    // section headers
    kQelSectionHeaderSize = 40,
    kQelSectionName = 0,            // 8 bytes
    kQelSectionVirtualSize = 8,
    kQelSectionVirtualAddress = 12,
    kQelSectionRawSize = 16,        // SizeOfRawData
    kQelSectionRawPointer = 20,     // PointerToRawData
    kQelSectionRelocationPointer = 24,
    kQelSectionCharacteristics = 36,
    kQelSectionNameSize = 8,

    // debug directory entries (IMAGE_DEBUG_DIRECTORY)
    kQelDebugEntrySize = 28,
    kQelDebugDataSize = 16,         // SizeOfData
    kQelDebugDataRva = 20,          // AddressOfRawData: 0 when the data is not mapped
    kQelDebugDataPointer = 24,      // PointerToRawData: a file offset

    // the resource directory: a table header, then its entries (names first), 8 bytes each
    kQelRsrcTableSize = 16,
    kQelRsrcTableNamedCount = 12,   // NumberOfNamedEntries
    kQelRsrcTableIdCount = 14,      // NumberOfIdEntries
    kQelRsrcEntrySize = 8,
    kQelRsrcEntryName = 0,          // an id, or kQelRsrcStringName and an offset into the directory
    kQelRsrcEntryTarget = 4,        // kQelRsrcSubdirectory and a table's offset, or a data entry's
    kQelRsrcDataEntrySize = 16,
    kQelRsrcDataRva = 0,
    kQelRsrcDataSize = 4,
    kQelRsrcDataCodePage = 8,
    kQelRsrcStringLength = 0,       // a string name: its count of UTF-16 units...
    kQelRsrcStringUnits = 2         // ...then the units
};

// Resource directory entries: the top bit of the name says "string", of the target "table".
static const uint32_t kQelRsrcStringName = 0x80000000u;
static const uint32_t kQelRsrcSubdirectory = 0x80000000u;
static const uint32_t kQelRsrcOffsetMask = 0x7FFFFFFFu;

// Section characteristics (unsigned: the top bit is used).
static const uint32_t kQelScnCode = 0x00000020u;
static const uint32_t kQelScnInitializedData = 0x00000040u;
static const uint32_t kQelScnDiscardable = 0x02000000u;
static const uint32_t kQelScnExecute = 0x20000000u;
static const uint32_t kQelScnRead = 0x40000000u;

// The DOS header's magic, "MZ", and the PE signature, "PE\0\0", as the little-endian readers read them.
static const uint32_t kQelDosMagicValue = 0x5A4Du;
static const uint32_t kQelPeSignatureValue = 0x00004550u;

// 1 when the `held` bytes at `dos`, the file's first, are a DOS header: as many as it takes, "MZ".
static inline int qel_pe_is_dos_header(const uint8_t *dos, uint64_t held)
{
    return dos && held >= kQelDosHeaderSize && qel_rd16(dos + kQelDosMagic) == kQelDosMagicValue;
}

// 1 when the 4 bytes at `signature` are the PE signature.
static inline int qel_pe_is_signature(const uint8_t *signature)
{
    return qel_rd32(signature) == kQelPeSignatureValue;
}

// Where the optional header starts, for a PE signature at `peOffset`.
static inline uint64_t qel_pe_optional_at(uint64_t peOffset)
{
    return peOffset + kQelPeSignatureSize + kQelCoffHeaderSize;
}

// ---- the checksum -----------------------------------------------------------------------------
// The PE checksum is the file's little-endian 16-bit words summed with end-around carry (the
// CheckSum field counted as zero), plus the file's length. Since 2^16 is 1 modulo 0xFFFF, a 64-bit
// word is congruent to the sum of its four 16-bit words, and a 64-bit sum with its carries added
// back in is congruent to the 16-bit one (0xFFFF divides 2^64 - 1); neither is 0 unless every word
// was, so the fold gives exactly what a 16-bit loop gives, at the speed of memory.
//
// qel_pe_sum_add adds `n` bytes that start at an even offset of the file (an odd last byte is the
// low half of a word) to `sum`; qel_pe_sum_fold folds a sum to 16 bits.
static inline uint64_t qel_pe_sum_add(uint64_t sum, const uint8_t *p, uint64_t n)
{
    uint64_t i = 0;
    for (; n - i >= 8; i += 8) {
        const uint64_t w = qel_rd64(p + i);
        sum += w;
        sum += sum < w;
    }
    uint64_t w = 0;
    for (uint64_t k = 0; i + k < n; ++k) w |= uint64_t(p[i + k]) << (8 * k);
    sum += w;
    sum += sum < w;
    return sum;
}

static inline uint32_t qel_pe_sum_fold(uint64_t sum)
{
    sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
    while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
    return uint32_t(sum);
}

// COFF characteristics: an image that can run, and a DLL.
enum { kQelFileExecutableImage = 0x0002, kQelFileDll = 0x2000 };

// The data directories the same-program check keeps in place besides those above.
enum { kQelDirTls = 9, kQelDirImportAddressTable = 12 };

// ---- what every reader of ours takes as a PE's headers -----------------------------------------
// The pieces of the one rule, in the order a reader meets the fields: at least one section, and
// the section table inside the file; an optional header of PE32 or PE32+ that holds as many data
// directories as it says, and no more than 16. A reader calls each as soon as it holds the fields
// it needs, so that a read that fails is reported where it fails.

// Where the data directories start in an optional header of `magic`; 0 for a magic that is
// neither PE32 nor PE32+.
static inline uint64_t qel_pe_directories_at(uint32_t magic)
{
    return magic == kQelOptMagicPe32Plus ? uint64_t(kQelOptDirectories64)
           : magic == kQelOptMagicPe32   ? uint64_t(kQelOptDirectories32)
                                         : 0;
}

// Where NumberOfRvaAndSizes lies in an optional header of `magic` (PE32 or PE32+).
static inline uint64_t qel_pe_directory_count_at(uint32_t magic)
{
    return magic == kQelOptMagicPe32Plus ? uint64_t(kQelOptDirectoryCount64) : uint64_t(kQelOptDirectoryCount32);
}

// 1 when the file of `fileSize` bytes holds the section table of `sections` entries after an
// optional header of `optionalSize` bytes, for a PE signature at `peOffset`.
static inline int qel_pe_section_table_fits(uint64_t fileSize, uint64_t peOffset, uint64_t optionalSize,
                                            uint64_t sections)
{
    return sections != 0 &&
           qel_pe_optional_at(peOffset) + optionalSize + uint64_t(kQelSectionHeaderSize) * sections <= fileSize;
}

// 1 when an optional header of `magic` and `optionalSize` bytes holds its `directoryCount` data
// directories whole.
static inline int qel_pe_directories_fit(uint32_t magic, uint64_t optionalSize, uint64_t directoryCount)
{
    const uint64_t at = qel_pe_directories_at(magic);
    return at != 0 && directoryCount <= kQelDirectoryMax &&
           optionalSize >= at + uint64_t(kQelDirectoryEntrySize) * directoryCount;
}

// ---- finding a PE's headers ---------------------------------------------------------------------
// The one rule, over the bytes a reader holds: the DOS header ("MZ") at the file's start, the PE
// signature where it points, inside the file with its COFF header; an optional header of at least
// its standard fields and a section table of at least one section, inside the file; then the pieces
// above. A reader calls it with what it holds and reads what it is asked for, until it is told
// "found" or "not a PE"; each reader keeps its own answers for both, and for a read that fails.
enum { kQelPeFound = 0, kQelPeNotPe = -1, kQelPeNeedMore = 1 };

// What the rule found: file offsets and counts, each bounded by the file's size. With
// kQelPeNeedMore, the bytes it asks for next: `needSize` bytes at `needAt`, the file's start for
// the DOS header and the PE signature for the rest.
typedef struct QelPeHeadersFound {
    uint64_t peOffset;
    uint64_t optionalOffset;
    uint64_t optionalSize;
    uint64_t sectionCount;
    uint64_t sectionTableOffset;
    uint64_t sectionTableEnd;
    uint32_t magic;               // PE32 or PE32+
    uint64_t directoryOffset;     // data directory 0
    uint64_t directoryCount;
    uint64_t needAt;
    uint64_t needSize;
} QelPeHeadersFound;

// `dos` holds `dosHeld` bytes from the file's start; `nt` (may be null) holds `ntHeld` bytes from
// the PE signature on, once the rule has asked for them. Reads nothing outside what is held.
static inline int qel_pe_find_headers(uint64_t fileSize, const uint8_t *dos, uint64_t dosHeld, const uint8_t *nt,
                                      uint64_t ntHeld, QelPeHeadersFound *out)
{
    QelPeHeadersFound none = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    *out = none;
    if (fileSize < kQelDosHeaderSize) return kQelPeNotPe;
    if (!dos || dosHeld < kQelDosHeaderSize) {
        out->needSize = kQelDosHeaderSize;
        return kQelPeNeedMore;
    }
    if (!qel_pe_is_dos_header(dos, dosHeld)) return kQelPeNotPe;
    const uint64_t at = qel_rd32(dos + kQelDosPeOffset);
    const uint64_t fileHeader = uint64_t(kQelPeSignatureSize) + kQelCoffHeaderSize;
    if (at > fileSize || fileSize - at < fileHeader) return kQelPeNotPe;
    out->peOffset = at;
    out->needAt = at;
    if (!nt || ntHeld < fileHeader) {
        out->needSize = fileHeader;
        return kQelPeNeedMore;
    }
    if (!qel_pe_is_signature(nt)) return kQelPeNotPe;
    const uint8_t *coff = nt + kQelPeSignatureSize;
    const uint64_t optionalSize = qel_rd16(coff + kQelCoffOptionalSize);
    const uint64_t sections = qel_rd16(coff + kQelCoffSectionCount);
    if (optionalSize < kQelOptCommonSize || !qel_pe_section_table_fits(fileSize, at, optionalSize, sections))
        return kQelPeNotPe;
    out->optionalOffset = qel_pe_optional_at(at);
    out->optionalSize = optionalSize;
    out->sectionCount = sections;
    out->sectionTableOffset = out->optionalOffset + optionalSize;
    out->sectionTableEnd = out->sectionTableOffset + uint64_t(kQelSectionHeaderSize) * sections;
    // As far as NumberOfRvaAndSizes of either kind, or the optional header's end before it.
    const uint64_t wanted = optionalSize < uint64_t(kQelOptDirectories64) ? optionalSize : uint64_t(kQelOptDirectories64);
    if (ntHeld - fileHeader < wanted) {
        out->needSize = fileHeader + wanted;
        return kQelPeNeedMore;
    }
    const uint8_t *opt = coff + kQelCoffHeaderSize;
    const uint32_t magic = qel_rd16(opt + kQelOptMagic);
    const uint64_t directories = qel_pe_directories_at(magic);
    if (directories == 0 || optionalSize < directories) return kQelPeNotPe;
    const uint64_t count = qel_rd32(opt + qel_pe_directory_count_at(magic));
    if (!qel_pe_directories_fit(magic, optionalSize, count)) return kQelPeNotPe;
    out->magic = magic;
    out->directoryOffset = out->optionalOffset + directories;
    out->directoryCount = count;
    out->needAt = 0;
    out->needSize = 0;
    return kQelPeFound;
}

// The rule over bytes held from the file's start: kQelPeNeedMore when `held` bytes are too few.
static inline int qel_pe_find_headers_in(const uint8_t *head, uint64_t held, uint64_t fileSize,
                                         QelPeHeadersFound *out)
{
    int found = qel_pe_find_headers(fileSize, head, held, 0, 0, out);
    while (found == kQelPeNeedMore && out->needAt <= held &&
           held - out->needAt >= out->needSize)
        found = qel_pe_find_headers(fileSize, head, held, head + out->needAt, held - out->needAt, out);
    return found;
}

#endif
