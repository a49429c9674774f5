// The refusal head that the tool writes and the game recognises in the log.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "icon_stamp_tool.h"

namespace {

// A refusal as a whole log line: the time, the marker "qel_icon_stamp: ", the head for "dev blue",
// a known refusal text, then the exe and icon fields.
const char *const kRefusedLine =
    "2025-03-07 09:05:02 qel_icon_stamp: refused stamp \"dev blue\": the icon file is not usable: no images (6 bytes); "
    "the game does not try this icon again | exe C:\\Games\\Demo\\demo.exe | icon C:\\Games\\Demo\\winter.ico";
// A success line that also quotes the stamp but has no refusal head, so it must never count as a
// refusal.
const char *const kStampedLine =
    "2025-03-07 09:05:02 qel_icon_stamp: stamped: 7 images (2 PNG), stamp \"dev blue\", after 300 ms | exe "
    "C:\\Games\\Demo\\demo.exe | icon C:\\Games\\Demo\\winter.ico";

// Wraps the library's own head for the stamp in a full refusal line with the "not the same
// program" text; a failed EXPECT_EQ is recorded, but the line is still built from whatever head
// holds.
std::string line_refusing(const std::string &stamp)
{
    // 300 bytes, as in HeadMustFitWhole, so stamps of up to 282 bytes get a head.
    char head[300];
    EXPECT_EQ(qel_icon_stamp_refusal(head, sizeof head, stamp.c_str()), 0);
    return std::string("2025-03-07 09:05:02 qel_icon_stamp: ") + head +
           " the stamped copy is not the same program (x); the game does not try this icon again | exe ? | icon ?";
}

}  // namespace

TEST(Refusal, ComposesTheHead)
{
    char out[300];
    ASSERT_EQ(qel_icon_stamp_refusal(out, sizeof out, "dev blue"), 0);
    EXPECT_STREQ(out, "refused stamp \"dev blue\":");
    // A double quote inside the stamp is not escaped.
    ASSERT_EQ(qel_icon_stamp_refusal(out, sizeof out, "a\"b"), 0);
    EXPECT_STREQ(out, "refused stamp \"a\"b\":");
}

