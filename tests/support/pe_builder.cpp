/*
 * Writes PE32 and PE32+ images from a PeImage description into a byte vector. It also provides
 * little-endian field writers and readers, offset helpers for tests that patch single fields, a
 * ready-made small program, and whole-file reading and writing. build_pe first lays out each
 * section's raw data and the end of the virtual image. It then sizes the output and writes the DOS
 * header, PE signature, COFF header, optional header, data directories and section table, in that
 * order, and finally copies the section bytes and appends the overlay. Fields left 0 are computed
 * from the layout, while nonzero ones are written as given even when they disagree with it.
 */
#include "pe_builder.h"

#include <algorithm>
#include <cstdio>

namespace qel_test {

// Grows the vector with zeros when the field lies past its end, so callers may write at any offset
// without presizing. Only the low 16 bits of value are stored, low byte first.
void put16(std::vector<uint8_t> &bytes, size_t at, uint32_t value)
{
    if (bytes.size() < at + 2) bytes.resize(at + 2);
    bytes[at] = uint8_t(value);
    bytes[at + 1] = uint8_t(value >> 8);
}

// Two put16 calls, low half first, so the same growth applies.
void put32(std::vector<uint8_t> &bytes, size_t at, uint32_t value)
{
    put16(bytes, at, value & 0xFFFF);
    put16(bytes, at + 2, value >> 16);
}

void put64(std::vector<uint8_t> &bytes, size_t at, uint64_t value)
{
    put32(bytes, at, uint32_t(value));
    put32(bytes, at + 4, uint32_t(value >> 32));
}

// Reads through at(), so a read past the end throws std::out_of_range instead of reading outside
// the vector.
uint32_t get16(const std::vector<uint8_t> &bytes, size_t at)
{
    return uint32_t(bytes.at(at)) | uint32_t(bytes.at(at + 1)) << 8;
}

uint32_t get32(const std::vector<uint8_t> &bytes, size_t at)
{
    return get16(bytes, at) | get16(bytes, at + 2) << 16;
}

// Rounds up to a multiple of alignment in 64 bits and clamps to 0xFFFFFFFF. For example,
// align_up(0x1F8, 0x200) is 0x200, and align_up(0xFFFFFF01, 0x1000) clamps to 0xFFFFFFFF. An
// alignment of 0 leaves the value unchanged.
uint32_t align_up(uint32_t value, uint32_t alignment)
{
    if (alignment == 0) return value;
    uint64_t v = (uint64_t(value) + alignment - 1) / alignment * alignment;
    return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(v);
}

// Unless overridden, the size is the fixed part (112 bytes for PE32+, 96 for PE32) plus 8 bytes
// per data directory: 240 or 224 with 16 directories.
static uint16_t optional_header_size(const PeImage &image)
{
    if (image.sizeOfOptionalHeader) return image.sizeOfOptionalHeader;
    return uint16_t((image.pe32plus ? 112 : 96) + 8 * image.numberOfRvaAndSizes);
}

uint32_t coff_offset(const PeImage &image) { return image.peOffset + 4; }

uint32_t optional_header_offset(const PeImage &image) { return image.peOffset + 24; }

// Section headers are 40 bytes each and start at the declared optional header size, so an
// overridden sizeOfOptionalHeader moves the table. An index equal to the section count gives the
// end of the table.
uint32_t section_header_offset(const PeImage &image, unsigned index)
{
    return optional_header_offset(image) + optional_header_size(image) + 40 * index;
}

// An explicit rawSize wins even when it is smaller than bytes. Otherwise the bytes are rounded up,
// so a section with no bytes gets no raw data.
static uint32_t raw_size_of(const PeImage &image, const PeSection &s)
{
    if (s.rawSize) return s.rawSize;
    return align_up(uint32_t(s.bytes.size()), image.fileAlignment);
}

// `raw` is indexed in parallel with image.sections. build_pe passes 0x20, 0x40 and 0x80 to fill
// SizeOfCode, SizeOfInitializedData and SizeOfUninitializedData.
static uint32_t sum_raw(const PeImage &image, const std::vector<uint32_t> &raw, uint32_t flag)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < image.sections.size(); ++i)
        if (image.sections[i].characteristics & flag) sum += raw[i];
    return sum;
}

