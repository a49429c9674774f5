// The shipped tool's run end to end, stage by stage: a program stamped with its resources read back,
// the symbols, appended data and checksum it keeps, paths of every form; the wait for a program
// file that is in use, and a program file that cannot be written; a signed program left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "icon_stamp_tool.h"
#include "ico_builder.h"
#include "pe_builder.h"
#include "tool_harness.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace qel_tool_test;
using qel_test::build_ico;
using qel_test::IcoImage;

namespace {

std::vector<uint8_t> image_bytes(const std::vector<uint8_t> &ico, size_t index)
{
    const size_t e = qel_test::ico_entry_offset(index);
    const uint32_t n = qel_test::get32(ico, e + 8);
    const uint32_t at = qel_test::get32(ico, e + 12);
    return std::vector<uint8_t>(ico.begin() + at, ico.begin() + at + n);
}

#ifdef _WIN32
int run_windows_program(const fs::path &program)
{
    Start s;
    return run_process(program, s);
}
#else
int run_windows_program(const fs::path &program)
{
    Start s;
    s.args = {"run", program.string()};
    return run_process(QEL_WINE_SH, s);
}
#endif

// ---- success ----------------------------------------------------------------------------------------

struct Program {
    const char *what;
    std::vector<uint8_t> bytes;
};

std::vector<Program> programs()
{
    std::vector<Program> out;
    if (!sample_program_path().empty())
        out.push_back({"mingw-built sample", program_bytes()});
    out.push_back({"built PE32+", qel_test::build_pe(qel_test::minimal_program(true))});
    out.push_back({"built PE32", qel_test::build_pe(qel_test::minimal_program(false))});
    return out;
}

TEST(ToolSuccess, StampsTheProgramAndTheResourcesReadBack)
{
    const std::vector<uint8_t> ico = build_ico(three_images());
    for (const Program &p : programs()) {
        Folder f("success");
        prepare(f, ico, p.bytes);
        EXPECT_EQ(run_process(tool_path(), args(f, "dev blue")), 0) << p.what;
        EXPECT_EQ(log_lines(f.log), std::vector<std::string>{line(success(3, 1, "dev blue", 0), f)}) << p.what;
        EXPECT_EQ(f.names(), kFixtureNames) << p.what << ": no side file stays";
        for (size_t i = 0; i < 3; ++i) {
            const Resource icon = read_resource(f.exe, RT_ICON, MAKEINTRESOURCEW(i + 1));
            EXPECT_TRUE(icon.found) << p.what << " RT_ICON " << i + 1;
            EXPECT_EQ(icon.bytes, image_bytes(ico, i)) << p.what << " RT_ICON " << i + 1;
        }
        EXPECT_EQ(read_resource(f.exe, RT_GROUP_ICON, MAKEINTRESOURCEW(1)).bytes, expected_group(ico)) << p.what;
        const std::string stamp = "dev blue";
        EXPECT_EQ(stamp_bytes(f.exe), std::vector<uint8_t>(stamp.begin(), stamp.end())) << p.what;
        const std::vector<uint8_t> stamped = bytes_of(f.exe);
        ASSERT_GE(stamped.size(), 64u);
        const uint32_t coff = qel_test::get32(stamped, 60) + 4;
        const uint32_t symbols = qel_test::get32(stamped, coff + 8);
        const uint32_t programSymbols = qel_test::get32(p.bytes, qel_test::get32(p.bytes, 60) + 12);
        // A symbol table is kept where the writer carried it along with the appended data (our writer
        // on both hosts).
        EXPECT_EQ(symbols != 0, programSymbols != 0) << p.what << ": symbol table pointer kept";
        if (symbols != 0) {
            ASSERT_NE(programSymbols, 0u) << p.what;
            ASSERT_LE(symbols, stamped.size()) << p.what;
            EXPECT_EQ(std::vector<uint8_t>(stamped.begin() + symbols, stamped.end()),
                      std::vector<uint8_t>(p.bytes.begin() + programSymbols, p.bytes.end()))
                << p.what << ": the symbols and their string table moved whole";
            EXPECT_EQ(qel_test::get32(stamped, coff + 12), qel_test::get32(p.bytes, qel_test::get32(p.bytes, 60) + 16))
                << p.what;
        } else {
            EXPECT_EQ(qel_test::get32(stamped, coff + 12), 0u) << p.what << ": symbol count cleared with the pointer";
        }
        EXPECT_EQ(qel_icon_stamp_pe_check(p.bytes.data(), p.bytes.size(), stamped.data(), stamped.size(), nullptr), 0)
            << p.what;
    }
}

TEST(ToolSuccess, StampIsStoredWholeWithoutTerminatorAndLoggedUnescaped)
{
    const std::string cases[] = {
        utf8_stamp(127, 1),               // 255 bytes, the longest stamp
        "say \"hi\" | dev \\ \\\"",   // double quotes, a vertical bar, backslashes
        "a",
    };
    ASSERT_EQ(cases[0].size(), 255u);
    for (const std::string &stamp : cases) {
        Folder f("stamp");
        prepare(f, build_ico(three_images()));
        EXPECT_EQ(run_process(tool_path(), args(f, stamp)), 0) << stamp;
        EXPECT_EQ(log_lines(f.log), std::vector<std::string>{line(success(3, 1, stamp, 0), f)}) << stamp;
        EXPECT_EQ(stamp_bytes(f.exe), std::vector<uint8_t>(stamp.begin(), stamp.end())) << stamp;
    }
}

TEST(ToolSuccess, ThirtyTwoImagesAndAnIconFileOfExactly16MiB)
{
    std::vector<IcoImage> images;
    for (int i = 0; i < 32; ++i)
        images.push_back(i % 4 == 3 ? qel_test::png_image(uint8_t(8 + i), uint8_t(8 + i))
                                    : qel_test::bmp_image(uint8_t(8 + i), uint8_t(8 + i)));
    std::vector<uint8_t> ico = build_ico(images);
    ico.resize(0x1000000, 0);  // bytes that no entry covers are ignored
    Folder f("thirtytwo");
    prepare(f, ico);
    EXPECT_EQ(run_process(tool_path(), args(f, "dev")), 0);
    EXPECT_EQ(log_lines(f.log), std::vector<std::string>{line(success(32, 8, "dev", 0), f)});
    for (size_t i = 0; i < 32; ++i)
        EXPECT_EQ(read_resource(f.exe, RT_ICON, MAKEINTRESOURCEW(i + 1)).bytes, image_bytes(ico, i)) << i + 1;
    const Resource group = read_resource(f.exe, RT_GROUP_ICON, MAKEINTRESOURCEW(1));
    EXPECT_EQ(group.bytes.size(), 454u);
    EXPECT_EQ(group.bytes, expected_group(ico));
}

TEST(ToolSuccess, ReStampReplacesTheStampAndDropsTheEarlierStampsExtraImages)
{
    Folder f("restamp");
    const std::vector<uint8_t> first = build_ico(three_images());
    const std::vector<uint8_t> second = build_ico({qel_test::png_image(48, 48)});
    prepare(f, first);
    ASSERT_EQ(run_process(tool_path(), args(f, "dev first")), 0);
    write_bytes(f.ico, second);
    ASSERT_EQ(run_process(tool_path(), args(f, "rel second")), 0);
    EXPECT_EQ(log_lines(f.log), (std::vector<std::string>{line(success(3, 1, "dev first", 0), f),
                                                          line(success(1, 1, "rel second", 0), f)}));
    const std::string stamp = "rel second";
    EXPECT_EQ(stamp_bytes(f.exe), std::vector<uint8_t>(stamp.begin(), stamp.end()));
    EXPECT_EQ(read_resource(f.exe, RT_ICON, MAKEINTRESOURCEW(1)).bytes, image_bytes(second, 0));
    EXPECT_EQ(read_resource(f.exe, RT_GROUP_ICON, MAKEINTRESOURCEW(1)).bytes, expected_group(second));
    // Images 2 and 3 belonged to the earlier stamp's group alone: no group refers to them now.
    EXPECT_FALSE(read_resource(f.exe, RT_ICON, MAKEINTRESOURCEW(2)).found);
    EXPECT_FALSE(read_resource(f.exe, RT_ICON, MAKEINTRESOURCEW(3)).found);
}

TEST(ToolSuccess, StampedSampleProgramStillRuns)
{
    if (sample_program_path().empty() || !can_run_windows_programs())
        GTEST_SKIP() << "needs the mingw-built sample and a way to run Windows programs";
    Folder f("runs");
    prepare(f, build_ico(three_images()));
    ASSERT_EQ(run_process(tool_path(), args(f, "dev blue")), 0);
    ASSERT_NE(bytes_of(f.exe), program_bytes());
    EXPECT_EQ(run_windows_program(f.exe), 42);
}

#ifndef _WIN32
// How many lines of `objdump` `what` on `file` begin a symbol ("[") or a DWARF entry; -1 when
// objdump does not read the file.
int objdump_count(const char *what, const fs::path &file)
{
    const std::string command = std::string("'") + QEL_OBJDUMP + "' " + what + " '" + file.string() + "' 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    int count = 0;
    char text[4096];
    while (std::fgets(text, sizeof text, pipe))
        if (text[0] == '[' || std::strstr(text, "DW_TAG")) ++count;
    return pclose(pipe) == 0 ? count : -1;
}

// An unstripped program names its DWARF sections through the string table behind its symbols:
// stamp after stamp, binutils still reads the symbols and the debug information as before, and
// the program still runs.
TEST(ToolSuccess, UnstrippedProgramKeepsItsSymbolsAndDebugInformationStampAfterStamp)
{
    if (std::string(QEL_SAMPLE_DEBUG).empty() || std::string(QEL_OBJDUMP).empty())
        GTEST_SKIP() << "needs the mingw-built sample with debug information and binutils' objdump";
    Folder f("unstripped");
    const fs::path built = QEL_SAMPLE_DEBUG;
    prepare(f, build_ico(three_images()), bytes_of(built));
    ASSERT_EQ(run_process(tool_path(), args(f, "dev first")), 0);
    write_bytes(f.ico, build_ico({qel_test::png_image(48, 48)}));
    ASSERT_EQ(run_process(tool_path(), args(f, "dev second")), 0);
    EXPECT_EQ(log_lines(f.log), (std::vector<std::string>{line(success(3, 1, "dev first", 0), f),
                                                          line(success(1, 1, "dev second", 0), f)}));
    for (const char *what : {"-t", "--dwarf=info"}) {
        const int before = objdump_count(what, built);
        EXPECT_GT(before, 0) << what;
        EXPECT_EQ(objdump_count(what, f.exe), before) << "objdump " << what << " reads the stamped program differently";
    }
    if (can_run_windows_programs()) {
        EXPECT_EQ(run_windows_program(f.exe), 42);
    }
}
#endif

// The PE checksum as the platform's 16-bit loop computes it, the checksum field counted as zero.
uint32_t pe_checksum_of(const std::vector<uint8_t> &b)
{
    const uint64_t field = uint64_t(qel_test::get32(b, 60)) + 24 + 64;
    uint64_t sum = 0;
    for (size_t i = 0; i < b.size(); i += 2) {
        uint32_t word = b[i] | (i + 1 < b.size() ? uint32_t(b[i + 1]) << 8 : 0u);
        if (i >= field && i < field + 4) word = 0;
        sum += word;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return uint32_t(sum + b.size());
}

// The end of the sections' raw data: what lies after it is the program's appended data.
size_t raw_end_of(const std::vector<uint8_t> &b)
{
    const size_t pe = qel_test::get32(b, 60);
    const size_t count = b[pe + 6] | b[pe + 7] << 8;
    const size_t table = pe + 24 + (b[pe + 20] | b[pe + 21] << 8);
    size_t end = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t size = qel_test::get32(b, table + 40 * i + 16), at = qel_test::get32(b, table + 40 * i + 20);
        if (size && at + size > end) end = at + size;
    }
    return end;
}

// The tool writes with our own resource writer on every host: a program that carries COFF symbols
// and a game's data behind its sections keeps both, unchanged, at the end of the stamped program;
// the symbol table pointer follows the symbols; its checksum is exact again; and it still runs.
TEST(ToolSuccess, AppendedDataAndSymbolsAreKeptAndTheChecksumIsExact)
{
    if (sample_program_path().empty())
        GTEST_SKIP() << "needs the mingw-built sample";
    std::vector<uint8_t> program = program_bytes();
    const size_t pe = qel_test::get32(program, 60);
    ASSERT_NE(qel_test::get32(program, pe + 12), 0u) << "the sample carries COFF symbols";
    const size_t rawEnd = raw_end_of(program);
    ASSERT_LT(rawEnd, program.size()) << "the symbols lie after the sections";
    for (uint32_t i = 0; i < 100000; ++i)
        program.push_back(uint8_t(i * 7 + 3));
    qel_test::put32(program, pe + 24 + 64, pe_checksum_of(program));

    Folder f("appended");
    prepare(f, build_ico(three_images()), program);
    ASSERT_EQ(run_process(tool_path(), args(f, "dev blue")), 0);
    EXPECT_EQ(log_lines(f.log), std::vector<std::string>{line(success(3, 1, "dev blue", 0), f)});
    const std::vector<uint8_t> stamped = bytes_of(f.exe);
    const std::vector<uint8_t> appended(program.begin() + rawEnd, program.end());
    ASSERT_GE(stamped.size(), appended.size());
    EXPECT_EQ(std::vector<uint8_t>(stamped.end() - appended.size(), stamped.end()), appended)
        << "the symbols and the appended data are not the stamped program's end";
    // COFF PointerToSymbolTable and NumberOfSymbols.
    const uint32_t symbols = qel_test::get32(program, pe + 12), moved = qel_test::get32(stamped, pe + 12);
    ASSERT_NE(moved, 0u) << "the symbol table pointer was dropped";
    ASSERT_LE(moved, stamped.size());
    EXPECT_EQ(std::vector<uint8_t>(stamped.begin() + moved, stamped.end()),
              std::vector<uint8_t>(program.begin() + symbols, program.end()))
        << "the symbol table pointer did not follow the symbols";
    EXPECT_EQ(qel_test::get32(stamped, pe + 16), qel_test::get32(program, pe + 16));
    EXPECT_EQ(qel_test::get32(stamped, pe + 24 + 64), pe_checksum_of(stamped)) << "checksum not exact";
    EXPECT_EQ(read_resource(f.exe, RT_GROUP_ICON, MAKEINTRESOURCEW(1)).bytes, expected_group(build_ico(three_images())));
    if (can_run_windows_programs()) {
        EXPECT_EQ(run_windows_program(f.exe), 42);
    }
}

TEST(ToolSuccess, EmptyLogPathWritesNothingAndStillStamps)
{
    Folder f("nolog");
    prepare(f, build_ico(three_images()));
    Start s = args(f, "dev blue");
    s.args[3] = "";
    s.stderrFile = f.dir / "stderr.txt";
    EXPECT_EQ(run_process(tool_path(), s), 0);
    EXPECT_TRUE(bytes_of(s.stderrFile).empty());
    const std::string stamp = "dev blue";
    EXPECT_EQ(stamp_bytes(f.exe), std::vector<uint8_t>(stamp.begin(), stamp.end()));
}

#ifndef _WIN32
// A program path whose UTF-8 form is longer than 1023 bytes is written whole into the line, as any
// path the game's calls take is. (Not tried under Wine, where this test's own reading of the stamp,
// a load of the program as data, takes no path past the classic limit.)
TEST(ToolSuccess, ProgramPathPastAThousandBytesIsWrittenWhole)
{
    Folder f("longpath");
    fs::path deep = f.dir;
    for (int i = 0; i < 6; ++i)
        deep /= std::string(200, char('a' + i));
    fs::create_directories(deep);
    const fs::path exe = deep / "game.exe";
    write_bytes(exe, program_bytes());
    write_bytes(f.ico, build_ico(three_images()));
    ASSERT_GT(utf8(exe).size(), 1023u);
    Start s = args(f, "dev");
    s.args[0] = utf8(exe);
    EXPECT_EQ(run_process(tool_path(), s), 0);
    EXPECT_EQ(log_lines(f.log), std::vector<std::string>{line(success(3, 1, "dev", 0), utf8(exe), utf8(f.ico))});
    const std::string stamp = "dev";
    EXPECT_EQ(stamp_bytes(exe), std::vector<uint8_t>(stamp.begin(), stamp.end()));
}
#endif

// A program, its icon file and its log at paths well past the platform's classic 260-character
// limit are stamped on both hosts. On Windows the loader (the survey and the read-back) takes no
// such path even in its extended-length form: it is given the short form.
TEST(ToolSuccess, ProgramIconAndLogPastTheClassicPathLimitAreStamped)
{
    Folder f("deep");
    fs::path deep = f.dir;
    while (utf8(deep / "game.exe").size() < 300)
        deep /= std::string(40, char('a' + utf8(deep).size() % 26));
    fs::create_directories(deep);
    const fs::path exe = deep / "game.exe";
    const fs::path ico = deep / "icon.ico";
    const fs::path log = deep / "run.log";
    write_bytes(exe, program_bytes());
    write_bytes(ico, build_ico(three_images()));
    Start s;
    s.args = {utf8(exe), utf8(ico), "dev", utf8(log)};
    EXPECT_EQ(run_process(tool_path(), s), 0);
    EXPECT_EQ(log_lines(log), std::vector<std::string>{line(success(3, 1, "dev", 0), utf8(exe), utf8(ico))});
    // Read back from a short path: the test's own loading of the program as data has the limit too.
    write_bytes(f.dir / "stamped.exe", bytes_of(exe));
    EXPECT_EQ(stamp_bytes(f.dir / "stamped.exe"), std::vector<uint8_t>({'d', 'e', 'v'}));
    const std::vector<std::string> names = names_in(deep);
    EXPECT_EQ(names, kFixtureNames) << "no side file stays";
}

// Program and icon given relative to the working folder with '.' and '..' on the way (on Windows the
// file calls take them in their extended-length form, which is made from the normalised full
// path): stamped, no side file left, and the log shows both paths as given. Natively the program's
// path passes the platform's classic 260-character limit; under Wine it stays below it, since
// Wine's loading of a program as data (the read-back) does not take longer paths.
TEST(ToolSuccess, RelativePathsAreStampedAndLoggedAsGiven)
{
    Folder f("relative");
#ifdef _WIN32
    const size_t folderChars = 40;
#else
    const size_t folderChars = 150;
#endif
    const std::string a(folderChars, 'a');
    const std::string b(folderChars, 'b');
    fs::create_directories(f.dir / a / b);
    fs::create_directories(f.dir / "other");
    write_bytes(f.dir / a / b / "game.exe", program_bytes());
    write_bytes(f.dir / a / b / "icon.ico", build_ico(three_images()));
#ifdef _WIN32
    const std::string sep = "\\";
#else
    const std::string sep = "/";
#endif
    const std::string exe = "other" + sep + ".." + sep + a + sep + "." + sep + b + sep + "game.exe";
    const std::string ico = a + sep + b + sep + "icon.ico";
#ifndef _WIN32
    ASSERT_GT(utf8(fs::absolute(f.dir / a / b / "game.exe")).size(), 300u);
#endif
    Start s;
    s.args = {exe, ico, "dev far", utf8(f.log)};
    s.cwd = f.dir;
    EXPECT_EQ(run_process(tool_path(), s), 0);
    EXPECT_EQ(log_lines(f.log), std::vector<std::string>{line(success(3, 1, "dev far", 0), exe, ico)});
    const std::string stamp = "dev far";
    EXPECT_EQ(stamp_bytes(f.dir / a / b / "game.exe"), std::vector<uint8_t>(stamp.begin(), stamp.end()));
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(f.dir / a / b))
        left.push_back(utf8(entry.path().filename()));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"game.exe", "icon.ico"}));
}

