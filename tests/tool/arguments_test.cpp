// The command line the game gives the tool: too few or too many arguments and the usage line, help
// and version alone, a log of "-", and what is refused before anything is done beside the program:
// a stamp text the game may not give, an icon file that cannot be read or used, and a log that is
// one of the run's own inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "icon_stamp_tool.h"
#include "ico_builder.h"
#include "tool_harness.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace qel_tool_test;
using qel_test::build_ico;

namespace {

const std::string kUsage = "usage: qel_icon_stamp EXE ICO STAMP LOG (it is started by the game as it exits)";
#ifdef _WIN32
const std::string kStreamLineEnd = "\r\n";  // the standard error stream is a text stream there
#else
const std::string kStreamLineEnd = "\n";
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
        {"no images", "dev blue", {0, 0, 1, 0, 0, 0}, false, head + "no images (6 bytes)" + kRefusalTail},
        {"5 bytes", "dev blue", {0, 0, 1, 0, 0}, false, head + "shorter than an icon directory (5 bytes)" + kRefusalTail},
        {"cursor", "dev blue", cursor, false,
         head + "not an icon file (reserved 0, type 1) (" + std::to_string(cursor.size()) + " bytes)" + kRefusalTail},
        {"33 images", "dev blue", tooMany, false,
         head + "more images than an exe's icon takes here (32) (6 bytes)" + kRefusalTail},
        {"image past the end", "dev blue", pastEnd, false,
         head + "an image runs past the file's end (" + std::to_string(pastEnd.size()) + " bytes)" + kRefusalTail},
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

// ---- --read --------------------------------------------------------------------------------------

// One --read run on `program`: its status, standard output and standard error.
struct ReadBack {
    int status = -1;
    std::string out;
    std::string err;
};

ReadBack read_back(const Folder &f, const fs::path &program)
{
    Start s;
    s.args = {"--read", utf8(program)};
    s.stdoutFile = f.dir / "stdout.txt";
    s.stderrFile = f.dir / "stderr.txt";
    s.cwd = f.dir;
    ReadBack r;
    r.status = run_process(tool_path(), s);
    r.out = text_of(s.stdoutFile);
    r.err = text_of(s.stderrFile);
    return r;
}

// A pipeline reads back what it stamped: the stamp and a line feed (no CR, on Windows too) with
// status 0; nothing and 1 for a program that carries no stamp every loader finds; the reason and 2
// for what is no program. The same answers as the game's qel_icon_stamp_read_file on each file.
TEST(ToolCommandLine, ReadGivesTheStampAProgramCarriesByTheGamesRule)
{
    Folder f("read_stamp");
    const std::vector<uint8_t> original = prepare(f, build_ico(three_images()));
    const std::string stamp = "nightly \xE6\xB8\xB8\xE6\x88\x8F \xC3\xA9t\xC3\xA9 1432";
    // A folder with blanks and letters past ASCII, for the path's way through the command line.
    const fs::path folder = f.dir / "Spiele J\xC3\xB6rg";
    fs::create_directory(folder);
    const fs::path stamped = folder / "game one.exe";
    fs::copy_file(f.exe, stamped);
    Start s = args(f, stamp);
    s.args[0] = utf8(stamped);
    ASSERT_EQ(run_process(tool_path(), s), 0);
    const fs::path longest = folder / "longest.exe";
    fs::copy_file(f.exe, longest);
    s = args(f, std::string(255, 's'));
    s.args[0] = utf8(longest);
    ASSERT_EQ(run_process(tool_path(), s), 0);
    // The stamp's name in other letters: a loader that looks it up finds none.
    std::vector<uint8_t> bytes = bytes_of(stamped);
    const std::u16string name = u"QEL_ICON_STAMP";
    const std::vector<uint8_t> upper(reinterpret_cast<const uint8_t *>(name.data()),
                                     reinterpret_cast<const uint8_t *>(name.data() + name.size()));
    auto at = std::search(bytes.begin(), bytes.end(), upper.begin(), upper.end());
    ASSERT_NE(at, bytes.end());
    at[0] = 'q';
    const fs::path lowered = folder / "lowered.exe";
    write_bytes(lowered, bytes);
    const fs::path text = folder / "notes.exe";
    write_bytes(text, {'n', 'o', 't', ' ', 'a', ' ', 'p', 'r', 'o', 'g', 'r', 'a', 'm'});
    const fs::path empty = folder / "empty.exe";
    write_bytes(empty, {});
    const std::vector<uint8_t> logBefore = bytes_of(f.log);
    struct Case {
        const char *what;
        fs::path program;
        int status;
        std::string out;
    } cases[] = {
        {"a stamped program", stamped, 0, stamp + "\n"},
        {"the longest stamp", longest, 0, std::string(255, 's') + "\n"},
        {"a program without a stamp", f.exe, 1, ""},
        {"a stamp that no loader finds by its name", lowered, 1, ""},
        {"a text", text, 2, ""},
        {"an empty file", empty, 2, ""},
        {"no such file", folder / "missing.exe", 2, ""},
        {"a folder", folder, 2, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const ReadBack r = read_back(f, c.program);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        if (c.status == 2) {
            const std::string reason = c.program == text || c.program == empty
                                           ? "the program file is not a PE program"
                                           : "the program file cannot be read";
            EXPECT_EQ(r.err, "qel_icon_stamp: " + reason + ": " + utf8(c.program) + kStreamLineEnd);
        } else {
            EXPECT_EQ(r.err, "");
        }
        char game[QEL_ICON_STAMP_READ_SIZE];
        const int read = qel_icon_stamp_read_file(game, sizeof game, utf8(c.program).c_str());
        EXPECT_EQ(read == 0, c.status == 0);
        if (read == 0) {
            EXPECT_EQ(std::string(game) + "\n", r.out);
        }
    }
    EXPECT_EQ(bytes_of(f.exe), original) << "--read wrote the program";
    EXPECT_EQ(bytes_of(f.log), logBefore) << "--read wrote a log line";
}

// --read only as the first of two arguments: alone or with more it is the usage; among the game's
// four it is a path like any other.
TEST(ToolCommandLine, ReadAmongOtherArgumentsIsAnArgument)
{
    Folder f("read_args");
    prepare(f, build_ico(three_images()));
    for (const std::vector<std::string> &given :
         std::vector<std::vector<std::string>>{{"--read"}, {"--read", utf8(f.exe), "extra"}}) {
        Start s;
        s.args = given;
        s.stdoutFile = f.dir / "stdout.txt";
        s.stderrFile = f.dir / "stderr.txt";
        EXPECT_EQ(run_process(tool_path(), s), 2) << given.size();
        EXPECT_EQ(text_of(s.stdoutFile), "") << given.size();
        EXPECT_EQ(text_of(s.stderrFile), "qel_icon_stamp: " + kUsage + kStreamLineEnd) << given.size();
    }
    Folder help("read_help");
    Start s;
    s.args = {"--help"};
    s.stdoutFile = help.dir / "stdout.txt";
    EXPECT_EQ(run_process(tool_path(), s), 0);
    EXPECT_NE(text_of(s.stdoutFile).find("qel_icon_stamp --read PROGRAM"), std::string::npos);
}

}  // namespace