// Returns the first section, in table order, that has `flag` and lacks `without`, or 0 when none
// does. It serves BaseOfCode and, with code sections excluded, BaseOfData.
static uint32_t first_va(const PeImage &image, uint32_t flag, uint32_t without)
{
    for (const PeSection &s : image.sections)
        if ((s.characteristics & flag) && !(s.characteristics & without)) return s.virtualAddress;
    return 0;
}

std::vector<uint8_t> build_pe(const PeImage &image)
{
    const uint16_t optSize = optional_header_size(image);
    const uint32_t sectionCount = uint32_t(image.sections.size());
    const uint32_t headersEnd = section_header_offset(image, sectionCount);
    // For the default PE32+ image with five sections at peOffset 0x80: the optional header starts
    // at 0x98, the table at 0x188, the table ends at 0x250, and SizeOfHeaders becomes 0x400.
    const uint32_t sizeOfHeaders =
        image.sizeOfHeaders ? image.sizeOfHeaders : align_up(headersEnd, image.fileAlignment);

    // Lay out the raw data first: the file is as long as the furthest raw end.
    std::vector<uint32_t> rawPtr(sectionCount), rawLen(sectionCount);
    // Starting at the larger value keeps data from being placed over the section table when
    // sizeOfHeaders is overridden with a value smaller than the headers.
    uint32_t cursor = std::max(sizeOfHeaders, headersEnd);
    // Starts at the headers rounded to section alignment, so an image with no sections still gets
    // a nonzero SizeOfImage.
    uint32_t imageEnd = align_up(sizeOfHeaders, image.sectionAlignment);
    for (uint32_t i = 0; i < sectionCount; ++i) {
        const PeSection &s = image.sections[i];
        rawLen[i] = raw_size_of(image, s);
        // An explicit rawPointer is used as given. A section with no raw data gets pointer 0 and
        // does not move the cursor.
        rawPtr[i] = s.rawPointer ? s.rawPointer : (rawLen[i] ? align_up(cursor, image.fileAlignment) : 0);
        // The cursor never moves backwards, so a section explicitly placed early does not pull
        // later automatic placements over data already laid out.
        if (rawLen[i]) cursor = std::max<uint32_t>(cursor, align_up(rawPtr[i] + rawLen[i], image.fileAlignment));
        // The virtual extent takes the larger of virtualSize and the raw length. It is computed in
        // 64 bits and clamped before aligning, so a section near 4 GiB cannot wrap imageEnd.
        uint64_t end = uint64_t(s.virtualAddress) + std::max(s.virtualSize, rawLen[i]);
        imageEnd = std::max<uint32_t>(imageEnd, align_up(uint32_t(std::min<uint64_t>(end, 0xFFFFFFFFu)),
                                                          image.sectionAlignment));
    }
    const uint32_t sizeOfImage = image.sizeOfImage ? image.sizeOfImage : imageEnd;

    std::vector<uint8_t> out(std::max(cursor, sizeOfHeaders), 0);

    // DOS header: only the signature and e_lfanew matter to a loader; the rest is what linkers write.
    out[0] = 'M';
    out[1] = 'Z';
    put16(out, 2, 0x90);   // bytes on last page
    put16(out, 4, 3);      // pages
    put16(out, 8, 4);      // header paragraphs
    put16(out, 12, 0xFFFF);
    put16(out, 16, 0xB8);
    put16(out, 24, 0x40);  // relocation table offset
    put32(out, 60, image.peOffset);
    // The stub goes at offset 64, right after the DOS header, and is written only when the PE
    // header leaves at least 16 bytes of room there.
    if (image.peOffset >= 64 + 16) {
        // A DOS stub that prints nothing and exits: int 21h, ah=4Ch.
        const uint8_t stub[] = {0xB8, 0x01, 0x4C, 0xCD, 0x21};
        std::copy(std::begin(stub), std::end(stub), out.begin() + 64);
    }

    const uint32_t pe = image.peOffset;
    // The signature and section names are stored by direct indexing, which does not grow the
    // vector, so the output must already reach headersEnd even when sizeOfHeaders is overridden
    // smaller.
    out.resize(std::max<size_t>(out.size(), size_t(headersEnd)));
    out[pe] = 'P';
    out[pe + 1] = 'E';
    out[pe + 2] = 0;
    out[pe + 3] = 0;

    const uint32_t coff = pe + 4;
    put16(out, coff + 0, image.machine);
    // The count is truncated to 16 bits by put16.
    put16(out, coff + 2, sectionCount);
    put32(out, coff + 4, 0);  // TimeDateStamp
    put32(out, coff + 8, image.symbolPointer);
    put32(out, coff + 12, image.symbolCount);
    put16(out, coff + 16, optSize);
    put16(out, coff + 18, image.characteristics);

    const uint32_t opt = coff + 20;
    // An overridden magic can disagree with pe32plus. The rest of the layout still follows
    // pe32plus.
    const uint16_t magic = image.magic ? image.magic : (image.pe32plus ? 0x20B : 0x10B);
    put16(out, opt + 0, magic);
    out[opt + 2] = 14;  // linker version
    put32(out, opt + 4, sum_raw(image, rawLen, 0x20));
    put32(out, opt + 8, sum_raw(image, rawLen, 0x40));
    put32(out, opt + 12, sum_raw(image, rawLen, 0x80));
    put32(out, opt + 16, image.entry);
    put32(out, opt + 20, first_va(image, 0x20, 0));
    uint32_t dirsAt;
    if (image.pe32plus) {
        // PE32+ has no BaseOfData field, and its 8-byte ImageBase takes that place.
        put64(out, opt + 24, image.imageBase);
    } else {
        put32(out, opt + 24, first_va(image, 0x40, 0x20));  // BaseOfData
        put32(out, opt + 28, uint32_t(image.imageBase));
    }
    put32(out, opt + 32, image.sectionAlignment);
    put32(out, opt + 36, image.fileAlignment);
    put16(out, opt + 40, 6);  // operating system version
    put16(out, opt + 48, 6);  // subsystem version
    put32(out, opt + 56, sizeOfImage);
    put32(out, opt + 60, sizeOfHeaders);
    put32(out, opt + 64, image.checksum);
    put16(out, opt + 68, image.subsystem);
    put16(out, opt + 70, 0);  // DllCharacteristics
    if (image.pe32plus) {
        // The stack and heap reserve and commit sizes are 8-byte fields in PE32+ and 4-byte fields
        // in PE32, which is why the directory count and dirsAt differ between the two forms.
        put64(out, opt + 72, 0x100000);
        put64(out, opt + 80, 0x1000);
        put64(out, opt + 88, 0x100000);
        put64(out, opt + 96, 0x1000);
        put32(out, opt + 108, image.numberOfRvaAndSizes);
        dirsAt = opt + 112;
    } else {
        put32(out, opt + 72, 0x100000);
        put32(out, opt + 76, 0x1000);
        put32(out, opt + 80, 0x100000);
        put32(out, opt + 84, 0x1000);
        put32(out, opt + 92, image.numberOfRvaAndSizes);
        dirsAt = opt + 96;
    }
    // Counts the whole 8-byte entries that fit in the declared optional header. For example, a
    // PE32+ header of 144 bytes leaves room for (144-112)/8 = 4 entries, so shrinking it drops
    // later directories instead of writing into the section table.
    const uint32_t dirRoom = opt + optSize > dirsAt ? (opt + optSize - dirsAt) / 8 : 0;
    for (uint32_t d = 0; d < 16 && d < image.numberOfRvaAndSizes && d < dirRoom; ++d) {
        put32(out, dirsAt + 8 * d, image.dirRva[d]);
        put32(out, dirsAt + 8 * d + 4, image.dirSize[d]);
    }

    for (uint32_t i = 0; i < sectionCount; ++i) {
        const PeSection &s = image.sections[i];
        const uint32_t h = section_header_offset(image, i);
        // Names are truncated to 8 bytes and zero-padded, so an 8-byte name has no terminator.
        for (size_t c = 0; c < 8; ++c) out[h + c] = c < s.name.size() ? uint8_t(s.name[c]) : 0;
        put32(out, h + 8, s.virtualSize);
        put32(out, h + 12, s.virtualAddress);
        // The raw size and pointer come from the layout above, not straight from the PeSection
        // fields.
        put32(out, h + 16, rawLen[i]);
        put32(out, h + 20, rawPtr[i]);
        put32(out, h + 36, s.characteristics);
    }

    for (uint32_t i = 0; i < sectionCount; ++i) {
        const PeSection &s = image.sections[i];
        if (!rawLen[i]) continue;
        // Keeps the copy inside the vector whatever the 32-bit layout arithmetic produced.
        if (out.size() < size_t(rawPtr[i]) + rawLen[i]) out.resize(size_t(rawPtr[i]) + rawLen[i]);
        // At most rawLen bytes are copied. Any padding stays zero, and bytes beyond an explicit
        // rawSize are dropped.
        std::copy(s.bytes.begin(), s.bytes.begin() + std::min<size_t>(s.bytes.size(), rawLen[i]),
                  out.begin() + rawPtr[i]);
    }

    out.insert(out.end(), image.overlay.begin(), image.overlay.end());
    // Applied last, after the overlay, so a small fileSize can cut into section data as well as
    // the overlay.
    if (image.fileSize) out.resize(image.fileSize);
    return out;
}

