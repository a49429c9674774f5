// Command-line splitting, the game's quoting through it, and a process's own command line.
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <sstream>

#include "core_support.h"
#include "qel_icon_stamp.h"


using namespace core;

namespace {

// Splits `line` with CommandLineToArgvW and copies each of the argc strings. If the split fails,
// it records a test failure and returns an empty vector. Otherwise it checks that the array ends
// in a null entry and frees it with LocalFree, which returns null when it succeeds.
std::vector<std::wstring> split(const std::wstring &line)
{
    std::vector<std::wstring> args;
    int argc = -1;
    LPWSTR *argv = CommandLineToArgvW(line.c_str(), &argc);
    EXPECT_NE(argv, nullptr) << narrow(line);
    if (!argv)
        return args;
    for (int i = 0; i < argc; i++)
        args.push_back(argv[i]);
    EXPECT_EQ(argv[argc], nullptr) << "the array ends in a null pointer";
    EXPECT_EQ(LocalFree(argv), nullptr);
    return args;
}

// A command line and the arguments it must split into; the first expected argument is the program
// name.
struct SplitCase {
    const wchar_t *line;
    std::vector<std::wstring> args;
};

TEST(CoreCommandLine, SplittingFollowsThePlatformsRules)
{
    // Worked example: `a\\\"b c\"` as typed here reaches the splitter as a, two backslashes, a
    // quote, then b c and a closing quote. Two backslashes before a quote halve to one, and the
    // quote opens a quoted part, giving `a\b c`. A line that starts with a blank yields an empty
    // program name, because the name ends at the first blank.
    const SplitCase cases[] = {
        {L"prog a b", {L"prog", L"a", L"b"}},
        {L"prog  \t a \t ", {L"prog", L"a"}},
        {L"prog \"a b\" c", {L"prog", L"a b", L"c"}},
        {L"\"C:\\Games\\My Game\\tool.exe\" x", {L"C:\\Games\\My Game\\tool.exe", L"x"}},
        {L"C:\\dir\\tool.exe\\ x", {L"C:\\dir\\tool.exe\\", L"x"}},
        {L"prog a\\\\b", {L"prog", L"a\\\\b"}},
        {L"prog a\\\"b", {L"prog", L"a\"b"}},
        {L"prog a\\\\\"b c\"", {L"prog", L"a\\b c"}},
        {L"prog a\\\\\\\"b", {L"prog", L"a\\\"b"}},
        {L"prog \"\"", {L"prog", L""}},
        {L"prog \"\" \"\"", {L"prog", L"", L""}},
        {L"prog \"a\"\"b\"", {L"prog", L"a\"b"}},
        {L"prog a\"b c\"d e", {L"prog", L"ab cd", L"e"}},
        {L"prog \"open to the end", {L"prog", L"open to the end"}},
        {L"prog \"trailing\\\\\"", {L"prog", L"trailing\\"}},
        {L" leading", {L"", L"leading"}},
        {L"\tleading", {L"", L"leading"}},
        {L"prog\tq", {L"prog", L"q"}},
        {L"\"prog\"q r", {L"prog", L"q", L"r"}},
        {L"\"prog q", {L"prog q"}},
        {L"\"\" a", {L"", L"a"}},
        {L"prog \"a\"b", {L"prog", L"ab"}},
        {L"prog a\"\"b", {L"prog", L"ab"}},
        {L"prog \"\"\"\"", {L"prog", L"\""}},
        {L"prog \"\"\"a", {L"prog", L"\"a"}},
        {L"prog \"a\"\"\"b\"", {L"prog", L"a\"b"}},
        {L"prog \"a\"\" b\"", {L"prog", L"a\"", L"b"}},
        {L"prog a\\", {L"prog", L"a\\"}},
        {L"prog a\nb", {L"prog", L"a\nb"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(split(c.line), c.args) << narrow(c.line);
}

TEST(CoreCommandLine, AnEmptyLineNamesTheProgramItself)
{
    // An empty line yields the path of the running program, so the test checks that the path
    // exists on disk.
    auto args = split(L"");
    ASSERT_EQ(args.size(), 1u);
    EXPECT_FALSE(args[0].empty());
    EXPECT_NE(GetFileAttributesW(args[0].c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(CoreCommandLine, AMissingCountIsRefused)
{
    // Clearing the last error first means ERROR_INVALID_PARAMETER can only have come from the call
    // under test.
    SetLastError(0);
    EXPECT_EQ(CommandLineToArgvW(L"prog a", nullptr), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

// Arguments the game may hand to the tool: paths with blanks and trailing backslashes, stamps
// with double quotes, runs of backslashes before double quotes, the empty argument, UTF-8 text.
const std::vector<std::string> kArguments = {
    "plain",
    "C:\\Games\\My Game\\game.exe",
    "C:\\Games\\My Game\\",
    "two trailing\\\\",
    "dev \"blue\"",
    "a\\\"b",
    "a\\\\\"b",
    "\\\\\\\"",
    "\"",
    "\\",
    "",
    "tab\there",
    "d\xC3\xA9v \xE2\x9C\x93 \xF0\x9F\x8E\xAE",
};

// Appends `first` and then each argument through qel_icon_stamp_quote into a 64 KiB buffer. `used`
// carries the length written so far from one call to the next, and the string is cut to that
// length at the end. Every call must return 0.
std::string quoted_line(const std::vector<std::string> &args, const std::string &first = "prog")
{
    std::string line(65536, '\0');
    size_t used = 0;
    EXPECT_EQ(qel_icon_stamp_quote(line.data(), line.size(), &used, first.c_str()), 0);
    for (const auto &arg : args)
        EXPECT_EQ(qel_icon_stamp_quote(line.data(), line.size(), &used, arg.c_str()), 0) << arg;
    line.resize(used);
    return line;
}

TEST(CoreCommandLine, TheGamesQuotingSplitsBackToEachArgument)
{
    // Each argument on its own must come back as the only one after "prog". After that, all of
    // them together must come back in order.
    for (const auto &arg : kArguments) {
        auto args = split(widen(quoted_line({arg})));
        ASSERT_EQ(args.size(), 2u) << arg;
        EXPECT_EQ(narrow(args[1]), arg);
    }
    auto all = split(widen(quoted_line(kArguments)));
    ASSERT_EQ(all.size(), kArguments.size() + 1);
    for (size_t i = 0; i < kArguments.size(); i++)
        EXPECT_EQ(narrow(all[i + 1]), kArguments[i]);
}

// Runs the helper program with `args` after the output file's name; returns what it wrote.
std::string run_echo(const std::wstring &output, const std::vector<std::string> &args)
{
    // The output file's name goes first so that the helper knows where to write.
    std::vector<std::string> all = {narrow(output)};
    all.insert(all.end(), args.begin(), args.end());
    Program echo = start_program(QEL_ARGS_ECHO, all);
    int status = wait_program(echo);
    if (status != 0)
        return "<status " + std::to_string(status) + ">";
    return read_file(output);
}

// Writes each wchar_t in hex followed by a space, so UTF-16 units compare exactly; for example
// L"a" gives "61 ".
std::string code_units(const std::wstring &w)
{
    std::ostringstream s;
    for (wchar_t c : w)
        s << std::hex << (unsigned long)(unsigned)c << ' ';
    return s.str();
}

TEST(CoreCommandLine, AProcessGetsItsOwnArgumentsBack)
{
    TempFolder dir;
    std::vector<std::string> args = kArguments;
    std::vector<std::wstring> expected;
    for (const auto &a : args)
        expected.push_back(widen(a));
    // Worked example: a byte that is not UTF-8 is expected back as the lone surrogate 0xDC00 plus
    // the byte, so 0xFF becomes U+DCFF.
    if (kNamesAreBytes) {
        // Arguments are bytes on POSIX hosts; those that are not UTF-8 come back losslessly.
        args.push_back("raw-\xFF-\xC3");
        expected.push_back(L"raw-\xDCFF-\xDCC3");
    }
    std::string want = std::to_string(args.size()) + "\n";
    for (const auto &w : expected)
        want += code_units(w) + "\n";
    std::string got = run_echo(dir / L"args.txt", args);
    // The helper writes the count, then one line of code units per argument, then a trailing
    // "created" line. That last line is cut off before the comparison.
    EXPECT_EQ(got.substr(0, got.rfind("created ")), want);
}

// Reads the creation time through FindFirstFileW. If the file is not found, it records a failure
// and returns the zeroed FILETIME.
FILETIME birth_of(const std::wstring &path)
{
    WIN32_FIND_DATAW fd = {};
    HANDLE f = FindFirstFileW(path.c_str(), &fd);
    EXPECT_NE(f, INVALID_HANDLE_VALUE);
    if (f != INVALID_HANDLE_VALUE)
        FindClose(f);
    return fd.ftCreationTime;
}

TEST(CoreProcess, AProcessIsNewerThanFilesMadeBeforeItStartedAndOlderThanItsOwn)
{
    // What the removal of leftovers relies on: files of earlier runs are older than the process.
    TempFolder dir;
    ASSERT_TRUE(write_file(dir / L"before", "x"));
    FILETIME before = birth_of(dir / L"before");
    Sleep(200);  // lets the clock move on past the file's time, whatever its granularity
    std::string got = run_echo(dir / L"args.txt", {});
    FILETIME after = birth_of(dir / L"args.txt");
    size_t at = got.rfind("created ");
    ASSERT_NE(at, std::string::npos) << got;
    unsigned long high = 0, low = 0;
    // The helper prints the high half first, while FILETIME holds the low half first, hence the
    // swap below.
    ASSERT_EQ(sscanf(got.c_str() + at, "created %lx %lx", &high, &low), 2) << got;
    FILETIME created = {(DWORD)low, (DWORD)high};
    // The process must be strictly newer than the earlier file, and no newer than the file it
    // wrote itself.
    EXPECT_LT(CompareFileTime(&before, &created), 0);
    EXPECT_LE(CompareFileTime(&created, &after), 0);
}

}  // namespace