// ---- the wait ---------------------------------------------------------------------------------------

TEST(ToolWait, ProgramReleasedAfterAboutTwoAndAHalfSecondsIsStampedAfterTheWait)
{
    Folder f("wait_release");
    prepare(f, build_ico(three_images()));
    Holder h = hold(f.exe, 2450, f.dir / "held");
    ASSERT_TRUE(wait_for(h.ready));
    EXPECT_EQ(run_process(tool_path(), args(f, "dev")), 0);
    EXPECT_EQ(wait_process(h.process), 0);
    const std::vector<std::string> lines = log_lines(f.log);
    ASSERT_EQ(lines.size(), 1u);
    // The tool polls every 100 ms from its own start: 2500 when it starts at once; a slower start
    // of the process lands on an earlier step.
    const std::string before = "qel_icon_stamp: stamped: 3 images (1 PNG), stamp \"dev\", after ";
    ASSERT_EQ(lines[0].rfind(before, 0), 0u) << lines[0];
    const unsigned long waited = std::stoul(lines[0].substr(before.size()));
    EXPECT_EQ(lines[0], line(success(3, 1, "dev", waited), f));
    EXPECT_EQ(waited % 100, 0u);
    EXPECT_GT(waited, 0u);
    EXPECT_LE(waited, 2500u);
    std::printf("waited %lu ms\n", waited);
}

