// The texts the game composes for the tool (icon_stamp_text.cpp): the stamp text and the quoted
// command line.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "command_line.h"
#include "qel_icon_stamp.h"
#include "test_bytes.h"

using namespace qel_test;

TEST(StampText, ComposesLabelBlankDisc)
{
    struct Case {
        const char *label;
        const char *disc;
        const char *text;
    };
    const Case cases[] = {
        {nullptr, "blue", "dev blue"},
        {"", "blue", "dev blue"},
        {"release", "1.2", "release 1.2"},
        {"a b", "c d", "a b c d"},
        {"\xC3\xA9t\xC3\xA9", "\xE2\x9D\x84", "\xC3\xA9t\xC3\xA9 \xE2\x9D\x84"},
    };
    for (const Case &c : cases) {
        char out[64];
        EXPECT_EQ(qel_icon_stamp_text(out, sizeof out, c.label, c.disc), 0);
        EXPECT_STREQ(out, c.text);
    }
}

TEST(StampText, FailsAndEmptiesWhenItDoesNotFitOrHasNoDisc)
{
    char out[16];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(qel_icon_stamp_text(out, 8, nullptr, "blue"), -1);  // "dev blue" needs 9 bytes
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(qel_icon_stamp_text(out, 9, nullptr, "blue"), 0);
    EXPECT_STREQ(out, "dev blue");
    EXPECT_EQ(qel_icon_stamp_text(out, sizeof out, "dev", ""), -1);
    EXPECT_EQ(out[0], 0);
    std::strcpy(out, "old");
    EXPECT_EQ(qel_icon_stamp_text(out, sizeof out, "dev", nullptr), -1);
    EXPECT_EQ(out[0], 0);
}

// A caller may give any size: one past what the call can use is held to the text's own limit, so
// nothing is written outside the text that fits it, before the buffer or after (the Windows
// runtime's formatting takes the size as an int, and wrote two bytes or 2 GiB before the buffer).
TEST(GameCalls, AnySizeWritesOnlyTheText)
{
    const size_t sizes[] = {size_t(0x80000001u), size_t(0xFFFFFFFFu), SIZE_MAX};
    const std::string longLabel(300, 'a');
    for (const size_t size : sizes) {
        // A guard before and after the room the text takes.
        std::vector<char> block(64 + 512 + 64, 'g');
        char *out = block.data() + 64;
        EXPECT_EQ(qel_icon_stamp_text(out, size, "dev", "blue"), 0) << size;
        EXPECT_STREQ(out, "dev blue");
        EXPECT_EQ(qel_icon_stamp_should_run_reason(out + 16, size, "", "", nullptr), 0) << size;
        EXPECT_STREQ(out + 16, "the stamp text is empty or too long");
        // A text longer than any stamp the tool takes is none, however large the room.
        EXPECT_EQ(qel_icon_stamp_text(out + 100, size, longLabel.c_str(), "blue"), -1) << size;
        EXPECT_EQ(out[100], 0);
        for (size_t k = 0; k < 64; ++k)
            ASSERT_EQ(block[k], 'g') << "byte " << k << " before the buffer, size " << size;
        for (size_t k = 64 + 100 + 1; k < block.size(); ++k)
            ASSERT_EQ(block[k], 'g') << "byte " << k << " past the texts, size " << size;
    }
}

// The tool takes only UTF-8 stamps; a text it would refuse is none the game can start it with.
TEST(StampText, FailsAndEmptiesWhenTheTextIsNotUtf8)
{
    struct Case {
        const char *label;
        const char *disc;
    };
    const Case cases[] = {
        {"dev", "\xE9t\xE9"},           // Latin-1
        {"\xC3", "blue"},                // a sequence cut by the blank after it
        {"dev", "blue \xE2\x9D"},        // cut by the end
        {"dev", "\xC0\xAF"},            // an overlong form
        {"dev", "\xED\xA0\x80"},        // a surrogate
        {"dev", "\xF4\x90\x80\x80"},    // past U+10FFFF
        {"dev", "\xFF"},
        {"dev", "\x80"},                 // a continuation byte alone
    };
    for (const Case &c : cases) {
        char out[64];
        std::strcpy(out, "old");
        EXPECT_EQ(qel_icon_stamp_text(out, sizeof out, c.label, c.disc), -1) << c.disc;
        EXPECT_EQ(out[0], 0) << c.disc;
    }
    char out[64];
    EXPECT_EQ(qel_icon_stamp_text(out, sizeof out, "dev", "\xF4\x8F\xBF\xBF \xEF\xBF\xBD"), 0);  // U+10FFFF, U+FFFD
}

