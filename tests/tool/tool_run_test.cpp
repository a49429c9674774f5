// The shipped tool end to end: command line, refusals, success with the resources read back, the
// wait for a program file that is in use, and the removal of what earlier runs left beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include "icon_stamp_tool.h"
#include "ico_builder.h"
#include "pe_builder.h"
#include "tool_harness.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace qel_tool_test;
using qel_test::build_ico;
using qel_test::IcoImage;

namespace {

const std::string kUsage = "usage: qel_icon_stamp EXE ICO STAMP LOG (it is started by the game as it exits)";
const std::string kTail = "; the game does not try this icon again";
#ifdef _WIN32
const std::string kStreamLineEnd = "\r\n";  // the standard error stream is a text stream there
#else
const std::string kStreamLineEnd = "\n";
#endif

std::vector<IcoImage> three_images()
{
    return {qel_test::bmp_image(16, 16), qel_test::bmp_image(32, 32), qel_test::png_image(0, 0)};
}

// The group directory as it must be stored: the file's first 6 bytes, then per image the first
// 12 bytes of its directory entry and its id.
std::vector<uint8_t> expected_group(const std::vector<uint8_t> &ico)
{
    const size_t count = size_t(ico[4]) | size_t(ico[5]) << 8;
    std::vector<uint8_t> group(ico.begin(), ico.begin() + 6);
    for (size_t i = 0; i < count; ++i) {
        const size_t e = qel_test::ico_entry_offset(i);
        group.insert(group.end(), ico.begin() + long(e), ico.begin() + long(e) + 12);
        group.push_back(uint8_t(i + 1));
        group.push_back(0);
    }
    return group;
}

std::vector<uint8_t> image_bytes(const std::vector<uint8_t> &ico, size_t index)
{
    const size_t e = qel_test::ico_entry_offset(index);
    const uint32_t n = qel_test::get32(ico, e + 8);
    const uint32_t at = qel_test::get32(ico, e + 12);
    return std::vector<uint8_t>(ico.begin() + at, ico.begin() + at + n);
}

std::vector<uint8_t> stamp_bytes(const fs::path &program)
{
    return read_resource(program, RT_RCDATA, L"QEL_ICON_STAMP").bytes;
}

// Writes the fixture program and icon file into `f`.
std::vector<uint8_t> prepare(const Folder &f, const std::vector<uint8_t> &ico,
                             const std::vector<uint8_t> &program = program_bytes())
{
    write_bytes(f.exe, program);
    write_bytes(f.ico, ico);
    return program;
}

Start args(const Folder &f, const std::string &stamp)
{
    Start s;
    s.args = {utf8(f.exe), utf8(f.ico), stamp, utf8(f.log)};
    return s;
}

const std::vector<std::string> kFixtureNames = {"game.exe", "icon.ico", "run.log"};

std::string success(int images, int pngs, const std::string &stamp, unsigned long waited)
{
    return "stamped: " + std::to_string(images) + " images (" + std::to_string(pngs) + " PNG), stamp \"" +
           stamp + "\", after " + std::to_string(waited) + " ms";
}

bool present(const fs::path &p)
{
    std::error_code ec;
    return fs::exists(p, ec);
}

// Waits (bounded) for the lock holder to say that it holds its file.
bool wait_for(const fs::path &ready)
{
    for (int i = 0; i < 3000 && !present(ready); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return present(ready);
}

#ifndef _WIN32
// A socket bound at a path: named like a file, opened as none.
struct Socket {
    explicit Socket(const fs::path &at) : path(at)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = at.string();
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        made = fd >= 0 && name.size() < sizeof address.sun_path;
        if (made) {
            std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
            made = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
        }
    }
    ~Socket()
    {
        if (fd >= 0)
            close(fd);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    fs::path path;
    int fd = -1;
    bool made = false;
};
#endif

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

// ---- command line ---------------------------------------------------------------------------------

TEST(ToolCommandLine, TooFewArgumentsGiveUsageOnStandardErrorAndNoLog)
{
    Folder f("usage_stderr");
    for (size_t count : {0u, 1u, 3u}) {
        Start s = args(f, "dev");
        s.args.resize(count);
        s.stderrFile = f.dir / "stderr.txt";
        EXPECT_EQ(run_process(tool_path(), s), 2) << count;
        const std::vector<uint8_t> err = bytes_of(s.stderrFile);
        EXPECT_EQ(std::string(err.begin(), err.end()), "qel_icon_stamp: " + kUsage + kStreamLineEnd) << count;
        EXPECT_FALSE(present(f.log)) << count;
    }
}

TEST(ToolCommandLine, BadArgumentsWithALogPathGiveUsageInTheLogWithUnknownPaths)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;  // EXE ICO STAMP LOG [...]; the log path is appended at 4
    } cases[] = {
        {"five arguments", {"game.exe", "icon.ico", "dev", "LOG", "extra"}},
        {"empty EXE", {"", "icon.ico", "dev", "LOG"}},
        {"empty ICO", {"game.exe", "", "dev", "LOG"}},
    };
    for (const Case &c : cases) {
        Folder f("usage_log");
        Start s;
        s.args = c.args;
        s.args[3] = utf8(f.log);
        EXPECT_EQ(run_process(tool_path(), s), 2) << c.what;
        EXPECT_EQ(log_lines(f.log), std::vector<std::string>{line(kUsage, "?", "?")}) << c.what;
    }
}

std::string text_of(const fs::path &p)
{
    const std::vector<uint8_t> b = bytes_of(p);
    return std::string(b.begin(), b.end());
}