TEST(ToolWait, ProgramHeldPastTenSecondsIsNotStamped)
{
    Folder f("wait_timeout");
    const std::vector<uint8_t> program = prepare(f, build_ico(three_images()));
    Holder h = hold(f.exe, 20000, f.dir / "held");  // well past the last attempt, even on a busy machine
    ASSERT_TRUE(wait_for(h.ready));
    EXPECT_EQ(run_process(tool_path(), args(f, "dev")), 1);
    EXPECT_EQ(wait_process(h.process), 0);
    EXPECT_EQ(log_lines(f.log),
              std::vector<std::string>{line("not stamped: the program file was still in use after 10000 ms (" +
                                                error_text(32) + "); the next exit tries again",
                                            f)});
    EXPECT_EQ(bytes_of(f.exe), program);
    EXPECT_EQ(f.names(), (std::vector<std::string>{"game.exe", "held", "icon.ico", "run.log"}));
}

// What the tool's own exclusive open of `p` fails with, when this process tries it.
DWORD open_error(const fs::path &p)
{
    HANDLE h = CreateFileW(p.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError();
    CloseHandle(h);
    return 0;
}

std::string cannot_be_written(DWORD code)
{
    return "not stamped: the program file cannot be written (" + error_text(code) +
           "): the folder may be one this account cannot write to; the program keeps its icon";
}

// A device or a pipe named as the program: not stamped at once with the wait's line and the code
// the icon stage gives, never a wait for a writer or a copy of a device.
TEST(ToolWait, ProgramThatIsADeviceOrAPipeIsNotStampedWithoutWaiting)
{
    Folder f("exe_device");
    prepare(f, build_ico(three_images()));
    std::vector<std::string> names = kFixtureNames;
#ifdef _WIN32
    const std::vector<std::string> programs = {"NUL", "\\\\.\\NUL", "\\\\.\\pipe\\qel-no-such-pipe"};
#else
    const fs::path pipe = f.dir / "pipe.exe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    names.push_back("pipe.exe");
    const Socket socket(f.dir / "socket.exe");
    ASSERT_TRUE(socket.made);
    names.push_back("socket.exe");
    const std::vector<std::string> programs = {utf8(pipe), "/dev/null", utf8(socket.path), "/proc/self/mem"};
#endif
    for (const std::string &program : programs) {
        fs::remove(f.log);
        Start s = args(f, "dev");
        s.args[0] = program;
        EXPECT_EQ(run_process(tool_path(), s), 1) << program;
        EXPECT_EQ(log_lines(f.log), std::vector<std::string>{line(cannot_be_written(50), program, utf8(f.ico))})
            << program;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(f.names(), names) << "nothing is made beside the program";
}

// A program file that this account cannot write: the cannot-be-written line at the first attempt.
// Natively root writes any file, so there the tool runs as the unprivileged account 65534. On
// Windows the file carries the read-only attribute; Wine run as root does not hold that against
// the opener, and the case is skipped where this process itself can open the file for writing.
TEST(ToolWait, ReadOnlyProgramIsNotStampedWithoutWaiting)
{
    Folder f("readonly");
    const std::vector<uint8_t> program = prepare(f, build_ico(three_images()));
    Start s = args(f, "dev");
#ifdef _WIN32
    ASSERT_TRUE(SetFileAttributesW(f.exe.wstring().c_str(), FILE_ATTRIBUTE_READONLY));
    const DWORD expected = open_error(f.exe);
    if (expected == 0) {
        SetFileAttributesW(f.exe.wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
        GTEST_SKIP() << "this account may write read-only files here (Wine run as root)";
    }
#else
    const DWORD expected = 5;
    write_bytes(f.log, {});
    ASSERT_EQ(chmod(f.exe.c_str(), 0444), 0);
    ASSERT_EQ(chmod(f.log.c_str(), 0666), 0);
    ASSERT_EQ(chmod(f.dir.c_str(), 0755), 0);
    s.asOtherUser = true;
#endif
    const int status = run_process(tool_path(), s);
#ifdef _WIN32
    SetFileAttributesW(f.exe.wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
#endif
    if (status == 126 || status == 127)
        GTEST_SKIP() << "the tool cannot be started as the unprivileged account from this build folder";
    EXPECT_EQ(status, 1);
    EXPECT_EQ(log_lines(f.log), std::vector<std::string>{line(cannot_be_written(expected), f)});
    EXPECT_EQ(bytes_of(f.exe), program);
    EXPECT_EQ(f.names(), kFixtureNames);
}

#ifndef _WIN32
const char kUnwritableReason[] = "the program file or its folder cannot be written by this account";

// should_run's answer for `exe` as the unprivileged account (a forked child that takes it on): 1 or
// 0 as the call gives it, with 0 only for the unwritable place's reason; -1 when it could not be asked.
int should_run_as_other(const fs::path &exe, const fs::path &log)
{
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        const char *why = "";
        const int run = qel_icon_stamp_should_run(exe.c_str(), "dev", log.c_str(), &why);
        _exit(run == 1 ? 1 : std::strcmp(why, kUnwritableReason) == 0 ? 0 : 2);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) > 1)
        return -1;
    return WEXITSTATUS(status);
}

// Where the tool can only fail, the game's should_run says so, so that the game does not start it
// at every exit: a program without write bits, which the tool's file layer takes as read-only even
// for root; and, as another account, a program in a sticky folder that is neither its own nor in
// a folder of its own, which the swap cannot rename over. That swap leaves no backup behind.
TEST(ToolWait, ShouldRunAgreesWithTheToolWhereTheToolCanOnlyFail)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: root's own view of a read-only file, and another account to run as";
    {
        Folder f("readonly_root");
        const std::vector<uint8_t> program = prepare(f, build_ico(three_images()));
        ASSERT_EQ(chmod(f.exe.c_str(), 0444), 0);
        const char *why = "";
        EXPECT_EQ(qel_icon_stamp_should_run(f.exe.c_str(), "dev", f.log.c_str(), &why), 0);
        EXPECT_STREQ(why, kUnwritableReason);
        EXPECT_EQ(run_process(tool_path(), args(f, "dev")), 1);
        EXPECT_EQ(log_lines(f.log), std::vector<std::string>{line(cannot_be_written(5), f)});
        EXPECT_EQ(bytes_of(f.exe), program);
    }
    {
        Folder f("sticky");
        const std::vector<uint8_t> program = prepare(f, build_ico(three_images()));
        write_bytes(f.log, {});
        ASSERT_EQ(chmod(f.exe.c_str(), 0666), 0);
        ASSERT_EQ(chmod(f.log.c_str(), 0666), 0);
        ASSERT_EQ(chmod(f.dir.c_str(), 01777), 0);
        EXPECT_EQ(should_run_as_other(f.exe, f.log), 0);
        // Without the sticky bit the same place is one the account may stamp.
        ASSERT_EQ(chmod(f.dir.c_str(), 0777), 0);
        EXPECT_EQ(should_run_as_other(f.exe, f.log), 1);
        ASSERT_EQ(chmod(f.dir.c_str(), 01777), 0);
        Start s = args(f, "dev");
        s.asOtherUser = true;
        const int status = run_process(tool_path(), s);
        if (status == 126 || status == 127)
            GTEST_SKIP() << "the tool cannot be started as the unprivileged account from this build folder";
        EXPECT_EQ(status, 1);
        const std::vector<std::string> lines = log_lines(f.log);
        ASSERT_EQ(lines.size(), 1u) << lines[0];
        EXPECT_NE(lines[0].find("not stamped: the stamped copy could not take the program's place"), std::string::npos)
            << lines[0];
        EXPECT_EQ(bytes_of(f.exe), program);
        EXPECT_EQ(f.names(), kFixtureNames) << "no backup is left that no later run could remove";
    }
}
#endif

// A folder where the program file should be cannot be opened for writing by any account.
TEST(ToolWait, ProgramPathNamingAFolderIsNotStampedWithoutWaiting)
{
    Folder f("folder");
    prepare(f, build_ico(three_images()));
    fs::remove(f.exe);
    fs::create_directory(f.exe);
    const DWORD expected = open_error(f.exe);
    ASSERT_NE(expected, 0u);
    ASSERT_NE(expected, 32u);
    EXPECT_EQ(run_process(tool_path(), args(f, "dev")), 1);
    EXPECT_EQ(log_lines(f.log), std::vector<std::string>{line(cannot_be_written(expected), f)});
    EXPECT_EQ(f.names(), (std::vector<std::string>{"game.exe", "icon.ico", "run.log"}));
    EXPECT_TRUE(fs::is_directory(f.exe));
}

// ---- a signed program -------------------------------------------------------------------------------

// A signed program: its certificate table (directory 4, a file offset) ends the file. The tool
// looks before it makes anything beside the program.
std::vector<uint8_t> signed_program(std::vector<uint8_t> program)
{
    const uint32_t at = qel_test::align_up(uint32_t(program.size()), 8);
    program.resize(at, 0);
    std::vector<uint8_t> certificate(24, 0x5C);
    qel_test::put32(certificate, 0, uint32_t(certificate.size()));  // dwLength
    qel_test::put16(certificate, 4, 0x0200);                        // revision 2
    qel_test::put16(certificate, 6, 0x0002);                        // PKCS #7 signed data
    program.insert(program.end(), certificate.begin(), certificate.end());
    const uint32_t opt = qel_test::get32(program, 60) + 24;
    const uint32_t dirs = opt + (qel_test::get16(program, opt) == 0x20B ? 112 : 96);
    qel_test::put32(program, dirs + 4 * 8, at);
    qel_test::put32(program, dirs + 4 * 8 + 4, uint32_t(certificate.size()));
    return program;
}

TEST(ToolRefusals, SignedProgramIsNotStampedAndStaysByteIdentical)
{
    const std::string expected =
        "not stamped: the program is signed, and a stamp would break its signature; the program keeps its icon";
    std::vector<std::pair<const char *, std::vector<uint8_t>>> programs = {
        {"built PE32+", qel_test::build_pe(qel_test::minimal_program(true))},
        {"built PE32", qel_test::build_pe(qel_test::minimal_program(false))},
    };
    if (!sample_program_path().empty())
        programs.push_back({"mingw-built sample", program_bytes()});
    for (const auto &p : programs) {
        Folder f("signed");
        const std::vector<uint8_t> program = prepare(f, build_ico(three_images()), signed_program(p.second));
        EXPECT_EQ(run_process(tool_path(), args(f, "dev blue")), 1) << p.first;
        EXPECT_EQ(log_lines(f.log), std::vector<std::string>{line(expected, f)}) << p.first;
        EXPECT_EQ(bytes_of(f.exe), program) << p.first;
        EXPECT_EQ(f.names(), kFixtureNames) << p.first << ": nothing made beside the program";
    }
}

}  // namespace
