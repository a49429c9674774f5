// The same-program check (icon_stamp_check.cpp) against the real platform (run under Wine): copies
// updated by the platform's own resource update pass it against the programs they were made from.
#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ico_builder.h"
#include "icon_stamp_tool.h"
#include "icon_stamp_run_checks.h"
#include "pe_builder.h"
#include "stamp_fixtures.h"
#include "wide_text.h"

using namespace qel_test;

namespace {

// Writes what the tool writes into a copy of `program` with the platform's resource update:
// the icons, the group and the stamp; then clears the copy's symbol pointer.
bool stamp_copy(const std::string &copy, const std::string &stamp, const std::vector<uint8_t> &ico)
{
    // The icons and their group come from qel_icon_stamp_build; if it fails, nothing is written to
    // the copy.
    QelIconStampResources res;
    if (qel_icon_stamp_build(ico.data(), ico.size(), &res, nullptr) != 0) return false;
    const std::wstring path = wide(copy);
    // FALSE keeps the copy's existing resources, so only the entries written below are added or
    // replaced.
    HANDLE h = BeginUpdateResourceW(path.c_str(), FALSE);
    if (!h) return false;
    BOOL ok = TRUE;
    // Type 3 is RT_ICON; the loop stops at the first failed update, and each later write is then
    // skipped.
    for (int i = 0; i < res.count && ok; ++i)
        ok = UpdateResourceW(h, MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(res.image[i].id), 0,
                             const_cast<unsigned char *>(res.image[i].data), res.image[i].size);
    // Type 14 is RT_GROUP_ICON, written under id 1; the stamp follows as RT_RCDATA (type 10) under
    // the name the readers look up.
    if (ok) ok = UpdateResourceW(h, MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(1), 0, res.group, DWORD(res.groupSize));
    if (ok)
        ok = UpdateResourceW(h, MAKEINTRESOURCEW(10), L"QEL_ICON_STAMP", 0, const_cast<char *>(stamp.data()),
                             DWORD(stamp.size()));
    // A failed update discards every pending write, so a half-stamped copy is never committed; a
    // failed commit also fails the call.
    if (!EndUpdateResourceW(h, ok ? FALSE : TRUE)) ok = FALSE;
    if (!ok) return false;
    std::vector<uint8_t> bytes = read_file_bytes(copy);
    if (bytes.empty()) return false;
    // Only the first 4096 bytes are handed over, or the whole file when shorter: a 3000-byte copy
    // passes 3000.
    if (qel_icon_stamp_clear_symbols(bytes.data(), bytes.size() < 4096 ? bytes.size() : 4096) != 0) return false;
    return write_file_bytes(copy, bytes);
}

// Reads the stamp back through the platform's resource loading and qel_icon_stamp_read.
std::string read_stamp(const std::string &file)
{
    // This stays when the resource is missing or qel_icon_stamp_read rejects it, which keeps it
    // apart from a load failure.
    std::string text = "<not found>";
    // Loaded as a data file and resource image, so the copy's code never runs.
    HMODULE m = LoadLibraryExW(wide(file).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!m) return "<not loaded>";
    HRSRC r = FindResourceW(m, L"QEL_ICON_STAMP", MAKEINTRESOURCEW(10));
    HGLOBAL g = r ? LoadResource(m, r) : nullptr;
    const void *p = g ? LockResource(g) : nullptr;
    char out[256];
    // SizeofResource bounds the read to the resource's own bytes.
    if (p && qel_icon_stamp_read(out, sizeof out, p, SizeofResource(m, r)) == 0) text = out;
    // The text was already copied into a std::string, because p points into the image that this
    // call unmaps.
    FreeLibrary(m);
    return text;
}

void check_stamped_copy(const std::string &program, const std::string &copy)
{
    const std::vector<uint8_t> original = read_file_bytes(program);
    ASSERT_FALSE(original.empty()) << program;
    // The stamp goes into a copy, so `program` keeps its original bytes for the comparison below.
    ASSERT_TRUE(write_file_bytes(copy, original));
    const std::vector<uint8_t> ico = build_ico({bmp_image(16, 16), bmp_image(32, 32), bmp_image(48, 48),
                                                png_image(128, 128), png_image(0, 0)});
    ASSERT_TRUE(stamp_copy(copy, "dev blue", ico)) << GetLastError();
    const std::vector<uint8_t> stamped = read_file_bytes(copy);
    // An unchanged file would make the check below pass without testing anything.
    ASSERT_NE(stamped, original);
    // Preset so the failure message shows something even if the check never sets `why`.
    const char *why = "untouched";
    EXPECT_EQ(qel_icon_stamp_pe_check(original.data(), original.size(), stamped.data(), stamped.size(), &why), 0)
        << why;
    EXPECT_EQ(read_stamp(copy), "dev blue");
    // The library's own reading, without the loader, finds what the platform's update wrote.
    char out[QEL_ICON_STAMP_READ_SIZE];
    EXPECT_EQ(qel_icon_stamp_read_file(out, sizeof out, copy.c_str()), 0);
    EXPECT_STREQ(out, "dev blue");
    DeleteFileW(wide(copy).c_str());
}

}  // namespace

TEST(WindowsResources, BuilderProgramsLoadAsDataFilesAndTakeAnUpdate)
{
    // Both header formats are checked.
    for (bool pe32plus : {true, false}) {
        SCOPED_TRACE(pe32plus ? "PE32+" : "PE32");
        const std::string program = pe32plus ? "lib_builder64.exe" : "lib_builder32.exe";
        ASSERT_TRUE(write_file_bytes(program, build_pe(minimal_program(pe32plus))));
        HMODULE m = LoadLibraryExW(wide(program).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(m, nullptr) << GetLastError();
        // The builder's program already holds an 8-byte RT_RCDATA resource with id 1; this shows
        // the loader accepts the builder's output before any update.
        HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(10));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(SizeofResource(m, r), 8u);
        FreeLibrary(m);
        check_stamped_copy(program, "lib_builder_copy.exe");
        DeleteFileW(wide(program).c_str());
    }
}

TEST(WindowsResources, RealProgramsStampedByThePlatformPassTheCheck)
{
    const char *programs[] = {QEL_REAL_PROGRAM64, QEL_REAL_PROGRAM64_STRIPPED, QEL_REAL_PROGRAM32,
                              QEL_REAL_PROGRAM32_STRIPPED};
    int checked = 0;
    for (const char *program : programs) {
        // An empty entry has no built program and is skipped.
        if (std::string(program).empty()) continue;
        SCOPED_TRACE(program);
        check_stamped_copy(program, "lib_real_copy.exe");
        ++checked;
    }
    // The skip comes after the loop, so any program that was present has already been checked.
    if (checked == 0) GTEST_SKIP() << "no mingw-w64 tool chain with windres";
}