TEST(Refusal, HeadMustFitWhole)
{
    char out[300];
    // The head adds 17 bytes: "refused stamp " with its opening quote is 15 and the closing quote
    // and colon are 2, so 282 + 17 = 299 characters plus the terminator fill the 300 bytes
    // exactly.
    const std::string longest(282, 's');
    ASSERT_EQ(qel_icon_stamp_refusal(out, sizeof out, longest.c_str()), 0);
    EXPECT_EQ(std::strlen(out), 299u);
    // One byte more needs 301 bytes, so the call gives -1 and leaves out empty rather than holding
    // a cut head.
    const std::string tooLong(283, 's');
    EXPECT_EQ(qel_icon_stamp_refusal(out, sizeof out, tooLong.c_str()), -1);
    EXPECT_EQ(out[0], 0);
    // "refused stamp \"ab\":" is 19 bytes.
    EXPECT_EQ(qel_icon_stamp_refusal(out, 19, "ab"), -1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(qel_icon_stamp_refusal(out, 20, "ab"), 0);
    EXPECT_STREQ(out, "refused stamp \"ab\":");
}

TEST(Refusal, NoHeadWithoutABufferOrAStamp)
{
    // With size 0 nothing is written and the old text survives; a null or empty stamp still clears
    // a buffer the call may write.
    char out[32] = "old";
    EXPECT_EQ(qel_icon_stamp_refusal(out, 0, "dev"), -1);
    EXPECT_STREQ(out, "old");
    EXPECT_EQ(qel_icon_stamp_refusal(nullptr, 32, "dev"), -1);
    EXPECT_EQ(qel_icon_stamp_refusal(out, sizeof out, nullptr), -1);
    EXPECT_EQ(out[0], 0);
    std::strcpy(out, "old");
    EXPECT_EQ(qel_icon_stamp_refusal(out, sizeof out, ""), -1);
    EXPECT_EQ(out[0], 0);
}

TEST(Refused, RecognisesOnlyTheLinesThatRefuseTheStamp)
{
    // refused is the expected result: 1 only when the line refuses exactly this stamp.
    struct Case {
        const char *what;
        const char *line;
        const char *stamp;
        int refused;
    };
    const std::string quoted = line_refusing("say \"hi\"");
    const std::string longestStamp(282, 'z');
    const std::string longest = line_refusing(longestStamp);
    const std::string tooLongStamp(283, 'z');
    // A 283-byte stamp has no head in 300 bytes, so even a line that carries its full head is not
    // taken as its refusal.
    const std::string tooLongLine = "qel_icon_stamp: refused stamp \"" + tooLongStamp + "\": x";
    // Ends where a 300-byte buffer would cut that stamp's head.
    const std::string cutLine = "qel_icon_stamp: refused stamp \"" + tooLongStamp + "\"";
    // By these cases, a line counts only when its first marker is followed at once by the head for
    // this exact stamp and then by a refusal text; the "refused:" lines without a head carry no
    // stamp and never match.
    const Case cases[] = {
        {"worked example", kRefusedLine, "dev blue", 1},
        {"a shorter stamp is not the same stamp", kRefusedLine, "dev", 0},
        {"another stamp", kRefusedLine, "dev green", 0},
        {"case matters", kRefusedLine, "Dev blue", 0},
        {"success line", kStampedLine, "dev blue", 0},
        {"empty stamp", kRefusedLine, "", 0},
        {"null stamp", kRefusedLine, nullptr, 0},
        {"null line", nullptr, "dev blue", 0},
        {"no marker", "refused stamp \"dev blue\": x", "dev blue", 0},
        {"not stamped line", "2025-03-07 09:05:02 qel_icon_stamp: not stamped: the copy (x) | exe ? | icon ?", "dev blue", 0},
        {"refusal without head", "2025-03-07 09:05:02 qel_icon_stamp: refused: the stamp text is empty or too long | exe ? | icon ?", "dev blue", 0},
        {"icon not read", "2025-03-07 09:05:02 qel_icon_stamp: refused: the icon file could not be read (error 2) | exe ? | icon ?", "x", 0},
        {"only the first marker counts", "qel_icon_stamp: note: qel_icon_stamp: refused stamp \"dev blue\": x", "dev blue", 0},
        {"line ends inside the head", "qel_icon_stamp: refused stamp \"dev blue\"", "dev blue", 0},
        {"line ends right after the head", "qel_icon_stamp: refused stamp \"dev blue\":", "dev blue", 0},
        {"stamp with double quotes", quoted.c_str(), "say \"hi\"", 1},
        {"282-byte stamp", longest.c_str(), longestStamp.c_str(), 1},
        {"283-byte stamp has no head", tooLongLine.c_str(), tooLongStamp.c_str(), 0},
        {"283-byte stamp, line ends with the cut head", cutLine.c_str(), tooLongStamp.c_str(), 0},
    };
    for (const Case &c : cases) {
        // Names the case in any failure message from the loop.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qel_icon_stamp_refused(c.line, c.stamp), c.refused);
    }
}

// The head is not escaped, so a stamp with a double quote writes a head that begins like another
// stamp's: only the tool's own refusal texts right after the head make a line a refusal.
TEST(Refused, AStampWithADoubleQuoteRefusesNoOtherStamp)
{
    // Ends inside the stamp, so each case appends the rest of the stamp, the closing quote and
    // what follows.
    const std::string prefix = "2025-03-07 09:05:02 qel_icon_stamp: refused stamp \"nightly";
    const std::string tail = "; the game does not try this icon again | exe ? | icon ?";
    struct Case {
        const char *what;
        std::string line;
        const char *stamp;
        int refused;
    };
    // For the stamp nightly": beta the line begins like the head for nightly, but beta is no
    // refusal text, so only the longer stamp counts; a refusal text must follow the head after
    // exactly one blank and appear whole.
    const Case cases[] = {
        {"the quoted stamp's refusal, for the shorter stamp",
         prefix + "\": beta\": the icon file is not usable: no images (6 bytes)" + tail, "nightly", 0},
        {"the quoted stamp's refusal, for itself", prefix + "\": beta\": the icon file is not usable: no images (6 bytes)" + tail,
         "nightly\": beta", 1},
        {"the icon file is not usable", prefix + "\": the icon file is not usable: no images (6 bytes)" + tail, "nightly", 1},
        {"did not read back", prefix + "\": the copy's resources did not read back as written" + tail, "nightly", 1},
        {"not the same program", prefix + "\": the stamped copy is not the same program (x)" + tail, "nightly", 1},
        {"another text after the head", prefix + "\": the icon is fine" + tail, "nightly", 0},
        {"a refusal text without the blank", prefix + "\":the icon file is not usable: x" + tail, "nightly", 0},
        {"a refusal text cut by the line's end", prefix + "\": the icon file is not usab", "nightly", 0},
        {"a blank and nothing else", prefix + "\": ", "nightly", 0},
        {"a refusal text after two blanks", prefix + "\":  the icon file is not usable: x" + tail, "nightly", 0},
        {"a stamp ending in a colon", prefix + ":\": the icon file is not usable: x" + tail, "nightly:", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qel_icon_stamp_refused(c.line.c_str(), c.stamp), c.refused);
    }
}
