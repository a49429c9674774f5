// The tool's command line as the game quotes it (icon_stamp_text.cpp), against the real platform
// (run under Wine): the quoting is undone exactly by CommandLineToArgvW.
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

// Splits `line` with the platform and gives back the words after the first.
std::vector<std::string> platform_split(const std::string &line)
{
    std::vector<std::string> words;
    int argc = 0;
    // CommandLineToArgvW splits the first word by the program-name rule and the rest by the
    // backslash and quote rules, so only the words from index 1 on are the quoted arguments under
    // test.
    LPWSTR *argv = CommandLineToArgvW(wide(line).c_str(), &argc);
    // A failed split becomes a one-word marker, so the test's comparison fails and shows why.
    if (!argv) return {"<CommandLineToArgvW failed>"};
    for (int i = 1; i < argc; ++i) words.push_back(utf8(argv[i]));
    // The platform returns the whole array as one allocation, freed with LocalFree once every word
    // is copied out as UTF-8.
    LocalFree(argv);
    return words;
}

// Heads every line built here and is then dropped by platform_split.
const char *const kFirstWord = "C:\\Games\\Demo\\qel_icon_stamp.exe";

// The cases stress quoting edges: backslash runs before a quote or at the end, lone quotes, blanks
// at either end, the empty string, a tab and non-ASCII UTF-8.
const std::vector<std::string> kArguments = {
    "C:\\Games\\Demo\\demo.exe",
    "C:\\Program Files\\My Game\\game.exe",
    "two  blanks",
    " leading blank",
    "trailing blank ",
    "tmp\\",
    "tmp\\\\",
    "trailing\\\\\\",
    "a\"b",
    "\"",
    "\"\"",
    "\"quoted\"",
    "a\\\"b",
    "a\\\\\"b",
    "a\\\\\\\"b",
    "\\\"",
    "\\\\\"",
    "a\\\\b",
    "\\\\server\\share\\x.ico",
    "",
    "dev blue",
    "\xC3\xA9t\xC3\xA9 \xE2\x9D\x84 \xF0\x9F\x8E\xAE",
    "\xE6\x97\xA5\xE6\x9C\xAC\\",
    "tab\there",
    "--stamp=\"x y\" \\\"z\\\"",
};

}  // namespace

TEST(WindowsQuote, EveryArgumentComesBackAloneAndTogether)
{
    std::vector<char> all(8192, 0);
    size_t allUsed = 0;
    ASSERT_EQ(qel_icon_stamp_quote(all.data(), all.size(), &allUsed, kFirstWord), 0);
    for (const std::string &arg : kArguments) {
        SCOPED_TRACE(arg);
        std::vector<char> one(1024, 0);
        size_t used = 0;
        // Each argument gets a fresh line of its own, so a split failure is tied to that argument
        // before the shared line is checked.
        ASSERT_EQ(qel_icon_stamp_quote(one.data(), one.size(), &used, kFirstWord), 0);
        ASSERT_EQ(qel_icon_stamp_quote(one.data(), one.size(), &used, arg.c_str()), 0);
        const std::vector<std::string> words = platform_split(one.data());
        ASSERT_EQ(words.size(), 1u) << one.data();
        EXPECT_EQ(words[0], arg) << one.data();
        // allUsed carries over between calls, so after the loop the shared line holds every
        // argument in order.
        ASSERT_EQ(qel_icon_stamp_quote(all.data(), all.size(), &allUsed, arg.c_str()), 0);
    }
    // Passes only if neighbouring quoted arguments neither merge nor split apart.
    EXPECT_EQ(platform_split(all.data()), kArguments) << all.data();
}

TEST(WindowsQuote, ToolCommandLineOfFourArguments)
{
    // The second argument ends in a backslash and the third holds quotes, so both need escaping
    // before the closing quote.
    const std::vector<std::string> args = {"Z:\\games\\my game\\demo.exe", "Z:\\icons\\", "dev \"blue\"",
                                           "Z:\\logs\\stamp log.txt"};
    char line[1024] = "";
    size_t used = 0;
    ASSERT_EQ(qel_icon_stamp_quote(line, sizeof line, &used, "qel_icon_stamp.exe"), 0);
    for (const std::string &a : args) ASSERT_EQ(qel_icon_stamp_quote(line, sizeof line, &used, a.c_str()), 0);
    EXPECT_EQ(platform_split(line), args);
}
