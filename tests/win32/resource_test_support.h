// Helpers of the resource contract tests: resources to write, the update and read-back through the
// Win32 calls, and an independent look at the resulting PE file (headers, tree, checksum).
#ifndef QEL_TEST_WIN32_RESOURCE_TEST_SUPPORT_H
#define QEL_TEST_WIN32_RESOURCE_TEST_SUPPORT_H

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pe_builder.h"

namespace qel_rsrc_test {

using Bytes = std::vector<uint8_t>;

// A type or resource name: an integer id or a string.
struct Name {
    bool isId = true;
    WORD id = 0;
    std::wstring text;
    Name(int i) : id(WORD(i)) {}
    Name(const wchar_t *t) : isId(false), text(t) {}
    LPCWSTR arg() const { return isId ? MAKEINTRESOURCEW(id) : text.c_str(); }
};

inline const Name RT_ICON_ID{3};
inline const Name RT_RCDATA_ID{10};
inline const Name RT_GROUP_ICON_ID{14};

struct Resource {
    Name type;
    Name name;
    WORD language = 0;
    Bytes bytes;
    bool remove = false;   // UpdateResourceW with no bytes: delete
};

std::string describe(const Resource &r);

// What the tool writes: `icons` RT_ICON images (ids 1..icons), RT_GROUP_ICON 1 and the stamp as
// RT_RCDATA "QEL_ICON_STAMP", all language 0.
std::vector<Resource> tool_resources(int icons, const std::string &stamp);

// A file name in this process's own temporary folder.
std::filesystem::path temp_file(const std::string &name);

// BeginUpdateResourceW(file, deleteExisting), one UpdateResourceW per resource,
// EndUpdateResourceW(discard). On failure gives the last error and throws the update away.
bool update_resources(const std::filesystem::path &file, const std::vector<Resource> &ops, bool discard, DWORD *error,
                      bool deleteExisting = false);

// LoadLibraryExW as a data file, FindResourceW(name, type), SizeofResource, LoadResource, LockResource.
std::optional<Bytes> find_resource(const std::filesystem::path &file, const Resource &r, DWORD *error);

struct SectionFacts {
    std::string name;
    uint32_t virtualSize, virtualAddress, rawSize, rawPointer, characteristics;
};

struct PeFacts {
    uint32_t sectionCount = 0;
    std::vector<SectionFacts> sections;
    uint32_t dirRva[16] = {};
    uint32_t dirSize[16] = {};
    uint32_t symbolPointer = 0, symbolCount = 0;
    uint32_t checksum = 0, sizeOfImage = 0, sizeOfInitializedData = 0;
    uint64_t rawEnd = 0;        // end of the furthest section raw data
};

PeFacts pe_facts(const Bytes &file);
uint64_t image_end(const Bytes &file);
uint32_t pe_checksum(const Bytes &file);
uint32_t initialized_data_sum(const Bytes &file);

// Every section of `original` that lies before its resources is in `result` at the same index
// with the same header fields and bytes.
void expect_sections_before_resources_kept(const Bytes &original, const Bytes &result);

// `count` 18-byte symbol records followed by a string table holding `strings` (the first at offset 4).
Bytes symbol_table(uint32_t count, const std::vector<std::string> &strings);

struct TreeEntry {
    std::string type, name;
    uint32_t language;
    uint32_t dataRva;
};

// The resource tree of a PE file in the order it is stored (names as ASCII text, ids in decimal).
std::vector<TreeEntry> walk_tree(const Bytes &file);

}  // namespace qel_rsrc_test

#endif  // QEL_TEST_WIN32_RESOURCE_TEST_SUPPORT_H