// The layout has three 24-byte tables (a 16-byte header plus one 8-byte entry) at 0, 24 and 48, a
// 16-byte data entry at 72, and the data at 88. High-bit targets mark subdirectories. The result
// is zero-padded to a multiple of 8.
std::vector<uint8_t> one_entry_resource_tree(uint32_t sectionRva, const std::vector<uint8_t> &data)
{
    // Three directory levels (type, name, language), each one table of one entry, then the data
    // entry, whose OffsetToData is an RVA, unlike every other offset of the tree.
    std::vector<uint8_t> t(88, 0);
    // Offset 14 is NumberOfIdEntries. NumberOfNamedEntries at 12 stays 0, so each table lists one
    // id entry.
    put16(t, 14, 1);                        // root: one id entry
    put32(t, 16, 10);                       // RT_RCDATA
    put32(t, 20, 0x80000000u | 24);         // subdirectory
    put16(t, 24 + 14, 1);
    put32(t, 24 + 16, 1);                   // name: id 1
    put32(t, 24 + 20, 0x80000000u | 48);
    put16(t, 48 + 14, 1);
    put32(t, 48 + 16, 0);                   // language neutral
    put32(t, 48 + 20, 72);                  // data entry
    // The data follows the data entry at tree offset 88, so the RVA is right only when the tree
    // sits at the very start of the section at sectionRva.
    put32(t, 72, sectionRva + 88);
    put32(t, 76, uint32_t(data.size()));
    t.insert(t.end(), data.begin(), data.end());
    while (t.size() % 8) t.push_back(0);
    return t;
}

