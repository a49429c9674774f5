// Resource reading: lookups by id and by name (without regard to case), the platform's error codes
// for what is missing, and, for our subset, trees that are malformed on purpose: every one must
// fail with an error code, never read outside the file and never run away.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "pe_builder.h"
#include "resource_test_support.h"

using namespace qel_test;
using namespace qel_rsrc_test;

namespace {

std::filesystem::path write_image(const std::string &name, const Bytes &bytes)
{
    const std::filesystem::path file = temp_file(name);
    EXPECT_TRUE(write_file_bytes(file.string(), bytes));
    return file;
}

TEST(ResourceRead, FindsResourcesByIdAndByNameInAnyCase)
{
    const std::filesystem::path file = write_image("read_names.exe", build_pe(minimal_program(true)));
    DWORD error = 0;
    const std::optional<Bytes> sample = find_resource(file, Resource{RT_RCDATA_ID, Name(1), 0, {}}, &error);
    ASSERT_TRUE(sample.has_value()) << error;
    EXPECT_EQ(*sample, (Bytes{'s', 'a', 'm', 'p', 'l', 'e', 0, 0}));

    ASSERT_TRUE(update_resources(file, {Resource{RT_RCDATA_ID, Name(L"QEL_ICON_STAMP"), 0, {'o', 'k'}}}, false, &error))
        << error;
    for (const wchar_t *spelling : {L"QEL_ICON_STAMP", L"qel_icon_stamp", L"Qel_Icon_Stamp"}) {
        const std::optional<Bytes> got = find_resource(file, Resource{RT_RCDATA_ID, Name(spelling), 0, {}}, &error);
        ASSERT_TRUE(got.has_value()) << error;
        EXPECT_EQ(*got, (Bytes{'o', 'k'}));
    }
    EXPECT_TRUE(find_resource(file, Resource{RT_RCDATA_ID, Name(L"#1"), 0, {}}, &error).has_value())
        << "\"#1\" names the integer id 1";
}

struct Missing {
    const char *name;
    bool withResources;
    Resource lookup;
    DWORD error;
};

class ResourceReadMissing : public testing::TestWithParam<Missing> {};

TEST_P(ResourceReadMissing, FailsWithThePlatformsCode)
{
    const Missing m = GetParam();
    PeImage img = minimal_program(true);
    if (!m.withResources) {
        img.sections.erase(img.sections.begin() + section_index(img, ".rsrc"));
        img.dirRva[kDirResource] = img.dirSize[kDirResource] = 0;
    }
    const std::filesystem::path file = write_image(std::string("missing_") + m.name + ".exe", build_pe(img));
    DWORD error = 0;
    EXPECT_FALSE(find_resource(file, m.lookup, &error).has_value());
    EXPECT_EQ(error, m.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResourceReadMissing,
    testing::Values(Missing{"Type", true, Resource{RT_ICON_ID, Name(1), 0, {}}, ERROR_RESOURCE_TYPE_NOT_FOUND},
                    Missing{"Name", true, Resource{RT_RCDATA_ID, Name(2), 0, {}}, ERROR_RESOURCE_NAME_NOT_FOUND},
                    Missing{"StringName", true, Resource{RT_RCDATA_ID, Name(L"NOPE"), 0, {}},
                            ERROR_RESOURCE_NAME_NOT_FOUND},
                    Missing{"NoResourceSection", false, Resource{RT_RCDATA_ID, Name(1), 0, {}},
                            ERROR_RESOURCE_DATA_NOT_FOUND}),
    [](const testing::TestParamInfo<Missing> &param) { return std::string(param.param.name); });

TEST(ResourceRead, RefusesAFileThatIsNotAProgram)
{
    const std::filesystem::path file = write_image("not_a_program.exe", Bytes(4096, 'x'));
    const std::wstring path = file.wstring();
    HMODULE m = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    EXPECT_EQ(m, nullptr);
    if (m) FreeLibrary(m);
    EXPECT_EQ(BeginUpdateResourceW(path.c_str(), FALSE), nullptr);
}

// Enumeration: what the stamp learns of a program's own icons. Names come in the directory's order
// (string names first, by their upper-cased text; then ids ascending), each name once however many
// languages it has; languages ascending; FindResourceExW takes the language asked for.
struct Listed {
    std::vector<std::string> items;
    int stopAfter = 0;  // the callback returns FALSE on this call (0: never)
};

std::string text_of(LPCWSTR name)
{
    if (IS_INTRESOURCE(name)) return std::to_string(unsigned(reinterpret_cast<ULONG_PTR>(name)));
    std::string s;
    for (const wchar_t *c = name; *c; ++c) s += char(*c);
    return s;
}

BOOL CALLBACK list_name(HMODULE, LPCWSTR type, LPWSTR name, LONG_PTR param)
{
    Listed *listed = reinterpret_cast<Listed *>(param);
    listed->items.push_back(text_of(type) + ":" + text_of(name));
    return int(listed->items.size()) != listed->stopAfter;
}

BOOL CALLBACK list_language(HMODULE, LPCWSTR type, LPCWSTR name, WORD language, LONG_PTR param)
{
    Listed *listed = reinterpret_cast<Listed *>(param);
    listed->items.push_back(text_of(type) + ":" + text_of(name) + "/" + std::to_string(language));
    return int(listed->items.size()) != listed->stopAfter;
}

TEST(ResourceRead, EnumeratesNamesAndLanguagesInDirectoryOrder)
{
    const std::filesystem::path file = write_image("enumerate.exe", build_pe(minimal_program(true)));
    const Bytes group = {0, 0, 1, 0, 0, 0};
    DWORD error = 0;
    ASSERT_TRUE(update_resources(file,
                                 {Resource{RT_GROUP_ICON_ID, Name(101), 1033, {'e', 'n'}},
                                  Resource{RT_GROUP_ICON_ID, Name(L"MAINICON"), 1033, group},
                                  Resource{RT_GROUP_ICON_ID, Name(101), 1031, {'d', 'e'}},
                                  Resource{RT_GROUP_ICON_ID, Name(7), 0, group},
                                  Resource{RT_GROUP_ICON_ID, Name(L"DOC"), 0, group},
                                  Resource{RT_GROUP_ICON_ID, Name(101), 0, {'n', 'e', 'u'}},
                                  Resource{RT_ICON_ID, Name(2), 0, {2}}, Resource{RT_ICON_ID, Name(1), 1033, {1}}},
                                 false, &error))
        << error;
    const std::wstring path = file.wstring();
    HMODULE m = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(m, nullptr) << GetLastError();

    Listed names;
    EXPECT_TRUE(EnumResourceNamesW(m, RT_GROUP_ICON, list_name, reinterpret_cast<LONG_PTR>(&names)));
    EXPECT_EQ(names.items, (std::vector<std::string>{"14:DOC", "14:MAINICON", "14:7", "14:101"}));
    Listed icons;
    EXPECT_TRUE(EnumResourceNamesW(m, RT_ICON, list_name, reinterpret_cast<LONG_PTR>(&icons)));
    EXPECT_EQ(icons.items, (std::vector<std::string>{"3:1", "3:2"}));
    Listed languages;
    EXPECT_TRUE(EnumResourceLanguagesW(m, RT_GROUP_ICON, MAKEINTRESOURCEW(101), list_language,
                                       reinterpret_cast<LONG_PTR>(&languages)));
    EXPECT_EQ(languages.items, (std::vector<std::string>{"14:101/0", "14:101/1031", "14:101/1033"}));
    Listed named;
    EXPECT_TRUE(EnumResourceLanguagesW(m, RT_GROUP_ICON, L"mainicon", list_language, reinterpret_cast<LONG_PTR>(&named)));
    EXPECT_EQ(named.items, (std::vector<std::string>{"14:mainicon/1033"}));

    // Each language by itself.
    for (const auto &[language, bytes] : std::vector<std::pair<WORD, Bytes>>{{0, {'n', 'e', 'u'}}, {1031, {'d', 'e'}}, {1033, {'e', 'n'}}}) {
        HRSRC r = FindResourceExW(m, RT_GROUP_ICON, MAKEINTRESOURCEW(101), language);
        ASSERT_NE(r, nullptr) << language;
        const uint8_t *p = static_cast<const uint8_t *>(LockResource(LoadResource(m, r)));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(Bytes(p, p + SizeofResource(m, r)), bytes) << language;
    }

    // A callback that returns FALSE ends the enumeration, which then reports FALSE.
    Listed stopped;
    stopped.stopAfter = 2;
    EXPECT_FALSE(EnumResourceNamesW(m, RT_GROUP_ICON, list_name, reinterpret_cast<LONG_PTR>(&stopped)));
    EXPECT_EQ(stopped.items.size(), 2u);
    Listed stoppedLanguages;
    stoppedLanguages.stopAfter = 1;
    EXPECT_FALSE(EnumResourceLanguagesW(m, RT_GROUP_ICON, MAKEINTRESOURCEW(101), list_language,
                                        reinterpret_cast<LONG_PTR>(&stoppedLanguages)));
    EXPECT_EQ(stoppedLanguages.items.size(), 1u);

    // What is missing fails with the platform's codes, before any callback.
    Listed none;
    EXPECT_FALSE(EnumResourceNamesW(m, MAKEINTRESOURCEW(77), list_name, reinterpret_cast<LONG_PTR>(&none)));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_TYPE_NOT_FOUND));
    EXPECT_FALSE(EnumResourceLanguagesW(m, RT_GROUP_ICON, MAKEINTRESOURCEW(999), list_language,
                                        reinterpret_cast<LONG_PTR>(&none)));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_FALSE(EnumResourceLanguagesW(m, MAKEINTRESOURCEW(77), MAKEINTRESOURCEW(1), list_language,
                                        reinterpret_cast<LONG_PTR>(&none)));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_TYPE_NOT_FOUND));
    EXPECT_TRUE(none.items.empty());
    FreeLibrary(m);
}