// A pipeline's calls: each only as the single argument, on standard output, status 0.
TEST(ToolCommandLine, HelpAndVersionAloneGoToStandardOutputWithStatus0)
{
    Folder f("help_version");
    for (const char *option : {"--help", "--version"}) {
        Start s;
        s.args = {option};
        s.stdoutFile = f.dir / "stdout.txt";
        s.stderrFile = f.dir / "stderr.txt";
        s.cwd = f.dir;
        EXPECT_EQ(run_process(tool_path(), s), 0) << option;
        const std::string out = text_of(s.stdoutFile);
        if (std::string(option) == "--help") {
            EXPECT_EQ(out.rfind(kUsage + kStreamLineEnd, 0), 0u) << out;
            EXPECT_NE(out.find("--version"), std::string::npos) << out;
            EXPECT_NE(out.find("LOG is -"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "qel_icon_stamp " QEL_EXPECTED_VERSION + kStreamLineEnd);
        }
        EXPECT_EQ(text_of(s.stderrFile), "") << option;
        EXPECT_FALSE(present(f.log)) << option;
    }
}

TEST(ToolCommandLine, HelpAndVersionAmongOtherArgumentsAreArguments)
{
    Folder f("help_version_args");
    for (const std::vector<std::string> &given : std::vector<std::vector<std::string>>{
             {"--help", "--version"}, {"--version", "icon.ico", "dev"}}) {
        Start s;
        s.args = given;
        s.stdoutFile = f.dir / "stdout.txt";
        s.stderrFile = f.dir / "stderr.txt";
        EXPECT_EQ(run_process(tool_path(), s), 2) << given.size();
        EXPECT_EQ(text_of(s.stdoutFile), "") << given.size();
        EXPECT_EQ(text_of(s.stderrFile), "qel_icon_stamp: " + kUsage + kStreamLineEnd) << given.size();
    }
    // In the game's four arguments, "--help" is a program's name like any other: it is stamped.
    prepare(f, build_ico(three_images()));
    fs::rename(f.exe, f.dir / "--help");
    Start s = args(f, "dev");
    s.args[0] = "--help";
    s.stdoutFile = f.dir / "stdout.txt";
    s.cwd = f.dir;
    EXPECT_EQ(run_process(tool_path(), s), 0);
    EXPECT_EQ(text_of(s.stdoutFile), "");
    EXPECT_EQ(log_lines(f.log), std::vector<std::string>{line(success(3, 1, "dev", 0), "--help", utf8(f.ico))});
    EXPECT_EQ(stamp_bytes(f.dir / "--help"), std::vector<uint8_t>({'d', 'e', 'v'}));
}

// "-" as LOG: the same lines, CR LF and all, on standard output; no file of that name is made.
TEST(ToolCommandLine, DashAsLogWritesTheLinesToStandardOutput)
{
    Folder f("dash_log");
    prepare(f, build_ico(three_images()));
    Start s = args(f, "dev blue");
    s.args[3] = "-";
    s.stdoutFile = f.dir / "stdout.txt";
    s.cwd = f.dir;
    EXPECT_EQ(run_process(tool_path(), s), 0);
    EXPECT_EQ(log_lines(s.stdoutFile), std::vector<std::string>{line(success(3, 1, "dev blue", 0), f)});
    EXPECT_EQ(stamp_bytes(f.exe), std::vector<uint8_t>({'d', 'e', 'v', ' ', 'b', 'l', 'u', 'e'}));
    EXPECT_FALSE(present(f.dir / "-"));

    // A usage line of a bad command line goes there too, with the paths unknown.
    Start bad;
    bad.args = {utf8(f.exe), utf8(f.ico), "dev", "-", "extra"};
    bad.stdoutFile = f.dir / "stdout.txt";
    bad.cwd = f.dir;
    EXPECT_EQ(run_process(tool_path(), bad), 2);
    EXPECT_EQ(log_lines(bad.stdoutFile), std::vector<std::string>{line(kUsage, "?", "?")});
    EXPECT_FALSE(present(f.dir / "-"));
}

#ifndef _WIN32
// Without a standard output the lines are dropped, as for a log file that cannot be opened, and
// the run goes on; --version still exits 0.
TEST(ToolCommandLine, DashAsLogWithoutStandardOutputDropsTheLines)
{
    Folder f("dash_log_closed");
    prepare(f, build_ico(three_images()));
    Start s = args(f, "dev");
    s.args[3] = "-";
    s.noStdout = true;
    s.cwd = f.dir;
    EXPECT_EQ(run_process(tool_path(), s), 0);
    EXPECT_EQ(stamp_bytes(f.exe), std::vector<uint8_t>({'d', 'e', 'v'}));
    EXPECT_FALSE(present(f.dir / "-"));
    Start version;
    version.args = {"--version"};
    version.noStdout = true;
    EXPECT_EQ(run_process(tool_path(), version), 0);
}

// The lowest free descriptor is the next open's: with standard output closed, the file the run
// holds open (its turn's lock file) would take descriptor 1 and receive the lines meant for "-".
TEST(ToolCommandLine, ClosedStandardOutputIsTakenByNoFileTheRunOpens)
{
    Folder f("closed_stdout_lock");
    prepare(f, build_ico(three_images()));
    // The turn's lock files go into the runtime folder given, so that the test sees them all.
    const fs::path runtime = f.dir / "runtime";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    const char *given = std::getenv("XDG_RUNTIME_DIR");
    const std::string before = given ? given : "";
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    Start s = args(f, "dev");
    s.args[3] = "-";
    s.noStdout = true;
    const int status = run_process(tool_path(), s);
    if (given)
        setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(stamp_bytes(f.exe), std::vector<uint8_t>({'d', 'e', 'v'}));
    int lockFiles = 0;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(runtime)) {
        if (!e.is_regular_file())
            continue;
        ++lockFiles;
        EXPECT_EQ(text_of(e.path()).find("qel_icon_stamp"), std::string::npos) << e.path();
    }
    EXPECT_GT(lockFiles, 0) << "the run took its turn under a lock file there";
    EXPECT_EQ(f.names(), (std::vector<std::string>{"game.exe", "icon.ico", "runtime"}));
}

// A pipeline that stops reading (`| head -1`, a closed viewer): the write fails quietly, and the
// status is the run's own, never the end by a signal that the host would give.
TEST(ToolCommandLine, StandardOutputWithoutAReaderEndsNoRun)
{
    Folder f("stdout_no_reader");
    prepare(f, build_ico(three_images()));
    Start s = args(f, "dev");
    s.args[3] = "-";
    s.stdoutWithoutReader = true;
    EXPECT_EQ(run_process(tool_path(), s), 0);
    EXPECT_EQ(stamp_bytes(f.exe), std::vector<uint8_t>({'d', 'e', 'v'}));
    write_bytes(f.ico, {0, 0, 1, 0, 0, 0});
    EXPECT_EQ(run_process(tool_path(), s), 2) << "a refusal";
    for (const char *option : {"--help", "--version"}) {
        Start alone;
        alone.args = {option};
        alone.stdoutWithoutReader = true;
        EXPECT_EQ(run_process(tool_path(), alone), 0) << option;
    }
}
#endif

// Standard output sent into the program or the icon file ("- >> game.exe") is a log that is one
// of them: refused before anything is done, on the standard error, and neither file changes.
TEST(ToolCommandLine, DashAsLogWhoseStandardOutputIsTheProgramOrTheIconIsRefused)
{
    const std::string refusal =
        "qel_icon_stamp: refused: the log file is the program file or the icon file" + kStreamLineEnd;
    for (const bool intoProgram : {true, false}) {
        Folder f("dash_log_is_input");
        const std::vector<uint8_t> ico = build_ico(three_images());
        const std::vector<uint8_t> program = prepare(f, ico);
        Start s = args(f, "dev");
        s.args[3] = "-";
        s.stdoutFile = intoProgram ? f.exe : f.ico;
        s.appendStdout = true;
        s.stderrFile = f.dir / "stderr.txt";
        s.cwd = f.dir;
        EXPECT_EQ(run_process(tool_path(), s), 2) << intoProgram;
        EXPECT_EQ(text_of(s.stderrFile), refusal) << intoProgram;
        EXPECT_EQ(bytes_of(f.exe), program) << intoProgram;
        EXPECT_EQ(bytes_of(f.ico), ico) << intoProgram;
        EXPECT_EQ(f.names(), (std::vector<std::string>{"game.exe", "icon.ico", "stderr.txt"})) << intoProgram;
    }
}