PeImage minimal_program(bool pe32plus)
{
    PeImage img;
    img.pe32plus = pe32plus;
    img.machine = pe32plus ? 0x8664 : 0x14C;
    img.imageBase = pe32plus ? 0x140000000ull : 0x400000ull;
    // 0x0022 marks an executable that is large-address aware; 0x0102 marks an executable for a
    // 32-bit machine.
    img.characteristics = pe32plus ? 0x0022 : 0x0102;
    img.entry = 0x1000;

    // Sections sit at consecutive 0x1000 RVAs, so with the default section alignment each one
    // starts where the previous one ends.
    PeSection text{".text", 0x1000, 0, 0, 0, kSectionCode, {}};
    // xor eax, eax; ret; then int3 padding: the same bytes mean the same on x86 and x86-64.
    text.bytes = {0x31, 0xC0, 0xC3};
    text.bytes.resize(0x30, 0xCC);
    text.virtualSize = uint32_t(text.bytes.size());

    // .rdata: import descriptors (all zero: an empty table), IAT, exception entries, TLS directory,
    // then a text so that the section's bytes are not all zero.
    PeSection rdata{".rdata", 0x2000, 0, 0, 0, kSectionRdata, {}};
    rdata.bytes.assign(0xC0, 0);
    // One RUNTIME_FUNCTION for the code in .text and its UNWIND_INFO (version 1, no codes).
    put32(rdata.bytes, 0x40, 0x1000);
    put32(rdata.bytes, 0x44, 0x1003);
    put32(rdata.bytes, 0x48, 0x2080);
    rdata.bytes[0x80] = 1;
    // The note is copied together with its terminator at 0x90 and ends well inside the 0xC0 bytes.
    const char note[] = "qel_icon_stamp test program";
    std::copy(note, note + sizeof note, rdata.bytes.begin() + 0x90);
    rdata.virtualSize = uint32_t(rdata.bytes.size());
    // The import size covers two 20-byte descriptors. The TLS size matches the directory's size in
    // each form, and every range lies within .rdata's 0xC0 bytes.
    img.dirRva[kDirImport] = 0x2000;
    img.dirSize[kDirImport] = 0x28;
    img.dirRva[kDirIat] = 0x2030;
    img.dirSize[kDirIat] = 0x10;
    img.dirRva[kDirException] = 0x2040;
    img.dirSize[kDirException] = 0x0C;
    img.dirRva[kDirTls] = 0x2050;
    img.dirSize[kDirTls] = pe32plus ? 0x28 : 0x18;

    PeSection data{".data", 0x3000, 0, 0, 0, kSectionData, {}};
    for (int i = 0; i < 0x20; ++i) data.bytes.push_back(uint8_t(0x40 + i));
    data.virtualSize = 0x80;  // larger than its bytes: the rest is zero-filled memory

    PeSection rsrc{".rsrc", 0x4000, 0, 0, 0, kSectionRdata, {}};
    // The tree is built for RVA 0x4000 to match the section's own address, which the data entry's
    // RVA depends on.
    rsrc.bytes = one_entry_resource_tree(0x4000, {'s', 'a', 'm', 'p', 'l', 'e', 0, 0});
    rsrc.virtualSize = uint32_t(rsrc.bytes.size());
    img.dirRva[kDirResource] = 0x4000;
    img.dirSize[kDirResource] = rsrc.virtualSize;

    // One base relocation block for the page of .text with two padding (type 0) entries.
    PeSection reloc{".reloc", 0x5000, 0, 0, 0, kSectionReloc, {}};
    // Page RVA 0x1000 and block size 12: the 8-byte block header plus two 2-byte entries left
    // zero.
    reloc.bytes.assign(12, 0);
    put32(reloc.bytes, 0, 0x1000);
    put32(reloc.bytes, 4, 12);
    reloc.virtualSize = 12;
    img.dirRva[kDirBaseReloc] = 0x5000;
    img.dirSize[kDirBaseReloc] = 12;

    img.sections = {text, rdata, data, rsrc, reloc};
    return img;
}

// Exact, case-sensitive comparison. The first match wins.
int section_index(const PeImage &image, const std::string &name)
{
    for (size_t i = 0; i < image.sections.size(); ++i)
        if (image.sections[i].name == name) return int(i);
    return -1;
}

// A missing file and an empty file both yield an empty vector. A read error also discards whatever
// was already read.
std::vector<uint8_t> read_file_bytes(const std::string &path)
{
    std::vector<uint8_t> bytes;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return bytes;
    uint8_t buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + got);
    if (std::ferror(f)) bytes.clear();
    std::fclose(f);
    return bytes;
}

bool write_file_bytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // An empty vector may hold no buffer at all, and fwrite must not be handed a null one.
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The file is closed even after a failed write. Buffered write errors can surface only at
    // fclose, so its result counts too.
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

}  // namespace qel_test