TEST(ResourceRead, EnumeratingAProgramWithoutResourcesFindsNoType)
{
    PeImage img = minimal_program(true);
    img.sections.erase(img.sections.begin() + section_index(img, ".rsrc"));
    img.dirRva[kDirResource] = img.dirSize[kDirResource] = 0;
    const std::filesystem::path file = write_image("enumerate_none.exe", build_pe(img));
    const std::wstring path = file.wstring();
    HMODULE m = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(m, nullptr) << GetLastError();
    Listed none;
    EXPECT_FALSE(EnumResourceNamesW(m, RT_GROUP_ICON, list_name, reinterpret_cast<LONG_PTR>(&none)));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_DATA_NOT_FOUND));
    EXPECT_TRUE(none.items.empty());
    FreeLibrary(m);
}

#ifndef _WIN32
// Malformed trees. The platform's loader trusts the linker; ours must not, since it reads whatever
// file it is given. The tree of minimal_program: root at 0 (one entry at 16), the name table at 24
// (entry at 40), the language table at 48 (entry at 64), the data entry at 72, the bytes at 88.
struct Malformed {
    const char *name;
    std::function<void(Bytes &tree)> change;
    DWORD findError;    // FindResourceW(RT_RCDATA, 1), or SizeofResource/LoadResource; 0: the lookup succeeds
    DWORD beginError;   // BeginUpdateResourceW and the enumerations, which read the whole tree
};

