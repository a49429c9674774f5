// Programs built by mingw-w64 (with windres resources) pass the same-program check against
// themselves, with and without their COFF symbol table.
#include <gtest/gtest.h>

#include <string>

#include "icon_stamp_tool.h"
#include "pe_builder.h"

namespace {

struct RealProgram {
    const char *what;
    const char *path;  // empty when the tool chain for it is missing
};

const RealProgram kPrograms[] = {
    {"x86_64", QEL_REAL_PROGRAM64},
    {"x86_64, stripped", QEL_REAL_PROGRAM64_STRIPPED},
    {"i686", QEL_REAL_PROGRAM32},
    {"i686, stripped", QEL_REAL_PROGRAM32_STRIPPED},
};

}  // namespace

TEST(RealPrograms, PassTheCheckAgainstThemselves)
{
    int checked = 0;
    for (const RealProgram &p : kPrograms) {
        SCOPED_TRACE(p.what);
        if (std::string(p.path).empty()) continue;
        const std::vector<uint8_t> bytes = qel_test::read_file_bytes(p.path);
        ASSERT_FALSE(bytes.empty()) << p.path;
        const char *why = "untouched";
        EXPECT_EQ(qel_icon_stamp_pe_check(bytes.data(), bytes.size(), bytes.data(), bytes.size(), &why), 0) << why;
        std::vector<uint8_t> cleared = bytes;
        ASSERT_EQ(qel_icon_stamp_clear_symbols(cleared.data(), cleared.size() < 4096 ? cleared.size() : 4096), 0);
        EXPECT_EQ(qel_icon_stamp_pe_check(bytes.data(), bytes.size(), cleared.data(), cleared.size(), &why), 0) << why;
        ++checked;
    }
    if (checked == 0) GTEST_SKIP() << "no mingw-w64 tool chain with windres";
}