TEST(StampText, WritesNothingWithoutABuffer)
{
    char out[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(qel_icon_stamp_text(out, 0, "a", "b"), -1);
    EXPECT_EQ(out[0], 'x');
    EXPECT_EQ(qel_icon_stamp_text(nullptr, 10, "a", "b"), -1);
}

namespace {

std::string quote_one(const std::string &arg, size_t size = 256)
{
    std::vector<char> out(size, 0);
    size_t used = 0;
    if (qel_icon_stamp_quote(out.data(), out.size(), &used, arg.c_str()) != 0) return "<failed>";
    EXPECT_EQ(used, std::strlen(out.data()));
    return std::string(out.data(), used);
}

}  // namespace

TEST(Quote, WorkedExamples)
{
    struct Case {
        const char *arg;
        const char *appended;
    };
    const Case cases[] = {
        {"my dir", "\"my dir\""},
        {"tmp\\", "\"tmp\\\\\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"a\\\\b", "\"a\\\\b\""},
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"\\\\", "\"\\\\\\\\\""},
        {"\"", "\"\\\"\""},
        {"\\\\\"", "\"\\\\\\\\\\\"\""},
        {"a\\b\\", "\"a\\b\\\\\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(quote_one(c.arg), c.appended);
    }
}

TEST(Quote, SeparatesLaterArgumentsWithOneBlank)
{
    char out[16] = "\"a\"";
    size_t used = 3;
    ASSERT_EQ(qel_icon_stamp_quote(out, sizeof out, &used, "b"), 0);
    EXPECT_STREQ(out, "\"a\" \"b\"");
    EXPECT_EQ(used, 7u);
}

TEST(Quote, AnyEarlierTextGetsTheBlank)
{
    char out[16] = "x";
    size_t used = 1;
    ASSERT_EQ(qel_icon_stamp_quote(out, sizeof out, &used, "y"), 0);
    EXPECT_STREQ(out, "x \"y\"");
    EXPECT_EQ(used, 5u);
}

TEST(Quote, SucceedsExactlyWhenEverythingFits)
{
    char out[16];
    size_t used = 0;
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(qel_icon_stamp_quote(out, 4, &used, "ab"), -1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(qel_icon_stamp_quote(out, 5, &used, "ab"), 0);
    EXPECT_STREQ(out, "\"ab\"");
    EXPECT_EQ(used, 4u);

    std::strcpy(out, "ab");
    used = 2;
    EXPECT_EQ(qel_icon_stamp_quote(out, 7, &used, "cd"), -1);
    EXPECT_STREQ(out, "ab");
    EXPECT_EQ(used, 2u);
    EXPECT_EQ(qel_icon_stamp_quote(out, 8, &used, "cd"), 0);
    EXPECT_STREQ(out, "ab \"cd\"");
    EXPECT_EQ(used, 7u);
}

TEST(Quote, NeverAppendsPartOfAnArgument)
{
    // Every size below what an argument needs fails and cuts back to the old command line.
    const char *args[] = {"my dir\\", "a\\\\\"b", "\"\"", "", "x"};
    for (const char *arg : args) {
        SCOPED_TRACE(arg);
        const std::string old = "\"first\"";
        const std::string whole = old + " " + quote_one(arg);
        for (size_t size = old.size() + 1; size <= whole.size() + 1; ++size) {
            std::vector<char> out(size + 4, '#');
            std::memcpy(out.data(), old.c_str(), old.size() + 1);
            size_t used = old.size();
            const int r = qel_icon_stamp_quote(out.data(), size, &used, arg);
            if (size == whole.size() + 1) {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(std::string(out.data()), whole);
                EXPECT_EQ(used, whole.size());
            } else {
                EXPECT_EQ(r, -1) << size;
                EXPECT_EQ(std::string(out.data()), old) << size;
                EXPECT_EQ(used, old.size());
            }
            for (size_t k = size; k < out.size(); ++k) EXPECT_EQ(out[k], '#') << "wrote past size " << size;
        }
    }
}

TEST(Quote, RefusesWithoutWritingWhenThereIsNoRoomOrNoArgument)
{
    char out[8] = "abcdefg";
    size_t used = 8;
    EXPECT_EQ(qel_icon_stamp_quote(out, 8, &used, "x"), -1);
    EXPECT_EQ(used, 8u);
    EXPECT_EQ(std::memcmp(out, "abcdefg", 8), 0);
    used = 9;
    EXPECT_EQ(qel_icon_stamp_quote(out, 8, &used, "x"), -1);
    EXPECT_EQ(std::memcmp(out, "abcdefg", 8), 0);
    used = 0;
    EXPECT_EQ(qel_icon_stamp_quote(out, 8, &used, nullptr), -1);
    EXPECT_EQ(qel_icon_stamp_quote(out, 8, nullptr, "x"), -1);
    EXPECT_EQ(qel_icon_stamp_quote(nullptr, 8, &used, "x"), -1);
    EXPECT_EQ(qel_icon_stamp_quote(out, 0, &used, "x"), -1);
    EXPECT_EQ(std::memcmp(out, "abcdefg", 8), 0);
    EXPECT_EQ(used, 0u);
}

TEST(Quote, ArgumentsSplitBackByTheSplittingRules)
{
    const std::vector<std::string> args = {
        "C:\\Games\\Demo\\demo.exe", "my dir", "tmp\\", "a\"b", "a\\\"b", "a\\\\b", "", "\\", "\\\\", "\"",
        "\"\"", "\\\"", "a\\\\\\\"\\\\", " lead", "trail ", "tab\there", "\xE2\x9D\x84 \xC3\xA9", "end\\\\\\",
        "--x=\"q\\\" r\"",
    };
    std::vector<char> out(4096, 0);
    size_t used = 0;
    ASSERT_EQ(qel_icon_stamp_quote(out.data(), out.size(), &used, "tool"), 0);
    for (const std::string &arg : args) {
        SCOPED_TRACE(arg);
        const std::vector<std::string> one = split_arguments(quote_one(arg));
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(one[0], arg);
        ASSERT_EQ(qel_icon_stamp_quote(out.data(), out.size(), &used, arg.c_str()), 0);
    }
    std::vector<std::string> all = split_arguments(out.data());
    ASSERT_EQ(all.size(), args.size() + 1);
    all.erase(all.begin());
    EXPECT_EQ(all, args);
}