class ResourceReadMalformed : public testing::TestWithParam<Malformed> {};

TEST_P(ResourceReadMalformed, FailsCleanly)
{
    const Malformed m = GetParam();
    PeImage img = minimal_program(true);
    PeSection &rsrc = img.sections[size_t(section_index(img, ".rsrc"))];
    m.change(rsrc.bytes);
    rsrc.virtualSize = uint32_t(rsrc.bytes.size());
    rsrc.rawSize = 0;
    const std::filesystem::path file = write_image(std::string("malformed_") + m.name + ".exe", build_pe(img));
    DWORD error = 0;
    EXPECT_EQ(find_resource(file, Resource{RT_RCDATA_ID, Name(1), 0, {}}, &error).has_value(), m.findError == 0);
    EXPECT_EQ(error, m.findError);
    const std::wstring path = file.wstring();
    HANDLE h = BeginUpdateResourceW(path.c_str(), FALSE);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(GetLastError(), m.beginError);
    if (h) EndUpdateResourceW(h, TRUE);

    // Enumerating refuses the tree before a callback hears of any part of it.
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr);
    Listed listed;
    EXPECT_FALSE(EnumResourceNamesW(module, RT_RCDATA, list_name, reinterpret_cast<LONG_PTR>(&listed)));
    EXPECT_EQ(GetLastError(), m.beginError);
    EXPECT_FALSE(EnumResourceLanguagesW(module, RT_RCDATA, MAKEINTRESOURCEW(1), list_language,
                                        reinterpret_cast<LONG_PTR>(&listed)));
    EXPECT_EQ(GetLastError(), m.beginError);
    EXPECT_TRUE(listed.items.empty());
    FreeLibrary(module);
}