// ---- the log's lines ------------------------------------------------------------------------------

// A path may hold a line break (natively any folder may be named so; on Windows a given path that
// names no file): written raw, it would add a line of its own choosing to the log, a refusal that
// the game then believes. Every control character of a path shows as <XX>.
TEST(ToolLog, ControlCharactersInAPathAreShownEscapedAndWriteNoLineOfTheirOwn)
{
    Folder f("path_controls");
    prepare(f, build_ico(three_images()));
    const std::string forged = "2026-01-01 00:00:00 qel_icon_stamp: refused stamp \"dev 2\": the icon file is "
                               "not usable: no images (6 bytes)" + kTail + " | exe a | icon b";
    const std::string folder = "x\n" + forged + "\r\n\ty\x1B\x7F";
    const std::string shown = "x<0A>" + forged + "<0D><0A><09>y<1B><7F>";
    const fs::path exe = f.dir / folder / "game.exe";
#ifndef _WIN32
    fs::create_directory(f.dir / folder);
    fs::rename(f.exe, exe);
#endif
    Start s = args(f, "dev 1");
    s.args[0] = utf8(exe);
    const int status = run_process(tool_path(), s);
    const std::string shownExe = utf8(f.dir / shown / "game.exe");
    const std::vector<std::string> lines = log_lines(f.log);
    ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "" : lines.back());
    const std::string tail = " | exe " + shownExe + " | icon " + utf8(f.ico);
    ASSERT_GE(lines[0].size(), tail.size()) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
    EXPECT_EQ(qel_icon_stamp_refused_in_log(utf8(f.log).c_str(), "dev 2"), 0);
#ifdef _WIN32
    EXPECT_EQ(status, 1);
#else
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lines[0], line(success(3, 1, "dev 1", 0), shownExe, utf8(f.ico)));
    const char *why = "";
    EXPECT_EQ(qel_icon_stamp_should_run(utf8(exe).c_str(), "dev 2", utf8(f.log).c_str(), &why), 1) << why;
#endif
}

// ---- refusals before anything is done beside the program -------------------------------------------

struct Refusal {
    const char *what;
    std::string stamp;
    std::vector<uint8_t> ico;
    bool removeIco;
    std::string message;  // empty: not refused
};

void expect_refused(const Refusal &c)
{
    Folder f("refusal");
    const std::vector<uint8_t> program = prepare(f, c.ico);
    if (c.removeIco)
        fs::remove(f.ico);
    EXPECT_EQ(run_process(tool_path(), args(f, c.stamp)), 2) << c.what;
    EXPECT_EQ(log_lines(f.log), std::vector<std::string>{line(c.message, f)}) << c.what;
    EXPECT_EQ(bytes_of(f.exe), program) << c.what;
    std::vector<std::string> names = kFixtureNames;
    if (c.removeIco)
        names.erase(names.begin() + 1);
    EXPECT_EQ(f.names(), names) << c.what << ": nothing is made beside the program";
}

std::string utf8_stamp(size_t twoByteChars, size_t oneByteChars)
{
    std::string s;
    for (size_t i = 0; i < twoByteChars; ++i)
        s += "\xC3\xA9";  // e acute
    return s + std::string(oneByteChars, 'a');
}

TEST(ToolRefusals, StampTextEmptyOrLongerThan255Bytes)
{
    const std::vector<uint8_t> ico = build_ico(three_images());
    const std::string m = "refused: the stamp text is empty or too long";
    const Refusal cases[] = {
        {"empty stamp", "", ico, false, m},
        {"256 bytes, 128 two-byte characters", utf8_stamp(128, 0), ico, false, m},
        {"256 one-byte characters", std::string(256, 'a'), ico, false, m},
    };
    for (const Refusal &c : cases)
        expect_refused(c);
}

// A line break would split the log line and cut the stamp short on the game's read-back.
TEST(ToolRefusals, StampTextWithALineBreak)
{
    const std::vector<uint8_t> ico = build_ico(three_images());
    const std::string m = "refused: the stamp text holds a line break";
    const Refusal cases[] = {
        {"CR", "dev\rblue", ico, false, m},
        {"LF", "dev\nblue", ico, false, m},
        {"CR LF", "dev\r\nblue", ico, false, m},
        {"LF CR at the end", "dev blue\n\r", ico, false, m},
        {"only a line break", "\n", ico, false, m},
    };
    for (const Refusal &c : cases)
        expect_refused(c);
}

// A stamp that is not text is refused as a stamp that does not convert. Stamped as U+FFFD instead,
// it would never read back as the bytes the game holds, and the game would start the tool for ever.
TEST(ToolRefusals, StampTextThatIsNotUtf8)
{
    const std::string m = "refused: the stamp text is empty or too long";
#ifdef _WIN32
    // What reaches the tool there is UTF-16: an unpaired surrogate converts to no UTF-8.
    const std::vector<std::wstring> stamps = {L"dev \xD800", L"\xDC00 dev", L"dev \xDBFF\xDBFF t"};
#else
    // Natively the argument's bytes as given: Latin-1, a cut sequence, an overlong form, a
    // surrogate, past U+10FFFF, a byte UTF-8 never has.
    const std::vector<std::string> stamps = {"dev \xE9t\xE9", "dev \xC3", "\xC0\xAF", "dev \xED\xA0\x80",
                                             "\xF4\x90\x80\x80", "\xFF"};
#endif
    for (size_t i = 0; i < stamps.size(); ++i) {
        Folder f("stamp_not_utf8");
        const std::vector<uint8_t> program = prepare(f, build_ico(three_images()));
        Start s = args(f, "");
#ifdef _WIN32
        s.args.resize(2);
        s.wideArgs = {stamps[i], f.log.wstring()};
#else
        s.args[2] = stamps[i];
#endif
        EXPECT_EQ(run_process(tool_path(), s), 2) << i;
        EXPECT_EQ(log_lines(f.log), std::vector<std::string>{line(m, f)}) << i;
        EXPECT_EQ(bytes_of(f.exe), program) << i;
        EXPECT_EQ(f.names(), kFixtureNames) << i << ": nothing is made beside the program";
    }
}

