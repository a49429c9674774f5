// Real programs made by other compilers, fetched by scripts/fetch-real-programs: 7-Zip's Windows
// builds for x64, ia32 and arm64 (made with the platform vendor's compiler, no checksum, resources
// before the relocations) are stamped and keep their own resources (where the platform's loader
// reads the program at all: Wine's does not read arm64 ones); the signed EFI boot shim is
// not stamped and stays byte-identical. What was stamped is left in a folder for the independent
// readers that run after this test (tool_real_programs_readers).
#include <gtest/gtest.h>

#include <string>

#include "icon_stamp_tool.h"
#include "ico_builder.h"
#include "pe_builder.h"
#include "tool_harness.h"

using namespace qel_tool_test;

namespace {

const char kStamp[] = "real 7-Zip";
const char *const kUnsigned[] = {"7za-x64.exe", "7za-ia32.exe", "7za-arm64.exe"};
const char kSigned[] = "shimx64.efi.signed";

std::string absent()
{
    return "no real programs in " + utf8(real_programs_path()) + ": scripts/fetch-real-programs fetches them (CI does)";
}

std::string image_id(size_t i) { return std::to_string(i + 1); }

}  // namespace

TEST(ToolRealPrograms, UnsignedProgramsAreStampedAndKeepTheirOwnResources)
{
    if (!fs::exists(real_programs_path() / kUnsigned[0])) GTEST_SKIP() << absent();
    const fs::path out = real_stamped_path();
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directories(out);
    const std::vector<uint8_t> ico = qel_test::build_ico(three_images());
    write_bytes(out / "icon.ico", ico);
    for (const char *name : kUnsigned) {
        SCOPED_TRACE(name);
        const fs::path original = real_programs_path() / name;
        const std::vector<uint8_t> program = bytes_of(original);
        ASSERT_FALSE(program.empty()) << utf8(original);
        ASSERT_EQ(qel_icon_stamp_signed(program.data(), program.size()), 0);
        Folder f(std::string("real_") + name);
        prepare(f, ico, program);
        const int status = run_process(tool_path(), args(f, kStamp));
        if (!read_resource(original, MAKEINTRESOURCEW(16), MAKEINTRESOURCEW(1)).found) {
            // The platform's loader does not load this program as an image resource (Wine does
            // not for arm64): the tool surveys it as a plain data file but cannot read the copy
            // back. The loader fails the program itself the same way, so that says nothing about
            // the icon: not a refusal, which the game would never try again, but a run the next
            // exit tries again. The program stays exactly as it was with nothing left beside it.
            EXPECT_EQ(status, 1);
            const std::string notChecked =
                "not stamped: the stamped copy could not be checked (" + error_text(193) + "); the next exit tries again";
            EXPECT_EQ(log_lines(f.log), std::vector<std::string>{line(notChecked, f)});
            EXPECT_EQ(bytes_of(f.exe), program);
            EXPECT_EQ(f.names(), kFixtureNames);
            continue;
        }
        EXPECT_EQ(log_lines(f.log), std::vector<std::string>{line(success(3, 1, kStamp, 0), f)});
        ASSERT_EQ(status, 0);
        const std::vector<uint8_t> stamped = bytes_of(f.exe);
        const char *why = nullptr;
        EXPECT_EQ(qel_icon_stamp_pe_check(program.data(), program.size(), stamped.data(), stamped.size(), &why), 0)
            << (why ? why : "");
        // The program's own version information and manifest read back as they were.
        for (const wchar_t *type : {MAKEINTRESOURCEW(16), MAKEINTRESOURCEW(24)}) {
            const Resource before = read_resource(original, type, MAKEINTRESOURCEW(1));
            ASSERT_TRUE(before.found) << "type " << uintptr_t(type);
            EXPECT_EQ(read_resource(f.exe, type, MAKEINTRESOURCEW(1)).bytes, before.bytes) << "type " << uintptr_t(type);
        }
        const Resource stamp = read_resource(f.exe, MAKEINTRESOURCEW(10), L"QEL_ICON_STAMP");
        EXPECT_EQ(std::string(stamp.bytes.begin(), stamp.bytes.end()), kStamp);
        for (size_t i = 0; i < 3; ++i)
            EXPECT_TRUE(read_resource(f.exe, MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(i + 1)).found) << image_id(i);
        EXPECT_TRUE(read_resource(f.exe, MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(1)).found);
        write_bytes(out / name, stamped);
    }
}

TEST(ToolRealPrograms, SignedShimIsNotStampedAndStaysByteIdentical)
{
    const fs::path original = real_programs_path() / kSigned;
    if (!fs::exists(original)) GTEST_SKIP() << absent();
    const std::vector<uint8_t> program = bytes_of(original);
    ASSERT_EQ(qel_icon_stamp_signed(program.data(), program.size()), 1);
    Folder f("real_signed");
    prepare(f, qel_test::build_ico({qel_test::bmp_image(16, 16)}), program);
    EXPECT_EQ(run_process(tool_path(), args(f, kStamp)), 1);
    EXPECT_EQ(log_lines(f.log),
              std::vector<std::string>{line("not stamped: the program is signed, and a stamp would break its "
                                            "signature; the program keeps its icon",
                                            f)});
    EXPECT_EQ(bytes_of(f.exe), program);
    EXPECT_EQ(f.names(), kFixtureNames) << "nothing made beside the program";
}
