// Finding a stamp (icon_stamp_stamp.cpp) against the real platform's loader (run under Wine).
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

// What the loader finds as the stamp of `file`, loaded as a data file and image resource.
std::string loader_stamp(const std::string &file)
{
    HMODULE m = LoadLibraryExW(wide(file).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!m) return "<not loaded>";
    std::string text = kLoaderNone;
    HRSRC r = FindResourceExW(m, MAKEINTRESOURCEW(10), L"QEL_ICON_STAMP", MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL));
    const DWORD n = r ? SizeofResource(m, r) : 0;
    HGLOBAL g = r ? LoadResource(m, r) : nullptr;
    const unsigned char *p = g ? static_cast<const unsigned char *>(LockResource(g)) : nullptr;
    if (p) {
        // A data file's module handle is its view's base with the low bits set.
        const unsigned char *base = reinterpret_cast<const unsigned char *>(uintptr_t(m) & ~uintptr_t(3));
        const uint32_t sizeOfImage = *reinterpret_cast<const uint32_t *>(base + *reinterpret_cast<const uint32_t *>(base + 60) + 24 + 56);
        char out[QEL_ICON_STAMP_READ_SIZE];
        if (p < base || uint64_t(p - base) + n > sizeOfImage) {
            text = kLoaderPastImage;
        } else if (qel_icon_stamp_read(out, sizeof out, p, n) == 0) {
            text = out;
        } else {
            text = "<does not fit>";
        }
    }
    FreeLibrary(m);
    return text;
}

}  // namespace

// The crafted programs against the loader: where the library claims a stamp, the loader finds that
// same stamp; where the table says the loader differs, it does.
TEST(WindowsResources, TheLibraryClaimsOnlyWhatTheLoaderFinds)
{
    const std::string file = "lib_fixture.exe";
    for (const StampFixture &f : stamp_fixtures()) {
        SCOPED_TRACE(f.what);
        ASSERT_TRUE(write_file_bytes(file, f.program));
        const std::string loader = loader_stamp(file);
        if (f.loader) {
            EXPECT_EQ(loader, f.loader);
        }
        char out[QEL_ICON_STAMP_READ_SIZE] = "x";
        EXPECT_EQ(qel_icon_stamp_read_file(out, sizeof out, file.c_str()), f.library ? 0 : -1);
        if (f.library) {
            EXPECT_EQ(loader, f.library);
        }
        DeleteFileW(wide(file).c_str());
    }
}