TEST(ToolRefusals, IconFileThatCannotBeRead)
{
    const Refusal cases[] = {
        {"missing", "dev", {}, true, "refused: the icon file could not be read (" + error_text(2) + ")"},
        {"0 bytes", "dev", {}, false, "refused: the icon file could not be read (" + error_text(13) + ")"},
        {"16 MiB + 1", "dev", std::vector<uint8_t>(0x1000001, 0), false,
         "refused: the icon file could not be read (" + error_text(13) + ")"},
    };
    for (const Refusal &c : cases)
        expect_refused(c);
}

TEST(ToolRefusals, UnusableIconFileGivesARefusalLineWithReasonAndSize)
{
    std::vector<uint8_t> cursor = build_ico({qel_test::bmp_image(16, 16)}, 2);
    std::vector<uint8_t> pastEnd = build_ico({qel_test::bmp_image(16, 16)});
    pastEnd.pop_back();
    std::vector<uint8_t> tooMany = {0, 0, 1, 0, 33, 0};
    const std::string head = "refused stamp \"dev blue\": the icon file is not usable: ";
    const Refusal cases[] = {
        {"no images", "dev blue", {0, 0, 1, 0, 0, 0}, false, head + "no images (6 bytes)" + kTail},
        {"5 bytes", "dev blue", {0, 0, 1, 0, 0}, false, head + "shorter than an icon directory (5 bytes)" + kTail},
        {"cursor", "dev blue", cursor, false,
         head + "not an icon file (reserved 0, type 1) (" + std::to_string(cursor.size()) + " bytes)" + kTail},
        {"33 images", "dev blue", tooMany, false,
         head + "more images than an exe's icon takes here (32) (6 bytes)" + kTail},
        {"image past the end", "dev blue", pastEnd, false,
         head + "an image runs past the file's end (" + std::to_string(pastEnd.size()) + " bytes)" + kTail},
    };
    for (const Refusal &c : cases)
        expect_refused(c);
}

