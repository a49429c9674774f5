/*
 * Checks a PE file's bytes against a set of loader rules and reports the broken ones as LoaderRule
 * bits. parse reads the headers, data directories and section table into an Image, refusing any
 * file whose fields do not fit in the bytes. Each rule check then works from that Image and
 * appends a line to `why` when its rule is broken. The resource check walks the tree recursively
 * through at_rva, which maps an RVA to file bytes only when one section's raw data holds them
 * whole. loader_rules_lost runs every check on input and result and keeps only the rules the input
 * kept.
 */
#include "pe_loader_model.h"

#include <cstdio>

#include "pe_format.h"

namespace qel_test {

namespace {

uint32_t rd16(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t rd32(const uint8_t *p) { return rd16(p) | rd16(p + 2) << 16; }

// An alignment of 0 returns v unchanged, which keeps the rule checks from dividing by zero.
uint64_t round_up(uint64_t v, uint64_t a) { return a ? (v + a - 1) / a * a : v; }

struct Section {
    uint32_t virtualSize, virtualAddress, rawSize, rawPointer;
    // When VirtualSize is 0, SizeOfRawData stands in as the section's extent.
    uint64_t span() const { return virtualSize ? virtualSize : rawSize; }
};

struct Image {
    const uint8_t *p = nullptr;
    uint64_t n = 0;
    // The file offset just past the section table, which headers_size compares with SizeOfHeaders.
    uint64_t tableEnd = 0;
    uint32_t sectionAlignment = 0, fileAlignment = 0, sizeOfImage = 0, sizeOfHeaders = 0;
    uint32_t dirs = 0;
    uint32_t dirRva[kQelDirectoryMax] = {}, dirSize[kQelDirectoryMax] = {};
    std::vector<Section> sections;
};

// The same reading as the same-program check's: every field after the bound that covers it.
bool parse(const uint8_t *p, uint64_t n, Image *img)
{
    if (!p || n < kQelDosHeaderSize || rd16(p + kQelDosMagic) != kQelDosMagicValue) return false;
    const uint64_t at = rd32(p + kQelDosPeOffset);
    const uint64_t headsSize = kQelPeSignatureSize + kQelCoffHeaderSize;
    // `at` is 64-bit and compared with n before any subtraction, so a huge e_lfanew cannot wrap
    // the bounds check.
    if (at > n || n - at < headsSize || rd32(p + at) != kQelPeSignatureValue) return false;
    const uint8_t *coff = p + at + kQelPeSignatureSize;
    const uint64_t optSize = rd16(coff + kQelCoffOptionalSize), count = rd16(coff + kQelCoffSectionCount);
    if (at + headsSize + optSize > n || optSize < kQelOptCommonSize) return false;
    const uint8_t *opt = coff + kQelCoffHeaderSize;
    uint64_t dirsAt;
    // The magic picks the form, and the declared optional header must reach that form's
    // directories. Any other magic is refused.
    if (rd16(opt + kQelOptMagic) == kQelOptMagicPe32Plus && optSize >= kQelOptDirectories64) {
        img->dirs = rd32(opt + kQelOptDirectoryCount64);
        dirsAt = kQelOptDirectories64;
    } else if (rd16(opt + kQelOptMagic) == kQelOptMagicPe32 && optSize >= kQelOptDirectories32) {
        img->dirs = rd32(opt + kQelOptDirectoryCount32);
        dirsAt = kQelOptDirectories32;
    } else {
        return false;
    }
    // The directory count must fit both the fixed arrays and the declared optional header.
    if (img->dirs > kQelDirectoryMax || optSize < dirsAt + uint64_t(kQelDirectoryEntrySize) * img->dirs) return false;
    img->tableEnd = at + headsSize + optSize + uint64_t(kQelSectionHeaderSize) * count;
    // Images with no sections are refused here, which lets image_size call sections.back() safely.
    if (count == 0 || img->tableEnd > n) return false;
    img->p = p;
    img->n = n;
    img->sectionAlignment = rd32(opt + kQelOptSectionAlignment);
    img->fileAlignment = rd32(opt + kQelOptFileAlignment);
    img->sizeOfImage = rd32(opt + kQelOptSizeOfImage);
    img->sizeOfHeaders = rd32(opt + kQelOptSizeOfHeaders);
    for (uint32_t d = 0; d < img->dirs; ++d) {
        const uint8_t *entry = opt + dirsAt + uint64_t(kQelDirectoryEntrySize) * d;
        img->dirRva[d] = rd32(entry + kQelDirectoryRva);
        img->dirSize[d] = rd32(entry + kQelDirectorySize);
    }
    // The section table starts at the declared optional header size, not at a fixed size for the
    // form.
    const uint8_t *h = opt + optSize;
    for (uint64_t i = 0; i < count; ++i, h += kQelSectionHeaderSize)
        img->sections.push_back(Section{rd32(h + kQelSectionVirtualSize), rd32(h + kQelSectionVirtualAddress),
                                        rd32(h + kQelSectionRawSize), rd32(h + kQelSectionRawPointer)});
    return true;
}

void say(std::string *why, const std::string &line)
{
    if (why) *why += line + "\n";
}

std::string hex(uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

bool sections_adjacent(const Image &img, std::string *why)
{
    // For example, with SizeOfHeaders 0x400 and alignment 0x1000 the first section must start at
    // 0x1000. If its VirtualSize is 0x30, the next must start at 0x2000. The check stops at the
    // first mismatch.
    uint64_t expected = round_up(img.sizeOfHeaders, img.sectionAlignment);
    for (size_t i = 0; i < img.sections.size(); ++i) {
        const Section &s = img.sections[i];
        if (s.virtualAddress != expected) {
            say(why, "section " + std::to_string(i) + " starts at " + hex(s.virtualAddress) + ", not at " + hex(expected) +
                         (s.virtualAddress > expected ? " (a gap)" : " (an overlap)"));
            return false;
        }
        expected = round_up(uint64_t(s.virtualAddress) + s.span(), img.sectionAlignment);
    }
    return true;
}

bool raw_aligned(const Image &img, std::string *why)
{
    // A zero FileAlignment is reported once, before any modulo could divide by it.
    if (img.fileAlignment == 0) {
        say(why, "FileAlignment is 0");
        return false;
    }
    for (size_t i = 0; i < img.sections.size(); ++i) {
        const Section &s = img.sections[i];
        if (s.rawPointer % img.fileAlignment || s.rawSize % img.fileAlignment) {
            say(why, "section " + std::to_string(i) + " has raw data at " + hex(s.rawPointer) + " of " + hex(s.rawSize) +
                         " bytes, not multiples of " + hex(img.fileAlignment));
            return false;
        }
    }
    return true;
}

bool headers_size(const Image &img, std::string *why)
{
    // The zero test comes before the modulo, so short-circuit evaluation prevents a division by
    // zero.
    if (img.sizeOfHeaders < img.tableEnd || img.fileAlignment == 0 || img.sizeOfHeaders % img.fileAlignment) {
        say(why, "SizeOfHeaders " + hex(img.sizeOfHeaders) + " does not cover the section table (" + hex(img.tableEnd) +
                     ") in whole file alignments");
        return false;
    }
    return true;
}

bool image_size(const Image &img, std::string *why)
{
    const Section &last = img.sections.back();
    const uint64_t end = round_up(uint64_t(last.virtualAddress) + last.span(), img.sectionAlignment);
    if (img.sizeOfImage != end) {
        say(why, "SizeOfImage is " + hex(img.sizeOfImage) + ", the last section ends at " + hex(end));
        return false;
    }
    return true;
}

// The sums are 64-bit, so rva + size cannot wrap. The end is inclusive, so a directory may end
// exactly at a section's end.
bool inside_one_section(const Image &img, uint64_t rva, uint64_t size)
{
    for (const Section &s : img.sections)
        if (s.virtualAddress <= rva && rva + size <= s.virtualAddress + s.span()) return true;
    return false;
}

bool directories_inside(const Image &img, std::string *why)
{
    // The certificate table's address is a file offset rather than an RVA, and the bound import
    // table may sit in the headers, so both are exempt from the section test.
    constexpr uint32_t kCertificates = 4, kBoundImports = 11;
    for (uint32_t d = 0; d < img.dirs; ++d) {
        const uint64_t rva = img.dirRva[d], size = img.dirSize[d];
        // An entry with RVA 0 and size 0 is an absent directory.
        if (d == kCertificates || (rva == 0 && size == 0)) continue;
        if (d == kBoundImports && rva + size <= img.sizeOfHeaders) continue;
        if (!inside_one_section(img, rva, size)) {
            say(why, "data directory " + std::to_string(d) + " (" + hex(rva) + ", " + hex(size) +
                         " bytes) does not lie inside one section");
            return false;
        }
    }
    return true;
}

// The file bytes of `size` bytes at `rva`, when one section's raw data holds them.
const uint8_t *at_rva(const Image &img, uint64_t rva, uint64_t size)
{
    for (const Section &s : img.sections) {
        // Only raw data counts: the zero-filled tail of VirtualSize past SizeOfRawData has no file
        // bytes. The bounds are written as subtractions so that nothing overflows. The first
        // section that holds the range wins.
        if (s.rawSize == 0 || rva < s.virtualAddress || rva - s.virtualAddress > s.rawSize ||
            s.rawSize - (rva - s.virtualAddress) < size)
            continue;
        const uint64_t at = s.rawPointer + (rva - s.virtualAddress);
        if (at <= img.n && img.n - at >= size) return img.p + at;
    }
    return nullptr;
}

// Only ASCII a–z are folded.
uint32_t upper(uint32_t u) { return u >= 'a' && u <= 'z' ? u - 0x20 : u; }

// A string name of the tree, upper-cased where the loader compares without regard to case.
bool name_at(const Image &img, uint64_t base, uint32_t offset, std::vector<uint32_t> *units)
{
    // A name is a 16-bit count followed by that many UTF-16 units. Its offset, like every offset
    // in the tree except data entries, is relative to the tree's base RVA.
    const uint8_t *length = at_rva(img, base + offset, 2);
    if (!length) return false;
    const uint8_t *text = at_rva(img, base + offset + 2, 2ull * rd16(length));
    if (!text) return false;
    units->clear();
    for (uint32_t i = 0; i < rd16(length); ++i) units->push_back(upper(rd16(text + 2 * i)));
    return true;
}

// `budget` is shared across the whole walk and caps it at 65536 tables. The level check caps the
// depth at three, but entries pointing at shared subtables could otherwise multiply the work. A
// table found once the budget is spent is reported with the out-of-range message.
bool table_in_order(const Image &img, uint64_t base, uint32_t offset, int level, uint32_t *budget, std::string *why)
{
    const uint8_t *header = at_rva(img, base + offset, 16);
    if (!header || *budget == 0) {
        say(why, "a resource table at " + hex(offset) + " lies outside the section's data");
        return false;
    }
    --*budget;
    // NumberOfNamedEntries is at 12 and NumberOfIdEntries at 14. Entries start right after the
    // 16-byte header.
    const uint32_t named = rd16(header + 12), ids = rd16(header + 14);
    const uint8_t *entries = at_rva(img, base + offset + 16, 8ull * (named + ids));
    if (!entries) {
        say(why, "the entries of the resource table at " + hex(offset) + " lie outside the section's data");
        return false;
    }
    std::vector<uint32_t> previous, name;
    for (uint32_t i = 0; i < named + ids; ++i) {
        const uint32_t id = rd32(entries + 8 * i), target = rd32(entries + 8 * i + 4);
        const bool isName = (id & 0x80000000u) != 0;
        // Entry i must be a name exactly when i < named, so every name comes before every id.
        if (isName != (i < named)) {
            say(why, "the resource table at " + hex(offset) + " mixes names and ids");
            return false;
        }
        if (isName) {
            if (!name_at(img, base, id & 0x7FFFFFFFu, &name)) {
                say(why, "a resource name lies outside the section's data");
                return false;
            }
            // std::vector's < compares the upper-cased units lexicographically, so a prefix sorts
            // first and equal names fail as not ascending.
            if (i > 0 && !(previous < name)) {
                say(why, "the names of the resource table at " + hex(offset) + " are not in ascending order");
                return false;
            }
            previous = name;
        } else if (i > named && rd32(entries + 8 * (i - 1)) >= id) {
            say(why, "the ids of the resource table at " + hex(offset) + " are not in ascending order");
            return false;
        }
        const bool subdirectory = (target & 0x80000000u) != 0;
        // Levels 0 and 1 must point to subdirectories and level 2 to data entries, so every path
        // is exactly three levels deep.
        if (subdirectory != (level < 2)) {
            say(why, "the resource tree is not three levels deep at " + hex(offset));
            return false;
        }
        if (subdirectory && !table_in_order(img, base, target & 0x7FFFFFFFu, level + 1, budget, why)) return false;
    }
    return true;
}

bool resources_in_order(const Image &img, std::string *why)
{
    constexpr uint32_t kResources = 2;
    // An image without a resource directory, or whose resource RVA is 0, passes.
    if (img.dirs <= kResources || img.dirRva[kResources] == 0) return true;
    uint32_t budget = 1u << 16;
    return table_in_order(img, img.dirRva[kResources], 0, 0, &budget, why);
}

}  // namespace

uint32_t loader_rules_broken(const uint8_t *p, size_t n, std::string *why)
{
    Image img;
    if (!parse(p, n, &img)) {
        say(why, "not a PE image");
        return kRuleAll;
    }
    uint32_t broken = 0;
    if (!sections_adjacent(img, why)) broken |= kRuleSectionsAdjacent;
    if (!raw_aligned(img, why)) broken |= kRuleRawAligned;
    if (!headers_size(img, why)) broken |= kRuleHeadersSize;
    if (!image_size(img, why)) broken |= kRuleImageSize;
    if (!directories_inside(img, why)) broken |= kRuleDirectoriesInSections;
    if (!resources_in_order(img, why)) broken |= kRuleResourceOrder;
    return broken;
}

uint32_t loader_rules_lost(const std::vector<uint8_t> &original, const std::vector<uint8_t> &result, std::string *why)
{
    // The original is checked without `why`, so none of its lines mix into the report.
    const uint32_t kept = kRuleAll & ~loader_rules_broken(original.data(), original.size());
    std::string all;
    const uint32_t lost = loader_rules_broken(result.data(), result.size(), &all) & kept;
    // `all` holds lines for every rule the result breaks, including rules the original already
    // broke, and is appended only when some rule was lost.
    if (why && lost) *why += all;
    return lost;
}

}  // namespace qel_test