void shared_tables(Bytes &t)
{
    // 200 entries per level, all leading to the same tables: 8 million resources in 5 KiB.
    t.assign(0x1000, 0);
    put16(t, 14, 200);
    for (uint32_t i = 0; i < 200; ++i) {
        put32(t, 16 + 8 * i, i + 1);
        put32(t, 20 + 8 * i, 0x80000000u | 0x800);
    }
    put16(t, 0x800 + 14, 200);
    for (uint32_t i = 0; i < 200; ++i) {
        put32(t, 0x800 + 16 + 8 * i, i + 1);
        put32(t, 0x800 + 20 + 8 * i, 0x80000000u | 0xE80);
    }
    put16(t, 0xE80 + 14, 1);
    put32(t, 0xE80 + 20, 0xF00);
    put32(t, 0xF00, 0x4F80);
    put32(t, 0xF04, 4);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResourceReadMalformed,
    testing::Values(
        Malformed{"RootCountPastSection", [](Bytes &tree) { put16(tree, 14, 0xFFFF); }, ERROR_INVALID_DATA, ERROR_INVALID_DATA},
        Malformed{"SubdirectoryPastSection", [](Bytes &tree) { put32(tree, 20, 0x80000000u | 0x7FFFFFF0u); },
                  ERROR_INVALID_DATA, ERROR_INVALID_DATA},
        Malformed{"TypeLeadsToData", [](Bytes &tree) { put32(tree, 20, 72); }, ERROR_INVALID_DATA, ERROR_INVALID_DATA},
        Malformed{"LanguageLeadsDeeper", [](Bytes &tree) { put32(tree, 68, 0x80000000u | 48); }, ERROR_INVALID_DATA,
                  ERROR_INVALID_DATA},
        Malformed{"NameLeadsBackToRoot", [](Bytes &tree) { put32(tree, 44, 0x80000000u); }, ERROR_INVALID_DATA,
                  ERROR_INVALID_DATA},
        Malformed{"DataEntryPastSection", [](Bytes &tree) { put32(tree, 68, 0x7FFFFFF8u); }, ERROR_INVALID_DATA,
                  ERROR_INVALID_DATA},
        Malformed{"DataOutsideEverySection", [](Bytes &tree) { put32(tree, 72, 0x00F00000u); }, ERROR_INVALID_DATA,
                  ERROR_INVALID_DATA},
        Malformed{"DataRunsPastItsSection", [](Bytes &tree) { put32(tree, 76, 0x10000); }, ERROR_INVALID_DATA,
                  ERROR_INVALID_DATA},
        Malformed{"StringNamePastSection",
                  [](Bytes &tree) {
                      put32(tree, 40, 0x80000000u | 0x7FF0);
                  },
                  ERROR_RESOURCE_NAME_NOT_FOUND, ERROR_INVALID_DATA},
        Malformed{"SharedTablesBlowUp", shared_tables, 0, ERROR_INVALID_DATA}),
    [](const testing::TestParamInfo<Malformed> &param) { return std::string(param.param.name); });
#endif

}  // namespace