// A device or a pipe named as the icon file: refused at once with the icon stage's line and one
// code on both hosts, never a read that waits for a writer (a pipe) or takes a device's endless or
// empty answer for the file.
TEST(ToolRefusals, IconFileThatIsADeviceOrAPipeIsRefusedAtOnce)
{
    Folder f("ico_device");
    const std::vector<uint8_t> program = prepare(f, build_ico(three_images()));
    std::vector<std::string> names = kFixtureNames;
#ifdef _WIN32
    const std::vector<std::string> icons = {"NUL", "\\\\.\\NUL", "\\\\.\\pipe\\qel-no-such-pipe"};
#else
    const fs::path pipe = f.dir / "pipe.ico";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    names.push_back("pipe.ico");
    const Socket socket(f.dir / "socket.ico");
    ASSERT_TRUE(socket.made);
    names.push_back("socket.ico");
    // Files of the kernel's own file systems answer like devices: no length, or reads that fail.
    const std::vector<std::string> icons = {utf8(pipe), "/dev/null", "/dev/zero", utf8(socket.path),
                                            "/proc/self/mem", "/proc/self/status"};
#endif
    const std::string refused = "refused: the icon file could not be read (" + error_text(50) + ")";
    for (const std::string &icon : icons) {
        fs::remove(f.log);
        Start s = args(f, "dev");
        s.args[1] = icon;
        EXPECT_EQ(run_process(tool_path(), s), 2) << icon;
        EXPECT_EQ(log_lines(f.log), std::vector<std::string>{line(refused, utf8(f.exe), icon)}) << icon;
        EXPECT_EQ(bytes_of(f.exe), program) << icon;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(f.names(), names) << "nothing is made beside the program";
}

// The log named as the program or the icon file, by any name that leads to the same file: every
// line would be written into that file. The run is refused before anything is done, its line goes
// to the standard error since the log cannot take it, and neither file changes.
TEST(ToolRefusals, LogThatIsTheProgramOrTheIconFileIsRefusedAndNothingChanges)
{
    const std::string refusal =
        "qel_icon_stamp: refused: the log file is the program file or the icon file" + kStreamLineEnd;
    struct Case {
        const char *what;
        fs::path (*log)(const Folder &f);  // makes what the case needs and names the log
    } cases[] = {
        {"the program by its own name", [](const Folder &f) { return f.exe; }},
        {"the icon file", [](const Folder &f) { return f.ico; }},
        {"the program through a folder and back",
         [](const Folder &f) {
             fs::create_directory(f.dir / "sub");
             return f.dir / "sub" / ".." / "game.exe";
         }},
        {"a hard link to the program",
         [](const Folder &f) {
             fs::create_hard_link(f.exe, f.dir / "hard.log");
             return f.dir / "hard.log";
         }},
#ifdef _WIN32
        {"the program's name in another case", [](const Folder &f) { return f.dir / "GAME.EXE"; }},
#else
        {"a symbolic link to the icon file",
         [](const Folder &f) {
             fs::create_symlink(f.ico, f.dir / "link.log");
             return f.dir / "link.log";
         }},
#endif
    };
    for (const Case &c : cases) {
        Folder f("log_is_input");
        const std::vector<uint8_t> ico = build_ico(three_images());
        const std::vector<uint8_t> program = prepare(f, ico);
        Start s = args(f, "dev");
        s.args[3] = utf8(c.log(f));
        s.stderrFile = f.dir / "stderr.txt";
        EXPECT_EQ(run_process(tool_path(), s), 2) << c.what;
        const std::vector<uint8_t> err = bytes_of(s.stderrFile);
        EXPECT_EQ(std::string(err.begin(), err.end()), refusal) << c.what;
        EXPECT_EQ(bytes_of(f.exe), program) << c.what;
        EXPECT_EQ(bytes_of(f.ico), ico) << c.what;
        EXPECT_FALSE(present(f.log)) << c.what;
        for (const std::string &name : f.names())
            EXPECT_EQ(name.find(".stamp-"), std::string::npos) << c.what << ": " << name;
    }
}

// The same log with an argument too many: the usage line, too, goes to the standard error rather
// than into the program.
TEST(ToolRefusals, UsageLineForALogThatIsTheProgramGoesToTheStandardError)
{
    Folder f("usage_log_is_input");
    const std::vector<uint8_t> program = prepare(f, build_ico(three_images()));
    Start s = args(f, "dev");
    s.args[3] = utf8(f.exe);
    s.args.push_back("extra");
    s.stderrFile = f.dir / "stderr.txt";
    EXPECT_EQ(run_process(tool_path(), s), 2);
    const std::vector<uint8_t> err = bytes_of(s.stderrFile);
    EXPECT_EQ(std::string(err.begin(), err.end()),
              "qel_icon_stamp: usage: qel_icon_stamp EXE ICO STAMP LOG (it is started by the game as it "
              "exits)" + kStreamLineEnd);
    EXPECT_EQ(bytes_of(f.exe), program);
}

// A log of "-" that names no file is no input of the run, whatever the game means by it.
TEST(ToolRefusals, LogOfADashThatNamesNoFileIsNotTakenForTheProgram)
{
    Folder f("dash_log");
    prepare(f, build_ico(three_images()));
    Start s = args(f, "dev");
    s.args[3] = "-";
    s.cwd = f.dir;
    EXPECT_EQ(run_process(tool_path(), s), 0);
    EXPECT_EQ(stamp_bytes(f.exe), std::vector<uint8_t>({'d', 'e', 'v'}));
}

TEST(ToolRefusals, TheGameRecognisesTheRefusalInTheLog)
{
    Folder f("recognised");
    prepare(f, {0, 0, 1, 0, 0, 0});
    ASSERT_EQ(run_process(tool_path(), args(f, "dev blue")), 2);
    const std::vector<uint8_t> raw = bytes_of(f.log);
    const std::string text(raw.begin(), raw.end());
    EXPECT_EQ(qel_icon_stamp_refused(text.c_str(), "dev blue"), 1);
    EXPECT_EQ(qel_icon_stamp_refused(text.c_str(), "dev"), 0);
}

// A program whose relocation directory lies outside its sections: our resource writer, which the
// tool uses on every host, refuses to rewrite it (code 193), so the run ends before the proof; the
// program is untouched and nothing stays beside it.
TEST(ToolRefusals, CopyThatIsNotTheSameProgramIsRefusedAndDeleted)
{
    qel_test::PeImage image = qel_test::minimal_program(true);
    image.sections.pop_back();  // .reloc: the resources are the last section
    image.dirRva[qel_test::kDirBaseReloc] = 0x100000;
    image.dirSize[qel_test::kDirBaseReloc] = 12;
    Folder f("not_same");
    const std::vector<uint8_t> program = prepare(f, build_ico(three_images()), qel_test::build_pe(image));
    EXPECT_EQ(run_process(tool_path(), args(f, "dev blue")), 1);
    const std::string expected =
        "not stamped: the icon resources could not be written into the copy (" + error_text(193) + ")";
    EXPECT_EQ(log_lines(f.log), std::vector<std::string>{line(expected, f)});
    EXPECT_EQ(bytes_of(f.exe), program);
    EXPECT_EQ(f.names(), kFixtureNames);
}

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

struct Holder {
    Process process;
    fs::path ready;
};

Holder hold(const fs::path &file, unsigned ms, const fs::path &ready)
{
    Start s;
    s.args = {utf8(file), std::to_string(ms), utf8(ready)};
    Holder h{start_process(lock_holder_path(), s), ready};
    return h;
}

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

// ---- a player's machine: something opens every fresh file ------------------------------------------

// The stand-in scanner on the program's folder: it opens each new or changed file there at once and
// holds it `ms` ms, sharing it for reading only, as on-access antivirus, backup and sync agents do;
// or it maps the file read-only and holds the view with its file handle closed, as scanners that
// read through a mapping do. Its ready and stop files, and the run's log, lie outside the folder it
// watches.
struct Scanner {
    Process process;
    fs::path ready;
    fs::path stop;
};

enum class Holds { open_file, mapped_view };

Scanner scan(const Folder &f, unsigned ms, Holds holds = Holds::open_file)
{
    const fs::path beside = f.dir.parent_path() / f.dir.filename();
    Scanner sc{Process{}, beside.string() + ".scan-ready", beside.string() + ".scan-stop"};
    std::error_code ec;
    fs::remove(sc.ready, ec);
    fs::remove(sc.stop, ec);
    Start s;
    s.args = {utf8(f.dir), std::to_string(ms), utf8(sc.ready), utf8(sc.stop)};
    if (holds == Holds::mapped_view)
        s.args.push_back("map");
    sc.process = start_process(scanner_path(), s);
    return sc;
}

// Stops the scanner; the names of the files it held, in the order it held them.
std::vector<std::string> stop_scanner(Scanner &sc)
{
    write_bytes(sc.stop, {});
    EXPECT_EQ(wait_process(sc.process), 0);
    std::vector<std::string> held;
    std::ifstream in(sc.ready);
    for (std::string l; std::getline(in, l);)
        held.push_back(l);
    in.close();
    std::error_code ec;
    fs::remove(sc.ready, ec);
    fs::remove(sc.stop, ec);
    return held;
}

std::string joined(const std::vector<std::string> &names)
{
    std::string all;
    for (const std::string &n : names)
        all += " " + n;
    return all;
}

// The run's own writes are what bring the scanner: every fresh side file is held 300 ms as soon as
// it appears or changes. Each step waits it out, and the program is stamped at its first exit.
TEST(ToolScanner, FileHeldBrieflyAfterEachWriteIsStampedAtTheFirstExit)
{
    Folder f("scanner_brief");
    prepare(f, build_ico(three_images()));
    const fs::path log = f.dir.parent_path() / (f.dir.filename().string() + ".log");
    std::error_code ec;
    fs::remove(log, ec);
    Scanner sc = scan(f, 300);
    ASSERT_TRUE(wait_for(sc.ready));
    Start s = args(f, "dev");
    s.args[3] = utf8(log);
    const Ran ran = run(tool_path(), s);
    const std::vector<std::string> held = stop_scanner(sc);
    EXPECT_EQ(ran.status, 0);
    const std::vector<std::string> lines = log_lines(log);
    fs::remove(log, ec);
    ASSERT_EQ(lines.size(), 1u) << joined(lines);
    const std::string before = "qel_icon_stamp: stamped: 3 images (1 PNG), stamp \"dev\", after ";
    ASSERT_EQ(lines[0].rfind(before, 0), 0u) << lines[0];
    const unsigned long waited = std::stoul(lines[0].substr(before.size()));
    EXPECT_EQ(lines[0], line(success(3, 1, "dev", waited), f));
    EXPECT_EQ(stamp_bytes(f.exe), std::vector<uint8_t>({'d', 'e', 'v'}));
    EXPECT_EQ(f.names(), (std::vector<std::string>{"game.exe", "icon.ico"}));
    const std::string copy = "game.exe.stamp-" + std::to_string(ran.pid) + ".tmp";
    EXPECT_NE(std::find(held.begin(), held.end(), copy), held.end()) << "the scanner never held the copy:" << joined(held);
    std::printf("waited %lu ms; the scanner held%s\n", waited, joined(held).c_str());
}

// A holder that keeps the fresh copy past the bound: the stage's line, the program as it was, and
// nothing beside it that a note does not name.
TEST(ToolScanner, FileHeldPastTheBoundLeavesTheProgramWholeAndNamesTheCopy)
{
    Folder f("scanner_long");
    const std::vector<uint8_t> program = prepare(f, build_ico(three_images()));
    const fs::path log = f.dir.parent_path() / (f.dir.filename().string() + ".log");
    std::error_code ec;
    fs::remove(log, ec);
    Scanner sc = scan(f, 30000);  // stopped after the run, well past both of its bounds
    ASSERT_TRUE(wait_for(sc.ready));
    Start s = args(f, "dev");
    s.args[3] = utf8(log);
    const Ran ran = run(tool_path(), s);
    const std::vector<std::string> lines = log_lines(log);
    const std::string copy = "game.exe.stamp-" + std::to_string(ran.pid) + ".tmp";
    const std::vector<std::string> names = f.names();
    stop_scanner(sc);
    fs::remove(log, ec);
    EXPECT_EQ(ran.status, 1);
    ASSERT_EQ(lines.size(), 2u) << joined(lines);
    EXPECT_EQ(lines[0], line("note: the copy " + utf8(f.dir / copy) + " could not be removed (" + error_text(32) +
                                 "); the next run removes it",
                             f));
    // Which step meets the holder first is the host's: one that opens the copy for writing.
    const std::string stage = "qel_icon_stamp: not stamped: ";
    EXPECT_EQ(lines[1].rfind(stage, 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("(" + error_text(32) + ")"), std::string::npos) << lines[1];
    EXPECT_EQ(bytes_of(f.exe), program);
    EXPECT_EQ(names, (std::vector<std::string>{"game.exe", copy, "icon.ico"}));
    std::printf("%s\n", lines[1].c_str());
}

// A scanner that maps each new or changed file read-only for 300 ms, its file handle closed, on a
// program whose last section, the resources, shrinks in front of appended data. On Windows a view
// of the copy makes the engine's cut of the file fail (1224) after it moved the appended data down;
// the run makes a fresh copy and starts the update again, and stamps with the appended data whole,
// its wait counted. A POSIX host lets the cut go ahead under a view: the run simply stamps.
TEST(ToolScanner, CopyMappedAsItsTailMovesIsStampedFromAFreshCopy)
{
    Folder f("scanner_mapped");
    const std::vector<uint8_t> before = program_with_a_large_icon(f);
    ASSERT_FALSE(before.empty());
    const fs::path log = f.dir.parent_path() / (f.dir.filename().string() + ".log");
    std::error_code ec;
    fs::remove(log, ec);
    Scanner sc = scan(f, 300, Holds::mapped_view);
    ASSERT_TRUE(wait_for(sc.ready));
    Start s = args(f, "dev");
    s.args[3] = utf8(log);
    const Ran ran = run(tool_path(), s);
    const std::vector<std::string> held = stop_scanner(sc);
    EXPECT_EQ(ran.status, 0);
    const std::vector<std::string> lines = log_lines(log);
    fs::remove(log, ec);
    ASSERT_EQ(lines.size(), 1u) << joined(lines);
    const std::string stamped = "qel_icon_stamp: stamped: 2 images (1 PNG), stamp \"dev\", after ";
    ASSERT_EQ(lines[0].rfind(stamped, 0), 0u) << lines[0];
    const unsigned long waited = std::stoul(lines[0].substr(stamped.size()));
    EXPECT_EQ(lines[0], line(success(2, 1, "dev", waited), f));
#ifdef _WIN32
    EXPECT_GT(waited, 0u);
#endif
    EXPECT_EQ(stamp_bytes(f.exe), std::vector<uint8_t>({'d', 'e', 'v'}));
    const std::vector<uint8_t> after = bytes_of(f.exe);
    EXPECT_TRUE(keeps_appended_data(after, before));
    EXPECT_LT(after.size(), before.size());
    EXPECT_EQ(f.names(), (std::vector<std::string>{"game.exe", "icon.ico"}));
    const std::string copy = "game.exe.stamp-" + std::to_string(ran.pid) + ".tmp";
    EXPECT_NE(std::find(held.begin(), held.end(), copy), held.end()) << "the scanner never held the copy:" << joined(held);
    std::printf("waited %lu ms; the scanner mapped%s\n", waited, joined(held).c_str());
}

// The same scanner keeping its view of the copy past the bound: "not stamped" at the write step,
// the program as it was, and the copy either named in a note or gone. Whether a file under a view
// can be deleted is the platform's: where it cannot, the note names the copy the view keeps; where
// the deletion is left pending until the view goes (Wine), the copy is gone once the scanner lets
// go. A POSIX host cuts a file under a view: there is no such case to show there.
TEST(ToolScanner, CopyMappedPastTheBoundLeavesTheProgramWholeAndNamesTheCopy)
{
#ifndef _WIN32
    GTEST_SKIP() << "a POSIX host cuts a file under a read-only view: the mapping holder is the Windows host's";
#endif
    Folder f("scanner_mapped_long");
    const std::vector<uint8_t> before = program_with_a_large_icon(f);
    ASSERT_FALSE(before.empty());
    const fs::path log = f.dir.parent_path() / (f.dir.filename().string() + ".log");
    std::error_code ec;
    fs::remove(log, ec);
    Scanner sc = scan(f, 30000, Holds::mapped_view);  // stopped after the run, well past both of its bounds
    ASSERT_TRUE(wait_for(sc.ready));
    Start s = args(f, "dev");
    s.args[3] = utf8(log);
    const Ran ran = run(tool_path(), s);
    const std::vector<std::string> lines = log_lines(log);
    const std::vector<std::string> held = stop_scanner(sc);
    fs::remove(log, ec);
    EXPECT_EQ(ran.status, 1);
    const std::string copy = "game.exe.stamp-" + std::to_string(ran.pid) + ".tmp";
    EXPECT_NE(std::find(held.begin(), held.end(), copy), held.end()) << "the scanner never mapped the copy:" << joined(held);
    ASSERT_GE(lines.size(), 1u);
    ASSERT_LE(lines.size(), 2u) << joined(lines);
    const bool named = lines.size() == 2;
    if (named) {
        const std::string note = "qel_icon_stamp: note: the copy " + utf8(f.dir / copy) + " could not be removed (";
        EXPECT_EQ(lines[0].rfind(note, 0), 0u) << lines[0];
    }
    const std::string cut = "qel_icon_stamp: not stamped: the icon resources could not be written into the copy (";
    const std::string &last = lines.back();
    EXPECT_EQ(last.rfind(cut, 0), 0u) << last;
    EXPECT_TRUE(last.find("(" + error_text(1224) + ")") != std::string::npos ||
                last.find("(" + error_text(5) + ")") != std::string::npos)
        << "the view's refusal of the cut, or of the deletion before a fresh copy: " << last;
    EXPECT_EQ(bytes_of(f.exe), before);
    const std::vector<std::string> left = named ? std::vector<std::string>{"game.exe", copy, "icon.ico"}
                                                : std::vector<std::string>{"game.exe", "icon.ico"};
    EXPECT_EQ(f.names(), left);
    std::printf("%s\n", last.c_str());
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
        ASSERT_EQ(lines.size(), 1u);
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

// ---- leftovers of earlier runs ----------------------------------------------------------------------

std::string note(int removed, int kept)
{
    return "note: " + std::to_string(removed) + " file(s) an earlier run left beside the program removed, " +
           std::to_string(kept) + " could not be";
}

// Creation times are compared with the tool's process start, which the platform may round down.
void let_time_pass() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

TEST(ToolLeftovers, OlderFilesAreRemovedAndCountedDirectoriesAndNewerFilesKept)
{
    Folder f("leftovers");
    prepare(f, build_ico(three_images()));
    write_bytes(f.dir / "game.exe.stamp-12345.tmp", {1});
    write_bytes(f.dir / "game.exe.stamp-old-12345", {2});
    write_bytes(f.dir / "other.exe.stamp-1.tmp", {3});
    fs::create_directory(f.dir / "game.exe.stamp-folder");
    let_time_pass();
    // The tool waits for the program while a newer matching file appears beside it.
    Holder h = hold(f.exe, 1500, f.dir / "held");
    ASSERT_TRUE(wait_for(h.ready));
    Process tool = start_process(tool_path(), args(f, "dev"));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    write_bytes(f.dir / "game.exe.stamp-newer", {4});
    EXPECT_EQ(wait_process(tool), 0);
    EXPECT_EQ(wait_process(h.process), 0);
    const std::vector<std::string> lines = log_lines(f.log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], line(note(2, 0), f));
    EXPECT_EQ(lines[1].rfind("qel_icon_stamp: stamped: 3 images (1 PNG), stamp \"dev\", after ", 0), 0u);
    EXPECT_EQ(f.names(), (std::vector<std::string>{"game.exe", "game.exe.stamp-folder", "game.exe.stamp-newer",
                                                   "held", "icon.ico", "other.exe.stamp-1.tmp", "run.log"}));
}

TEST(ToolLeftovers, LeftoverHeldOpenIsCountedAsNotRemoved)
{
    Folder f("leftover_held");
    prepare(f, build_ico(three_images()));
    write_bytes(f.dir / "game.exe.stamp-1.tmp", {1});
    write_bytes(f.dir / "game.exe.stamp-old-2", {2});
    let_time_pass();
    Holder h = hold(f.dir / "game.exe.stamp-old-2", 5000, f.dir / "held");
    ASSERT_TRUE(wait_for(h.ready));
    EXPECT_EQ(run_process(tool_path(), args(f, "dev")), 0);
    EXPECT_EQ(log_lines(f.log), (std::vector<std::string>{line(note(1, 1), f), line(success(3, 1, "dev", 0), f)}));
    EXPECT_EQ(wait_process(h.process), 0);
    EXPECT_EQ(f.names(), (std::vector<std::string>{"game.exe", "game.exe.stamp-old-2", "held", "icon.ico", "run.log"}));
}

TEST(ToolLeftovers, ProgramNamedWithoutAFolderFindsLeftoversInTheWorkingFolder)
{
    Folder f("leftover_relative");
    prepare(f, build_ico(three_images()));
    write_bytes(f.dir / "game.exe.stamp-7.tmp", {1});
    let_time_pass();
    Start s;
    s.args = {"game.exe", "icon.ico", "dev", "run.log"};
    s.cwd = f.dir;
    EXPECT_EQ(run_process(tool_path(), s), 0);
    EXPECT_EQ(log_lines(f.log), (std::vector<std::string>{line(note(1, 0), "game.exe", "icon.ico"),
                                                          line(success(3, 1, "dev", 0), "game.exe", "icon.ico")}));
    EXPECT_EQ(f.names(), kFixtureNames);
}

// Only this program's own side files are leftovers: the search pattern holds the program's name,
// so a name with wildcards in it also finds other programs' files, and natively a backslash is
// part of the name, not a folder.
TEST(ToolLeftovers, OnlyTheProgramsOwnSideFilesAreRemovedWhateverItsName)
{
    struct Case {
        const char *program;
        std::vector<std::string> others;  // files beside it that are not this program's side files
    };
    std::vector<Case> cases = {
        {"g[a]me.exe", {"game.exe.stamp-5.tmp", "g[a]me.exe.stamp-5.tmp.bak", "g[a]me.exe.stamp-old-", "g[a]me.exe.stamp-x.tmp"}},
#ifndef _WIN32
        {"ga*e.exe", {"gaXe.exe", "gaXe.exe.stamp-3.tmp", "gaXe.exe.stamp-old-3", "ga*e.exe.stamp-3.tmpx"}},
        {"ga?e.exe", {"gaxe.exe.stamp-4.tmp", "gaxe.exe.stamp-old-4", "ga?e.exe.stamp-old-4x"}},
        {"a\\game.exe", {"game.exe.stamp-6.tmp", "game.exe.stamp-old-6"}},
#endif
    };
    for (const Case &c : cases) {
        Folder f("leftover_names");
        const fs::path exe = f.dir / c.program;
        write_bytes(exe, program_bytes());
        write_bytes(f.ico, build_ico(three_images()));
        const std::string own = c.program;
        write_bytes(f.dir / (own + ".stamp-12.tmp"), {1});
        write_bytes(f.dir / (own + ".stamp-old-13"), {2});
        for (const std::string &other : c.others)
            write_bytes(f.dir / other, {3});
        let_time_pass();
        Start s = args(f, "dev");
        s.args[0] = utf8(exe);
        EXPECT_EQ(run_process(tool_path(), s), 0) << c.program;
        EXPECT_EQ(log_lines(f.log), (std::vector<std::string>{line(note(2, 0), utf8(exe), utf8(f.ico)),
                                                              line(success(3, 1, "dev", 0), utf8(exe), utf8(f.ico))}))
            << c.program;
        std::vector<std::string> names = c.others;
        names.insert(names.end(), {own, "icon.ico", "run.log"});
        std::sort(names.begin(), names.end());
        EXPECT_EQ(f.names(), names) << c.program;
    }
}

#ifdef _WIN32
TEST(ToolLeftovers, ForwardSlashesSeparateTheFolderToo)
{
    Folder f("leftover_slashes");
    prepare(f, build_ico(three_images()));
    write_bytes(f.dir / "game.exe.stamp-7.tmp", {1});
    let_time_pass();
    std::string exe = utf8(f.exe);
    std::replace(exe.begin(), exe.end(), '\\', '/');
    Start s = args(f, "dev");
    s.args[0] = exe;
    EXPECT_EQ(run_process(tool_path(), s), 0);
    EXPECT_EQ(log_lines(f.log), (std::vector<std::string>{line(note(1, 0), exe, utf8(f.ico)),
                                                          line(success(3, 1, "dev", 0), exe, utf8(f.ico))}));
    EXPECT_EQ(f.names(), kFixtureNames);
}
#endif

// ---- runs on one program, and a program behind a link ---------------------------------------------

// A second run waits for the first within the same budget, and then stamps: the program carries
// the stamp of the run that stamped last.
TEST(ToolTurns, ASecondRunWaitsForTheFirstAndStampsAfterIt)
{
    Folder f("turns");
    prepare(f, build_ico(three_images()));
    Holder h = hold(f.exe, 1500, f.dir / "held");
    ASSERT_TRUE(wait_for(h.ready));
    Process first = start_process(tool_path(), args(f, "first"));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    Process second = start_process(tool_path(), args(f, "second"));
    EXPECT_EQ(wait_process(first), 0);
    EXPECT_EQ(wait_process(second), 0);
    EXPECT_EQ(wait_process(h.process), 0);
    const std::vector<std::string> lines = log_lines(f.log);
    ASSERT_EQ(lines.size(), 2u);
    const std::string head = "qel_icon_stamp: stamped: 3 images (1 PNG), stamp \"";
    std::string last;
    for (const std::string &l : lines) {
        ASSERT_EQ(l.rfind(head, 0), 0u) << l;
        last = l.substr(head.size(), l.find('"', head.size()) - head.size());
    }
    EXPECT_EQ(stamp_bytes(f.exe), std::vector<uint8_t>(last.begin(), last.end()));
    EXPECT_EQ(f.names(), (std::vector<std::string>{"game.exe", "held", "icon.ico", "run.log"}));
}

// Eight runs started at once on one program, each with its own icon and stamp, for a few rounds:
// each ends stamped or not stamped (waiting out the others may reach the limit), none refuses and
// none fails; every log line is whole; the program is whole and carries the icon and the stamp of
// the run that stamped last; one more run leaves no side file behind.
TEST(ToolTurns, EightRunsAtOnceNeverBlameAnIconOrEachOther)
{
    const int kRuns = 8;
    const int kRounds = 2;
    Folder f("eight");
    const std::vector<uint8_t> program = program_bytes();
    prepare(f, build_ico(three_images()), program);
    std::vector<fs::path> icons;
    std::vector<std::vector<uint8_t>> icoBytes;
    for (int i = 0; i < kRuns; ++i) {
        icons.push_back(f.dir / ("icon" + std::to_string(i) + ".ico"));
        icoBytes.push_back(build_ico({qel_test::bmp_image(uint8_t(16 + i), uint8_t(16 + i)), qel_test::png_image(32, 32)}));
        write_bytes(icons.back(), icoBytes.back());
    }
    size_t seen = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<Process> runs;
        for (int i = 0; i < kRuns; ++i) {
            Start s;
            s.args = {utf8(f.exe), utf8(icons[size_t(i)]), "run " + std::to_string(i) + " round " + std::to_string(round),
                      utf8(f.log)};
            runs.push_back(start_process(tool_path(), s));
        }
        for (Process &p : runs) {
            const int status = wait_process(p);
            EXPECT_TRUE(status == 0 || status == 1) << status;
        }
        const std::vector<std::string> lines = log_lines(f.log);
        int ends = 0;
        int lastStamped = -1;
        std::string lastStamp;
        for (size_t k = seen; k < lines.size(); ++k) {
            const std::string &l = lines[k];
            const std::string head = "qel_icon_stamp: stamped: 2 images (1 PNG), stamp \"";
            if (l.rfind(head, 0) == 0) {
                ++ends;
                lastStamp = l.substr(head.size(), l.find('"', head.size()) - head.size());
                lastStamped = std::stoi(lastStamp.substr(4));
            } else if (l.rfind("qel_icon_stamp: not stamped: ", 0) == 0) {
                ++ends;
            } else {
                EXPECT_EQ(l.rfind("qel_icon_stamp: note: ", 0), 0u) << "round " << round << ": " << l;
            }
            EXPECT_NE(l.find(" | exe " + utf8(f.exe) + " | icon "), std::string::npos) << "whole: " << l;
        }
        seen = lines.size();
        EXPECT_EQ(ends, kRuns) << "round " << round << ": one closing line per run";
        ASSERT_GE(lastStamped, 0) << "round " << round << ": at least the first run in turn stamps";
        EXPECT_EQ(stamp_bytes(f.exe), std::vector<uint8_t>(lastStamp.begin(), lastStamp.end())) << "round " << round;
        EXPECT_EQ(read_resource(f.exe, RT_GROUP_ICON, MAKEINTRESOURCEW(1)).bytes,
                  expected_group(icoBytes[size_t(lastStamped)]))
            << "round " << round;
        const std::vector<uint8_t> stamped = bytes_of(f.exe);
        EXPECT_EQ(qel_icon_stamp_pe_check(program.data(), program.size(), stamped.data(), stamped.size(), nullptr), 0)
            << "round " << round << ": the program is whole";
    }
    let_time_pass();
    EXPECT_EQ(run_process(tool_path(), args(f, "after")), 0);
    std::vector<std::string> names = kFixtureNames;
    for (int i = 0; i < kRuns; ++i)
        names.push_back("icon" + std::to_string(i) + ".ico");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(f.names(), names) << "no side file stays";
}

#ifndef _WIN32
// The program given through a symbolic link: the file it leads to is stamped and its side files
// lie beside it, the link stays a link, and the log shows the path as given.
TEST(ToolLinks, ProgramBehindALinkIsStampedWhereItIsAndTheLinkStays)
{
    Folder f("link");
    fs::create_directory(f.dir / "store");
    const fs::path target = f.dir / "store" / "game.exe";
    write_bytes(target, program_bytes());
    write_bytes(f.ico, build_ico(three_images()));
    write_bytes(f.dir / "store" / "game.exe.stamp-9.tmp", {1});
    fs::create_symlink(fs::path("store") / "game.exe", f.exe);
    let_time_pass();
    EXPECT_EQ(run_process(tool_path(), args(f, "dev")), 0);
    EXPECT_EQ(log_lines(f.log), (std::vector<std::string>{line(note(1, 0), f), line(success(3, 1, "dev", 0), f)}));
    EXPECT_TRUE(fs::is_symlink(f.exe));
    EXPECT_EQ(fs::read_symlink(f.exe), fs::path("store") / "game.exe");
    const std::string stamp = "dev";
    EXPECT_EQ(stamp_bytes(target), std::vector<uint8_t>(stamp.begin(), stamp.end()));
    EXPECT_EQ(f.names(), (std::vector<std::string>{"game.exe", "icon.ico", "run.log", "store"}));
    std::vector<std::string> stored;
    for (const auto &entry : fs::directory_iterator(f.dir / "store"))
        stored.push_back(entry.path().filename().string());
    EXPECT_EQ(stored, std::vector<std::string>{"game.exe"});
}
#endif

}  // namespace
