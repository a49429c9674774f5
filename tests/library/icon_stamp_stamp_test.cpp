// Finding a stamp (icon_stamp_stamp.cpp): the stamp a resource's bytes hold, and the stamp a
// program file carries, read without a loader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "game_files.h"
#include "ico_builder.h"
#include "stamp_fixtures.h"
#ifndef _WIN32
#include "host_command.h"
#endif

using namespace qel_test;

// ---- the stamp in a resource's bytes --------------------------------------------------------------

TEST(StampRead, TakesTheBytesBeforeTheFirstStopByte)
{
    // Each case gives the resource bytes and the text expected from them; data is built with an
    // explicit length so that zero bytes inside it survive.
    struct Case {
        const char *what;
        std::string data;
        const char *text;
    };
    // The first carriage return, line feed or zero byte ends the text, whichever comes first:
    // "a\nb\r" gives "a". Tab, 0x01 and 0x7F are kept as text, and a stop byte at the start gives
    // an empty text.
    const std::vector<Case> cases = {
        {"carriage return and line feed", std::string("ab\r\n", 4), "ab"},
        {"line feed first", std::string("a\nb\r", 4), "a"},
        {"carriage return first", std::string("a\rb\n", 4), "a"},
        {"zero byte", std::string("dev\0blue", 8), "dev"},
        {"begins with a zero byte", std::string("\0abc", 4), ""},
        {"begins with a line feed", std::string("\nabc", 4), ""},
        {"tab and other control bytes belong to the text", std::string("a\tb\x01\x7F", 5), "a\tb\x01\x7F"},
        {"UTF-8", "dev \xE2\x9D\x84", "dev \xE2\x9D\x84"},
        {"no stop byte", "dev blue", "dev blue"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The length passed is the data's size, so in the "no stop byte" case the text must end at
        // the last byte rather than at a zero beyond it.
        ExactBytes data(bytes_of(c.data));
        char out[32];
        // Filling out with 'x' makes the STREQ below fail unless the read writes its own
        // terminating zero.
        std::memset(out, 'x', sizeof out);
        EXPECT_EQ(qel_icon_stamp_read(out, sizeof out, data.data(), data.size), 0);
        EXPECT_STREQ(out, c.text);
    }
}

// Five bytes of text need six bytes of room. With a size of 5 the read fails, writes only a zero
// at out[0] and leaves out[1] as 'x', so no part of the text is left behind.
TEST(StampRead, NeedsRoomForTheTextAndItsZero)
{
    ExactBytes data(bytes_of("abcde"));
    char out[8];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(qel_icon_stamp_read(out, 5, data.data(), data.size), -1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 'x');
    EXPECT_EQ(qel_icon_stamp_read(out, 6, data.data(), data.size), 0);
    EXPECT_STREQ(out, "abcde");
    // A stop byte shortens what needs room.
    ExactBytes withBreak(bytes_of("abc\r\nxyz"));
    // With "abc\r\nxyz" the text stops at the carriage return, so three bytes plus a zero fit in a
    // room of 4.
    EXPECT_EQ(qel_icon_stamp_read(out, 4, withBreak.data(), withBreak.size), 0);
    EXPECT_STREQ(out, "abc");
}

// A null data pointer or a zero length fails and empties out. A size of 0 fails without touching
// out, since not even the zero fits. A null out fails.
TEST(StampRead, MissingDataFailsWithAnEmptyText)
{
    char out[8] = "old";
    EXPECT_EQ(qel_icon_stamp_read(out, sizeof out, nullptr, 4), -1);
    EXPECT_EQ(out[0], 0);
    std::strcpy(out, "old");
    EXPECT_EQ(qel_icon_stamp_read(out, sizeof out, "abc", 0), -1);
    EXPECT_EQ(out[0], 0);
    std::strcpy(out, "old");
    EXPECT_EQ(qel_icon_stamp_read(out, 0, "abc", 3), -1);
    EXPECT_STREQ(out, "old");
    EXPECT_EQ(qel_icon_stamp_read(nullptr, 8, "abc", 3), -1);
}

// The longest stamp, 255 bytes, fills a 256-byte room exactly once its zero is counted.
TEST(StampRead, LongestToolStampFitsTwoHundredFiftySixBytes)
{
    ExactBytes data(std::vector<uint8_t>(255, 's'));
    char out[256];
    ASSERT_EQ(qel_icon_stamp_read(out, sizeof out, data.data(), data.size), 0);
    EXPECT_EQ(std::strlen(out), 255u);
}

// ---- the stamp a program file carries ------------------------------------------------------------

TEST(ReadFile, ReadsTheNeutralStampAmongOtherResources)
{
    Scratch scratch("read");
    // size is the room handed to read_file, result its expected return, and text what out must
    // hold afterwards, empty on failure.
    struct Case {
        const char *what;
        std::vector<uint8_t> program;
        size_t size;
        int result;
        const char *text;
    };
    // Clearing the resource directory entry gives a program that has no resource tree at all.
    PeImage noResources = minimal_program(true);
    noResources.dirRva[kDirResource] = 0;
    noResources.dirSize[kDirResource] = 0;
    const std::string maximal(255, 's');
    // Only an RCDATA resource named exactly QEL_ICON_STAMP counts. A lower-case name, another
    // type, a numeric id or a longer name all fail, while a stamp only in language 1033 is still
    // read. "dev blue" needs 9 bytes, so 8 fails.
    const Case cases[] = {
        {"PE32+", stamped_program("dev blue", true), 256, 0, "dev blue"},
        {"PE32", stamped_program("dev blue", false), 256, 0, "dev blue"},
        {"UTF-8", stamped_program("\xE6\xB8\xB8\xE6\x88\x8F \xC3\xA9t\xC3\xA9"), 256, 0,
         "\xE6\xB8\xB8\xE6\x88\x8F \xC3\xA9t\xC3\xA9"},
        {"the longest stamp the tool takes", stamped_program(maximal), QEL_ICON_STAMP_READ_SIZE, 0, maximal.c_str()},
        {"exactly room for the text and its zero", stamped_program("dev blue"), 9, 0, "dev blue"},
        {"one byte short", stamped_program("dev blue"), 8, -1, ""},
        {"a line break ends the text", stamped_program("dev\r\nblue"), 4, 0, "dev"},
        {"name in lower case, which the loader does not find",
         build_pe(program_with({{kRcData, u"qel_icon_stamp", 0, 0, bytes_of("x y")}})), 256, -1, ""},
        {"only another language, which the loader falls back to",
         build_pe(program_with({stamp_resource("dev blue", 1033)})), 256, 0, "dev blue"},
        {"the name under another type", build_pe(program_with({{6, u"QEL_ICON_STAMP", 0, 0, bytes_of("x")}})), 256,
         -1, ""},
        {"an id in place of the name", build_pe(program_with({{kRcData, u"", 1, 0, bytes_of("x")}})), 256, -1, ""},
        {"a similar name", build_pe(program_with({{kRcData, u"QEL_ICON_STAMPS", 0, 0, bytes_of("x")}})), 256, -1, ""},
        {"an empty stamp resource", build_pe(program_with({stamp_resource("")})), 256, -1, ""},
        {"no resource directory", build_pe(noResources), 256, -1, ""},
        {"a resource tree without the stamp", build_pe(minimal_program(true)), 256, -1, ""},
        {"not a PE file", bytes_of("MZ just some text that is no program at all, long enough for a DOS header"), 256,
         -1, ""},
        {"an empty file", {}, 256, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = scratch.file("game.exe", c.program);
        // out is one byte larger than size and filled with 'x', so out[c.size] catches any write
        // past the room given.
        std::vector<char> out(c.size + 1, 'x');
        EXPECT_EQ(qel_icon_stamp_read_file(out.data(), c.size, path.c_str()), c.result);
        EXPECT_STREQ(out.data(), c.text);
        EXPECT_EQ(out[c.size], 'x') << "written past size";
    }
    char out[8] = "x";
    // A file that does not exist fails and still empties out.
    EXPECT_EQ(qel_icon_stamp_read_file(out, sizeof out, (scratch.dir / "none.exe").string().c_str()), -1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(qel_icon_stamp_read_file(out, sizeof out, nullptr), -1);
    EXPECT_EQ(qel_icon_stamp_read_file(nullptr, 8, (scratch.dir / "game.exe").string().c_str()), -1);
}

// The crafted programs: the library claims a stamp only where any loader finds that same stamp,
// and leaves the tool to run wherever one might not (the table says what Wine's loader finds).
TEST(ReadFile, ClaimsAStampOnlyWhereAnyLoaderFindsThatStamp)
{
    Scratch scratch("fixtures");
    // Each fixture gives the stamp the library should report (null for none) and the one the
    // loader finds. A claimed stamp must equal the loader's, and where nothing is claimed
    // should_run must answer 1.
    for (const StampFixture &f : stamp_fixtures()) {
        SCOPED_TRACE(f.what);
        const std::string path = scratch.file("game.exe", f.program);
        char out[QEL_ICON_STAMP_READ_SIZE] = "x";
        EXPECT_EQ(qel_icon_stamp_read_file(out, sizeof out, path.c_str()), f.library ? 0 : -1);
        EXPECT_STREQ(out, f.library ? f.library : "");
        if (f.library) {
            EXPECT_STREQ(f.loader, f.library) << "the table claims a stamp the loader does not find";
        }
        // Where the library claims nothing, the tool runs.
        if (!f.library) {
            const char *why = "untouched";
            EXPECT_EQ(qel_icon_stamp_should_run(path.c_str(), "dev blue", nullptr, &why), 1) << why;
        }
    }
}

// Every cut of a stamped program's file, and every field of its tree pointed elsewhere, ends in a
// refusal or the stamp, never in a read outside the file.
TEST(ReadFile, BoundsEveryReadByTheFileAndTheSection)
{
    // First, the program is cut at every length. Whenever a look reports kQelStampRead on a cut
    // file, the text must be the whole "dev blue", never a partial stamp.
    const std::vector<uint8_t> program = stamped_program("dev blue");
    // image is used only to locate a section header. The tree's file offset is read from offset 20
    // of that header, the raw-data pointer in a PE section header.
    const PeImage image = program_with({{3, u"", 1, 1033, {1, 2, 3}}, stamp_resource("dev blue"), {14, u"", 1, 1033, {0, 0, 1, 0}}});
    for (size_t cut = 0; cut < program.size(); ++cut) {
        const std::vector<uint8_t> part(program.begin(), program.begin() + std::ptrdiff_t(cut));
        MemoryFile m{&part};
        const QelIconStampReader r = reader_of(&m);
        char out[256];
        QelIconStampLook look;
        qel_icon_stamp_look(&r, out, sizeof out, &look);
        if (look.found == kQelStampRead) {
            EXPECT_STREQ(out, "dev blue") << cut;
        }
    }
    const uint32_t rsrcAt = section_header_offset(image, 3);
    const size_t tree = get32(program, rsrcAt + 20);
    // Each 4-byte word in the first 0x100 bytes of the tree is overwritten in turn. The values
    // include all ones, offsets near the top of the range, the high bit alone, which the PE
    // resource format uses to flag subdirectories and names, and zero.
    for (size_t at = tree; at < tree + 0x100 && at + 4 <= program.size(); at += 4) {
        for (uint32_t value : {0xFFFFFFFFu, 0x7FFFFFF0u, 0x80000000u, 0x8000FFF0u, 0u}) {
            std::vector<uint8_t> changed = program;
            put32(changed, at, value);
            MemoryFile m{&changed};
            const QelIconStampReader r = reader_of(&m);
            char out[256];
            QelIconStampLook look;
            // Whenever a look succeeds on a damaged tree, its text must still end inside out.
            if (qel_icon_stamp_look(&r, out, sizeof out, &look) == 0) {
                EXPECT_LT(std::strlen(out), sizeof out);
            }
        }
    }
}

// A 64 MiB overlay lies after the image, yet the look must ask the reader for under 64 KiB in
// fewer than 16 reads. stampSize 8 is the length of "dev blue".
TEST(ReadFile, ReadsTheHeadersAndTheTreeNotTheWholeFile)
{
    PeImage image = program_with({stamp_resource("dev blue")});
    image.overlay.assign(64u * 1024 * 1024, 0x5A);
    const std::vector<uint8_t> program = build_pe(image);
    MemoryFile m{&program};
    const QelIconStampReader r = reader_of(&m);
    char out[QEL_ICON_STAMP_READ_SIZE];
    QelIconStampLook look;
    EXPECT_EQ(qel_icon_stamp_look(&r, out, sizeof out, &look), 0);
    EXPECT_STREQ(out, "dev blue");
    EXPECT_EQ(look.stampSize, 8u);
    EXPECT_LT(m.asked, 64u * 1024) << "bytes asked for";
    EXPECT_LT(m.reads, 16) << "reads";
}

// A full look first counts its reads in whole.reads. Then, for each k below that count, a
// MemoryFile with failFrom set to k must make the look return -1, report kQelStampUnreadable and
// leave out empty.
TEST(ReadFile, AReadThatFailsIsUnreadableAtEveryStep)
{
    const std::vector<uint8_t> program = stamped_program("dev blue");
    MemoryFile whole{&program};
    const QelIconStampReader all = reader_of(&whole);
    char out[64];
    QelIconStampLook look;
    ASSERT_EQ(qel_icon_stamp_look(&all, out, sizeof out, &look), 0);
    for (int k = 0; k < whole.reads; ++k) {
        SCOPED_TRACE(k);
        MemoryFile m{&program};
        m.failFrom = k;
        const QelIconStampReader r = reader_of(&m);
        std::strcpy(out, "x");
        EXPECT_EQ(qel_icon_stamp_look(&r, out, sizeof out, &look), -1);
        EXPECT_EQ(look.found, kQelStampUnreadable);
        EXPECT_EQ(out[0], 0);
    }
}

// ---- real programs ------------------------------------------------------------------------------

namespace {

// isSigned marks the file that should_run must refuse for its signature.
struct RealFile {
    std::string path;
    bool isSigned;
};

// Programs made by mingw-w64 in this build and those fetched by scripts/fetch-real-programs.
std::vector<RealFile> real_files()
{
    // Build-configured paths that are empty are skipped, and fetched programs are listed only when
    // present on disk. The shim file is the one entry marked signed.
    std::vector<RealFile> files;
    for (const char *p : {QEL_REAL_PROGRAM64, QEL_REAL_PROGRAM64_STRIPPED, QEL_REAL_PROGRAM32, QEL_REAL_PROGRAM32_STRIPPED})
        if (std::string(p).size()) files.push_back({p, false});
    const fs::path fetched = QEL_REAL_PROGRAMS;
    for (const char *name : {"7za-x64.exe", "7za-ia32.exe", "7za-arm64.exe"})
        if (fs::exists(fetched / name)) files.push_back({(fetched / name).string(), false});
    if (fs::exists(fetched / "shimx64.efi.signed")) files.push_back({(fetched / "shimx64.efi.signed").string(), true});
    return files;
}

}  // namespace

// The test is skipped when no real program exists. Each real program must carry no stamp, and
// should_run answers 0 only for the signed one, with the signature reason.
TEST(RealProgramFiles, CarryNoStampAndOnlyTheSignedOneIsRefused)
{
    const std::vector<RealFile> files = real_files();
    if (files.empty()) GTEST_SKIP() << "no mingw-w64 tool chain and no fetched programs (scripts/fetch-real-programs)";
    for (const RealFile &f : files) {
        SCOPED_TRACE(f.path);
        char out[QEL_ICON_STAMP_READ_SIZE] = "x";
        EXPECT_EQ(qel_icon_stamp_read_file(out, sizeof out, f.path.c_str()), -1);
        EXPECT_EQ(out[0], 0);
        const char *why = "untouched";
        EXPECT_EQ(qel_icon_stamp_should_run(f.path.c_str(), "dev blue", nullptr, &why), f.isSigned ? 0 : 1);
        EXPECT_STREQ(why, f.isSigned ? "the program is signed, and a stamp would break its signature" : "untouched");
    }
}

#ifndef _WIN32
// What the tool writes is what read_file reads: real programs stamped by the native tool.
TEST(RealProgramFiles, ReadBackWhatTheToolStamped)
{
    // The test is skipped without a native tool. Each unsigned real program is stamped with an ICO
    // holding a 16x16 BMP and a 32x32 PNG image, and with a UTF-8 stamp passed through the shell.
    if (std::string(QEL_NATIVE_TOOL).empty()) GTEST_SKIP() << "no native tool in this build";
    Scratch scratch("real_stamped");
    const std::string ico = scratch.file("blue.ico", build_ico({bmp_image(16, 16), png_image(32, 32)}));
    const std::string stamp = "nightly \xE6\xB8\xB8\xE6\x88\x8F 42";
    int stamped = 0;
    for (const RealFile &f : real_files()) {
        if (f.isSigned) continue;
        SCOPED_TRACE(f.path);
        const std::string copy = (scratch.dir / fs::path(f.path).filename()).string();
        // A copy in the scratch folder is stamped so the listed files themselves keep no stamp.
        // overwrite_existing is there because the copy is named by file name alone.
        fs::copy_file(f.path, copy, fs::copy_options::overwrite_existing);
        const std::string log = (scratch.dir / "log.txt").string();
        int status = 0;
        output_of(shell_quote(QEL_NATIVE_TOOL) + " " + shell_quote(copy) + " " + shell_quote(ico) + " " +
                      shell_quote(stamp) + " " + shell_quote(log),
                  &status);
        ASSERT_EQ(status, 0) << "the tool did not stamp it";
        char out[QEL_ICON_STAMP_READ_SIZE];
        EXPECT_EQ(qel_icon_stamp_read_file(out, sizeof out, copy.c_str()), 0);
        EXPECT_EQ(std::string(out), stamp);
        const char *why = "untouched";
        // After stamping, the same stamp makes should_run answer 0 with the "already carries"
        // reason, while another stamp still answers 1 against the same log.
        EXPECT_EQ(qel_icon_stamp_should_run(copy.c_str(), stamp.c_str(), log.c_str(), &why), 0);
        EXPECT_STREQ(why, "the program already carries this stamp");
        EXPECT_EQ(qel_icon_stamp_should_run(copy.c_str(), "another", log.c_str(), &why), 1);
        ++stamped;
    }
    // If every listed program was signed, none was stamped and the test counts as skipped.
    if (stamped == 0) GTEST_SKIP() << "no real programs";
}
#endif
