/*
 * Supports the resource update tests by building the resources the tool writes and running an
 * update through either the engine (with QEL_RESOURCE_ENGINE) or the Win32 update calls. It reads
 * each resource back through the loader and parses the resulting PE bytes on its own. pe_facts
 * reads the COFF header, optional header and section table once, and image_end,
 * initialized_data_sum, expect_sections_before_resources_kept and walk_tree all build on it. Every
 * temporary file lives in one per-process folder, which is created on the first temp_file call.
 */
#include "resource_test_support.h"

#include "pe_format.h"
#ifdef QEL_RESOURCE_ENGINE
#include "pe_update.h"
#endif

#include <gtest/gtest.h>

using qel_test::get16;
using qel_test::get32;

namespace qel_rsrc_test {

std::string describe(const Resource &r)
{
    // Ids print in decimal, and string names print quoted after each wchar_t is narrowed to a
    // char, giving for example: resource 10/"QEL_ICON_STAMP"/0.
    auto name = [](const Name &n) {
        if (n.isId) return std::to_string(n.id);
        std::string s;
        for (wchar_t c : n.text) s += char(c);
        return "\"" + s + "\"";
    };
    return "resource " + name(r.type) + "/" + name(r.name) + "/" + std::to_string(r.language);
}

std::vector<Resource> tool_resources(int icons, const std::string &stamp)
{
    std::vector<Resource> out;
    // Group icon header: reserved 0, type 1, then the image count held in a single byte.
    Bytes group = {0, 0, 1, 0, uint8_t(icons), 0};
    for (int i = 1; i <= icons; ++i) {
        // Each image has its own size and fill, so a mixed-up id shows: i=1 gives 341 bytes and
        // i=7 gives 2147.
        Bytes image(size_t(300 * i + 40 + i));
        for (size_t b = 0; b < image.size(); ++b) image[b] = uint8_t(i * 31 + b);
        out.push_back(Resource{RT_ICON_ID, Name(i), 0, image});
        // Group entry of 14 bytes: width and height 16*i, planes 1, 32 bits per pixel, the byte
        // count (only its low 16 bits set), then the 16-bit id i that matches RT_ICON Name(i).
        const uint8_t entry[14] = {uint8_t(16 * i), uint8_t(16 * i), 0, 0, 1, 0, 32, 0,
                                   uint8_t(image.size()), uint8_t(image.size() >> 8), 0, 0, uint8_t(i), 0};
        group.insert(group.end(), entry, entry + 14);
    }
    out.push_back(Resource{RT_GROUP_ICON_ID, Name(1), 0, group});
    out.push_back(Resource{RT_RCDATA_ID, Name(L"QEL_ICON_STAMP"), 0, Bytes(stamp.begin(), stamp.end())});
    return out;
}

namespace {
// The process's temporary folder, removed when the process ends.
struct TempFolder {
    std::filesystem::path path;
    TempFolder()
    {
        // The process id keeps concurrent test processes apart, and remove_all clears what an
        // earlier process with the same id left behind.
        path = std::filesystem::temp_directory_path() / ("qel_resource_test_" + std::to_string(GetCurrentProcessId()));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempFolder()
    {
        // The error_code overload keeps the destructor from throwing during static destruction.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};
}  // namespace

std::filesystem::path temp_file(const std::string &name)
{
    // A function-local static, so the folder is made on first use and removed at process exit.
    static const TempFolder folder;
    return folder.path / name;
}

#ifdef QEL_RESOURCE_ENGINE
// Our resource writer called directly, as the tool calls it.
bool update_resources(const std::filesystem::path &file, const std::vector<Resource> &ops, bool discard, DWORD *error,
                      bool deleteExisting)
{
    *error = 0;
    const std::wstring path = file.wstring();
    QelPeUpdate *update = nullptr;
    // If begin fails, the loop never runs and the end call below is skipped, so the update is
    // never ended.
    uint32_t result = qel_pe_update_begin(path.c_str(), deleteExisting ? 1 : 0, &update);
    for (size_t i = 0; result == 0 && i < ops.size(); ++i) {
        const Resource &r = ops[i];
        if (r.remove) result = qel_pe_update_remove(update, r.type.arg(), r.name.arg(), r.language);
        else result = qel_pe_update_put(update, r.type.arg(), r.name.arg(), r.language, r.bytes.data(), uint32_t(r.bytes.size()));
        // A failed operation ends the update with discard; the nonzero result then stops the loop
        // and skips the final end, so end runs only once.
        if (result != 0) qel_pe_update_end(update, 1);
    }
    if (result == 0) result = qel_pe_update_end(update, discard ? 1 : 0);
    *error = DWORD(result);
    return result == 0;
}
#else
bool update_resources(const std::filesystem::path &file, const std::vector<Resource> &ops, bool discard, DWORD *error,
                      bool deleteExisting)
{
    *error = 0;
    const std::wstring path = file.wstring();
    HANDLE h = BeginUpdateResourceW(path.c_str(), deleteExisting ? TRUE : FALSE);
    if (!h) {
        *error = GetLastError();
        return false;
    }
    for (const Resource &r : ops) {
        // Removal passes null data with size 0, which UpdateResourceW treats as a delete.
        LPVOID data = r.remove ? nullptr : const_cast<uint8_t *>(r.bytes.data());
        // An empty vector's data() may be null, which would read as a delete; pointing at "" keeps
        // it a put of zero bytes.
        if (!r.remove && r.bytes.empty()) data = const_cast<char *>("");
        if (!UpdateResourceW(h, r.type.arg(), r.name.arg(), r.language, data, r.remove ? 0 : DWORD(r.bytes.size()))) {
            *error = GetLastError();
            // The error is taken before the discard so EndUpdateResourceW cannot overwrite it.
            EndUpdateResourceW(h, TRUE);
            return false;
        }
    }
    if (!EndUpdateResourceW(h, discard ? TRUE : FALSE)) {
        *error = GetLastError();
        return false;
    }
    return true;
}
#endif

std::optional<Bytes> find_resource(const std::filesystem::path &file, const Resource &r, DWORD *error)
{
    *error = 0;
    const std::wstring path = file.wstring();
    // The file is mapped as data and image resources only, so none of its code runs and another
    // machine's file can still be opened on most hosts.
    HMODULE m = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!m) {
        *error = GetLastError();
        return std::nullopt;
    }
    std::optional<Bytes> found;
    // FindResourceW takes the name before the type; r.language is not passed, so the loader picks
    // the language.
    HRSRC info = FindResourceW(m, r.name.arg(), r.type.arg());
    // The error is recorded before FreeLibrary can change the last error.
    if (!info) *error = GetLastError();
    if (info) {
        const DWORD size = SizeofResource(m, info);
        HGLOBAL loaded = LoadResource(m, info);
        const uint8_t *p = loaded ? static_cast<const uint8_t *>(LockResource(loaded)) : nullptr;
        // The bytes are copied out before FreeLibrary unmaps the module.
        if (p) found = Bytes(p, p + size);
        else *error = GetLastError();
    }
    FreeLibrary(m);
    return found;
}

PeFacts pe_facts(const Bytes &file)
{
    PeFacts f;
    // The DOS header's PE offset plus the signature size gives the COFF header.
    const uint32_t coff = get32(file, kQelDosPeOffset) + kQelPeSignatureSize;
    f.sectionCount = get16(file, coff + kQelCoffSectionCount);
    f.symbolPointer = get32(file, coff + kQelCoffSymbolPointer);
    f.symbolCount = get32(file, coff + kQelCoffSymbolCount);
    const uint32_t optSize = get16(file, coff + kQelCoffOptionalSize);
    const uint32_t opt = coff + kQelCoffHeaderSize;
    // The optional header magic picks the PE32 or PE32+ offsets for the directory count and the
    // directories.
    const bool plus = get16(file, opt + kQelOptMagic) == kQelOptMagicPe32Plus;
    f.sizeOfInitializedData = get32(file, opt + kQelOptSizeOfInitializedData);
    f.sizeOfImage = get32(file, opt + kQelOptSizeOfImage);
    f.checksum = get32(file, opt + kQelOptChecksum);
    const uint32_t dirs = get32(file, opt + (plus ? kQelOptDirectoryCount64 : kQelOptDirectoryCount32));
    const uint32_t dirAt = opt + (plus ? kQelOptDirectories64 : kQelOptDirectories32);
    // The count read from the file is capped at kQelDirectoryMax.
    for (uint32_t d = 0; d < dirs && d < kQelDirectoryMax; ++d) {
        f.dirRva[d] = get32(file, dirAt + kQelDirectoryEntrySize * d + kQelDirectoryRva);
        f.dirSize[d] = get32(file, dirAt + kQelDirectoryEntrySize * d + kQelDirectorySize);
    }
    for (uint32_t i = 0; i < f.sectionCount; ++i) {
        // The section table follows the optional header at the size the COFF header states, not at
        // a fixed size.
        const uint32_t h = opt + optSize + kQelSectionHeaderSize * i;
        SectionFacts s;
        // Up to kQelSectionNameSize bytes, stopping at the first NUL; a "/4" name stays as text.
        for (int c = 0; c < kQelSectionNameSize && file[h + kQelSectionName + c]; ++c)
            s.name += char(file[h + kQelSectionName + c]);
        s.virtualSize = get32(file, h + kQelSectionVirtualSize);
        s.virtualAddress = get32(file, h + kQelSectionVirtualAddress);
        s.rawSize = get32(file, h + kQelSectionRawSize);
        s.rawPointer = get32(file, h + kQelSectionRawPointer);
        s.characteristics = get32(file, h + kQelSectionCharacteristics);
        // Only sections with file data count, so rawPointer 0x600 with rawSize 0x200 gives 0x800;
        // the bytes past rawEnd are the appended data.
        if (s.rawSize) f.rawEnd = std::max<uint64_t>(f.rawEnd, uint64_t(s.rawPointer) + s.rawSize);
        f.sections.push_back(s);
    }
    return f;
}

uint64_t image_end(const Bytes &file)
{
    uint64_t end = 0;
    for (const SectionFacts &s : pe_facts(file).sections)
        end = std::max<uint64_t>(end, uint64_t(s.virtualAddress) + std::max(s.virtualSize, s.rawSize));
    return end;
}

uint32_t pe_checksum(const Bytes &file)
{
    // CheckSum sits at e_lfanew + 4 (signature) + 20 (COFF header) + 64, the same offset in PE32
    // and PE32+; both of its 16-bit words are skipped.
    const size_t field = get32(file, 60) + 24 + 64;
    uint64_t sum = 0;
    for (size_t i = 0; i < file.size(); i += 2) {
        if (i == field || i == field + 2) continue;
        // Little-endian 16-bit words are folded to 16 bits at each step; a final odd byte is
        // summed alone as a low byte, and the file length is added at the end.
        sum += file[i] | (i + 1 < file.size() ? uint32_t(file[i + 1]) << 8 : 0);
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return uint32_t(sum + file.size());
}

uint32_t initialized_data_sum(const Bytes &file)
{
    uint32_t sum = 0;
    for (const SectionFacts &s : pe_facts(file).sections)
        if (s.characteristics & 0x40) sum += s.rawSize;
    return sum;
}

void expect_sections_before_resources_kept(const Bytes &original, const Bytes &result)
{
    const PeFacts a = pe_facts(original), b = pe_facts(result);
    for (size_t i = 0; i < a.sections.size(); ++i) {
        const SectionFacts &s = a.sections[i];
        // Sections at or after the resource directory (index 2) may move and are skipped; with no
        // resources, every section is checked.
        if (a.dirRva[2] != 0 && s.virtualAddress >= a.dirRva[2]) continue;
        ASSERT_LT(i, b.sections.size()) << "section " << s.name << " is missing";
        const SectionFacts &t = b.sections[i];
        EXPECT_EQ(t.name, s.name);
        EXPECT_EQ(t.virtualAddress, s.virtualAddress) << s.name;
        EXPECT_EQ(t.virtualSize, s.virtualSize) << s.name;
        EXPECT_EQ(t.rawSize, s.rawSize) << s.name;
        EXPECT_EQ(t.characteristics, s.characteristics) << s.name;
        ASSERT_LE(uint64_t(t.rawPointer) + t.rawSize, result.size()) << s.name;
        // Each section's bytes are taken at its own raw pointer in each file, so a section may
        // shift in the file as long as its bytes are kept.
        EXPECT_EQ(Bytes(result.begin() + t.rawPointer, result.begin() + t.rawPointer + t.rawSize),
                  Bytes(original.begin() + s.rawPointer, original.begin() + s.rawPointer + s.rawSize))
            << "bytes of " << s.name << " changed";
    }
}

Bytes symbol_table(uint32_t count, const std::vector<std::string> &strings)
{
    // Records are filled with the pattern 0x5A ^ i and are not real symbols.
    Bytes out(18 * size_t(count));
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(0x5A ^ i);
    Bytes table(4, 0);
    for (const std::string &s : strings) {
        table.insert(table.end(), s.begin(), s.end());
        table.push_back(0);
    }
    // The first four bytes hold the table's whole size: {".debug_info"} gives 4 + 11 + 1 = 16.
    qel_test::put32(table, 0, uint32_t(table.size()));
    out.insert(out.end(), table.begin(), table.end());
    return out;
}

static uint64_t rva_to_offset(const PeFacts &f, uint32_t rva)
{
    for (const SectionFacts &s : f.sections)
        if (rva >= s.virtualAddress && rva < s.virtualAddress + s.rawSize) return s.rawPointer + (rva - s.virtualAddress);
    return UINT64_MAX;
}

static std::string tree_name(const Bytes &file, uint64_t root, uint32_t field)
{
    // With the high bit set, the rest is an offset from the root to a length-prefixed UTF-16
    // string, narrowed char by char.
    if (!(field & 0x80000000u)) return std::to_string(field);
    const uint64_t at = root + (field & 0x7FFFFFFFu);
    std::string s;
    for (uint32_t i = 0; i < get16(file, at); ++i) s += char(get16(file, at + 2 + 2 * i));
    return s;
}

std::vector<TreeEntry> walk_tree(const Bytes &file)
{
    std::vector<TreeEntry> out;
    const PeFacts f = pe_facts(file);
    const uint64_t root = rva_to_offset(f, f.dirRva[2]);
    // With no resource directory, or one outside section data, the tree is empty.
    if (root == UINT64_MAX) return out;
    auto entries = [&](uint64_t dir) {
        // Named plus id entries, 8 bytes each, after the 16-byte directory header.
        return get16(file, dir + kQelRsrcTableNamedCount) + get16(file, dir + kQelRsrcTableIdCount);
    };
    for (uint32_t t = 0; t < entries(root); ++t) {
        const uint64_t te = root + 16 + 8 * t;
        // The high bit marks a subdirectory and is masked off to leave its offset from the root.
        const uint64_t names = root + (get32(file, te + 4) & 0x7FFFFFFFu);
        for (uint32_t n = 0; n < entries(names); ++n) {
            const uint64_t ne = names + 16 + 8 * n;
            const uint64_t langs = root + (get32(file, ne + 4) & 0x7FFFFFFFu);
            for (uint32_t l = 0; l < entries(langs); ++l) {
                const uint64_t le = langs + 16 + 8 * l;
                // A leaf's offset has no high bit; the first field of the data entry it points to
                // is the data RVA, and the language is the level-3 entry's raw id.
                const uint64_t data = root + get32(file, le + 4);
                out.push_back(TreeEntry{tree_name(file, root, get32(file, te)), tree_name(file, root, get32(file, ne)),
                                        get32(file, le), get32(file, data)});
            }
        }
    }
    return out;
}

}  // namespace qel_rsrc_test
