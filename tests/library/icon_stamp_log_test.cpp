// Reading the log (icon_stamp_log.cpp): whether a line refuses a stamp, read line by line, from a
// file and through a reader; and the last lines about one program, read from the log's end.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "game_files.h"

using namespace qel_test;

namespace {

// The rule the log scan must follow: qel_icon_stamp_refused on each line.
int refused_line_by_line(const std::string &log, const char *stamp)
{
    size_t start = 0;
    while (start <= log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        if (qel_icon_stamp_refused(log.substr(start, end - start).c_str(), stamp) == 1) return 1;
        start = end + 1;
    }
    return 0;
}

// A line of the tool's that refuses `stamp`, its head composed as the tool composes it.
std::string line_refusing(const std::string &stamp)
{
    char head[300];
    EXPECT_EQ(qel_icon_stamp_refusal(head, sizeof head, stamp.c_str()), 0);
    return std::string("2025-03-07 09:05:02 qel_icon_stamp: ") + head +
           " the stamped copy is not the same program (x); the game does not try this icon again | exe ? | icon ?";
}

// The refusals qel_icon_stamp_scan_log finds in a log held in memory, looking for no program's lines.
int refused_in_memory(const std::string &log, const char *stamp)
{
    const std::vector<uint8_t> bytes(log.begin(), log.end());
    MemoryFile m;
    m.bytes = &bytes;
    const QelIconStampReader r = reader_of(&m);
    std::vector<unsigned char> work(kQelIconStampLineRoom + 16384);
    QelIconStampLogScan scan;
    EXPECT_EQ(qel_icon_stamp_scan_log(&r, stamp, nullptr, work.data(), work.size(), &scan), 0);
    return scan.refused;
}

}  // namespace

// ---- refusals ------------------------------------------------------------------------------------

// One table of logs, from single lines to logs longer than any buffer, run through every reader:
// qel_icon_stamp_refused on each line (the rule), qel_icon_stamp_refused_in_log on the log as a
// file, and qel_icon_stamp_scan_log through a reader. The head is not escaped, so a stamp with a
// double quote writes a head that begins like another stamp's: only the tool's own refusal texts
// right after the head make a line a refusal.
TEST(RefusedInLog, FollowsTheLineRuleOverEveryShapeOfLog)
{
    const std::string longJunk(40000, 'x');
    // Places the head across the 16 KiB block boundary, inside a line longer than any buffer.
    const std::string straddle = std::string(16384 - 30, 'y') + " " + kRefusal.substr(20);
    const std::string quoted = line_refusing("say \"hi\"");
    const std::string longestStamp(282, 'z');
    const std::string longest = line_refusing(longestStamp);
    const std::string tooLongStamp(283, 'z');
    const std::string tooLongLine = "qel_icon_stamp: refused stamp \"" + tooLongStamp + "\": x";
    // Ends where a 300-byte buffer would cut that stamp's head.
    const std::string cutLine = "qel_icon_stamp: refused stamp \"" + tooLongStamp + "\"";
    const std::string prefix = "2025-03-07 09:05:02 qel_icon_stamp: refused stamp \"nightly";
    const std::string tail = "; the game does not try this icon again | exe ? | icon ?";
    struct Case {
        const char *what;
        std::optional<std::string> log;  // none: no line at all
        const char *stamp;
        int refused;
    };
    const Case cases[] = {
        // single lines
        {"worked example", kRefusal, "dev blue", 1},
        {"a shorter stamp is not the same stamp", kRefusal, "dev", 0},
        {"another stamp, one line", kRefusal, "dev green", 0},
        {"case matters", kRefusal, "Dev blue", 0},
        {"success line", kStamped, "dev blue", 0},
        {"empty stamp", kRefusal, "", 0},
        {"null stamp", kRefusal, nullptr, 0},
        {"null line", std::nullopt, "dev blue", 0},
        {"no marker", "refused stamp \"dev blue\": x", "dev blue", 0},
        {"not stamped line", "2025-03-07 09:05:02 qel_icon_stamp: not stamped: the copy (x) | exe ? | icon ?", "dev blue", 0},
        {"refusal without head", "2025-03-07 09:05:02 qel_icon_stamp: refused: the stamp text is empty or too long | exe ? | icon ?", "dev blue", 0},
        {"icon not read", "2025-03-07 09:05:02 qel_icon_stamp: refused: the icon file could not be read (error 2) | exe ? | icon ?", "x", 0},
        {"only the first marker counts", "qel_icon_stamp: note: qel_icon_stamp: refused stamp \"dev blue\": x", "dev blue", 0},
        {"line ends inside the head", "qel_icon_stamp: refused stamp \"dev blue\"", "dev blue", 0},
        {"line ends right after the head", "qel_icon_stamp: refused stamp \"dev blue\":", "dev blue", 0},
        {"stamp with double quotes", quoted, "say \"hi\"", 1},
        {"282-byte stamp", longest, longestStamp.c_str(), 1},
        {"283-byte stamp has no head", tooLongLine, tooLongStamp.c_str(), 0},
        {"283-byte stamp, line ends with the cut head", cutLine, tooLongStamp.c_str(), 0},
        // a stamp with a double quote refuses no other stamp
        {"the quoted stamp's refusal, for the shorter stamp",
         prefix + "\": beta\": the icon file is not usable: no images (6 bytes)" + tail, "nightly", 0},
        {"the quoted stamp's refusal, for itself", prefix + "\": beta\": the icon file is not usable: no images (6 bytes)" + tail,
         "nightly\": beta", 1},
        {"the icon file is not usable", prefix + "\": the icon file is not usable: no images (6 bytes)" + tail, "nightly", 1},
        {"did not read back", prefix + "\": the copy's resources did not read back as written" + tail, "nightly", 1},
        {"not the same program", prefix + "\": the stamped copy is not the same program (x)" + tail, "nightly", 1},
        {"another text after the head", prefix + "\": the icon is fine" + tail, "nightly", 0},
        {"a refusal text without the blank, after the quoted head", prefix + "\":the icon file is not usable: x" + tail, "nightly", 0},
        {"a refusal text cut by the line's end", prefix + "\": the icon file is not usab", "nightly", 0},
        {"a blank and nothing else", prefix + "\": ", "nightly", 0},
        {"a refusal text after two blanks", prefix + "\":  the icon file is not usable: x" + tail, "nightly", 0},
        {"a stamp ending in a colon", prefix + ":\": the icon file is not usable: x" + tail, "nightly:", 1},
        // logs
        {"empty log", "", "dev blue", 0},
        {"refusal, CR LF", kStamped + "\r\n" + kRefusal + "\r\n", "dev blue", 1},
        {"refusal, LF", kStamped + "\n" + kRefusal + "\n", "dev blue", 1},
        {"refusal as the last line without a line end", kStamped + "\r\n" + kRefusal, "dev blue", 1},
        {"a shorter stamp's head does not match", kRefusal + "\r\n", "dev", 0},
        {"another stamp", kRefusal + "\r\n", "dev green", 0},
        {"success lines only", kStamped + "\r\n" + kStamped + "\r\n", "dev blue", 0},
        {"refused: lines carry no head",
         "2025-03-07 09:05:02 qel_icon_stamp: refused: the stamp text is empty or too long | exe ? | icon ?\r\n",
         "dev blue", 0},
        {"not stamped: lines are tried again",
         "2025-03-07 09:05:02 qel_icon_stamp: not stamped: the path is too long | exe a | icon b\r\n", "dev blue", 0},
        {"a line longer than the buffer before the refusal", longJunk + "\r\n" + kRefusal + "\r\n", "dev blue", 1},
        {"a refusal after 40000 bytes in its own line", longJunk + " " + kRefusal.substr(20) + "\r\n", "dev blue", 1},
        {"a head across the block boundary", straddle + "\r\n", "dev blue", 1},
        {"only the line's first marker counts",
         "x qel_icon_stamp: note: y qel_icon_stamp: refused stamp \"dev blue\": z\r\n", "dev blue", 0},
        {"a marker cut by a line end does not join the next line",
         "qel_icon_st\r\namp: refused stamp \"dev blue\": z\r\n", "dev blue", 0},
        {"a head cut by the file's end", kRefusal.substr(0, 50), "dev blue", 0},
        {"a zero byte ends what the line shows", std::string("a\0", 2) + kRefusal.substr(20) + "\r\n", "dev blue", 0},
        {"a zero byte after the refusal text", kRefusal.substr(0, 89) + std::string("\0", 1) + "\r\n", "dev blue", 1},
        {"a zero byte inside the refusal text", kRefusal.substr(0, 70) + std::string("\0", 1) + "\r\n", "dev blue", 0},
        {"a head without a refusal text after it", "qel_icon_stamp: refused stamp \"dev blue\": x\r\n", "dev blue", 0},
        {"a quoted stamp's refusal is not the shorter stamp's",
         "qel_icon_stamp: refused stamp \"nightly\": beta\": the icon file is not usable: x\r\n", "nightly", 0},
        {"the quoted stamp's own refusal",
         "qel_icon_stamp: refused stamp \"nightly\": beta\": the icon file is not usable: x\r\n", "nightly\": beta", 1},
        {"each refusal text",
         "qel_icon_stamp: refused stamp \"a\": the icon is fine\r\n"
         "qel_icon_stamp: refused stamp \"a\": the stamped copy is not the same program (x)\r\n", "a", 1},
        {"the refusal text that did not read back",
         "qel_icon_stamp: refused stamp \"a\": the copy's resources did not read back as written", "a", 1},
        {"a refusal text cut by a line end", "qel_icon_stamp: refused stamp \"a\": the copy's resources\r\n"
         " did not read back as written\r\n", "a", 0},
        {"a refusal text without the blank", "qel_icon_stamp: refused stamp \"a\":the icon file is not usable\r\n", "a", 0},
        {"a refusal text across the block boundary",
         std::string(16384 - 36 - 10, 'y') + " qel_icon_stamp: refused stamp \"a\": the icon file is not usable\r\n", "a", 1},
        {"a stamp with a double quote", "qel_icon_stamp: refused stamp \"a\"b\": the icon file is not usable\r\n", "a\"b", 1},
        {"a head without the space", "qel_icon_stamp:refused stamp \"dev blue\": x\r\n", "dev blue", 0},
        {"a marker restarted inside itself",
         "qel_qel_icon_stamp: refused stamp \"dev blue\": the stamped copy is not the same program\n", "dev blue", 1},
    };
    Scratch scratch("refused");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.log) {
            EXPECT_EQ(qel_icon_stamp_refused(nullptr, c.stamp), c.refused);
            continue;
        }
        // The zero-byte cases are the file's view; a line-by-line reader of C strings sees the same.
        if (c.log->find('\0') == std::string::npos) {
            EXPECT_EQ(refused_line_by_line(*c.log, c.stamp), c.refused);
        }
        const std::string log = scratch.file("log.txt", *c.log);
        EXPECT_EQ(qel_icon_stamp_refused_in_log(log.c_str(), c.stamp), c.refused);
        EXPECT_EQ(refused_in_memory(*c.log, c.stamp), c.refused);
    }
}

TEST(RefusedInLog, ScansAManyMegabyteLogToItsEnd)
{
    Scratch scratch("big");
    std::string log;
    while (log.size() < 12u * 1024 * 1024) log += kStamped + "\r\n";
    const std::string plain = scratch.file("plain.txt", log);
    const std::string refused = scratch.file("refused.txt", log + kRefusal + "\r\n" + kStamped + "\r\n");
    EXPECT_EQ(qel_icon_stamp_refused_in_log(plain.c_str(), "dev blue"), 0);
    EXPECT_EQ(qel_icon_stamp_refused_in_log(refused.c_str(), "dev blue"), 1);
}

TEST(RefusedInLog, NoLogIsNoRefusalAndAnUnreadableOneIsAnError)
{
    Scratch scratch("missing");
    const std::string refusal = scratch.file("log.txt", kRefusal);
    EXPECT_EQ(qel_icon_stamp_refused_in_log((scratch.dir / "none.txt").string().c_str(), "dev blue"), 0);
    EXPECT_EQ(qel_icon_stamp_refused_in_log((scratch.dir / "no folder" / "log.txt").string().c_str(), "dev blue"), 0);
    EXPECT_EQ(qel_icon_stamp_refused_in_log(scratch.dir.string().c_str(), "dev blue"), -1);  // a folder
    EXPECT_EQ(qel_icon_stamp_refused_in_log(nullptr, "dev blue"), 0);
    EXPECT_EQ(qel_icon_stamp_refused_in_log(refusal.c_str(), nullptr), 0);
    EXPECT_EQ(qel_icon_stamp_refused_in_log(refusal.c_str(), ""), 0);
    EXPECT_EQ(qel_icon_stamp_refused_in_log(refusal.c_str(), std::string(283, 'a').c_str()), 0);  // no head
}

// ---- the lines about one program ----------------------------------------------------------------

// The log is read once from its front with a line room of any size: the lines about the program
// are found wherever a block ends, and a line longer than the room is passed over.
TEST(LastFailures, FindsTheLastLinesAboutTheProgramWhateverTheRoom)
{
    const std::string exe = "C:\\Games\\Demo\\demo.exe";
    const std::string other = "C:\\Games\\Demo\\demo.exe.bak";
    auto line = [](const std::string &when, const std::string &message, const std::string &path) {
        return when + " qel_icon_stamp: " + message + " | exe " + path + " | icon C:\\i.ico";
    };
    const std::string before = line("2026-03-01 10:00:00", kStampedGreen, exe) + "\r\n" +
                               line("2026-03-01 11:00:00", kInUse, exe) + "\r\n" +
                               std::string(700, 'x') + "\r\n" +                      // longer than most rooms
                               line("2026-03-01 12:00:00", kInUse, exe) + "\n" +       // a bare line feed
                               "\r\n\n" + line("2026-03-01 12:30:00", kInUse, other) + "\r\n" +
                               line("2026-02-30 12:40:00", kStampedGreen, exe) + "\r\n" +  // no such day
                               line("2026-03-01 13:00:00", kLeftovers, exe) + "\r\n" +
                               std::string(200, 'y') + "\r\n";
    const std::string lastLine = line("2026-03-01 13:00:05", kInUse, exe);
    struct Case {
        const char *what;
        std::string log;
        int result;
    };
    const Case cases[] = {
        {"the last line without its line end", before + lastLine, 1},
        {"the last line with its line end", before + lastLine + "\r\n", 1},
        {"only two failures after the stamp", before, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> bytes(c.log.begin(), c.log.end());
        // The line room after the block of 16384 bytes that the reading takes first.
        for (size_t room = lastLine.size() + 1; room <= c.log.size() + 1; room += 7) {
            SCOPED_TRACE("room " + std::to_string(room));
            MemoryFile m;
            m.bytes = &bytes;
            const QelIconStampReader r = reader_of(&m);
            std::vector<unsigned char> work(16384 + room);
            QelIconStampLogScan scan;
            ASSERT_EQ(qel_icon_stamp_scan_log(&r, nullptr, exe.c_str(), work.data(), work.size(), &scan), 0);
            ASSERT_EQ(scan.failures >= 3 ? 1 : 0, c.result);
            if (c.result == 1) {
                ASSERT_EQ(clock_text(scan.last), "2026-03-01 13:00:05");
            }
            ASSERT_EQ(m.asked, bytes.size());
        }
        // should_run's one reading from the front comes to the same answer, each byte read once.
        MemoryFile m;
        m.bytes = &bytes;
        QelIconStampLogScan scan;
        ASSERT_EQ(scan_in_memory(&m, exe, &scan), 0);
        EXPECT_EQ(scan.failures >= 3 ? 1 : 0, c.result);
        if (c.result == 1) {
            EXPECT_EQ(clock_text(scan.last), "2026-03-01 13:00:05");
        }
        EXPECT_EQ(m.asked, bytes.size());
    }
    const std::vector<uint8_t> bytes(cases[0].log.begin(), cases[0].log.end());
    MemoryFile failing;
    failing.bytes = &bytes;
    failing.failFrom = 0;
    const QelIconStampReader r = reader_of(&failing);
    std::vector<unsigned char> work(16384 + 256);
    QelIconStampLogScan scan;
    EXPECT_EQ(qel_icon_stamp_scan_log(&r, nullptr, exe.c_str(), work.data(), work.size(), &scan), -1);
}

// should_run reads its log once, for the refusals and the back-off together, whatever follows the
// tool's lines: three failures followed by a long run of zero bytes (a log cut off by a crash, or a
// sparse file) is read once, and the failures are found. A path as long as the tool writes whole is
// found too.
TEST(LastFailures, TheLogIsReadOnceForRefusalsAndBackOff)
{
    const std::string exe = "/games/" + std::string(1200, 'p') + "/demo.exe";
    std::string log;
    for (int k = 0; k < 3; ++k)
        log += "2026-03-01 13:00:0" + std::to_string(k) + " qel_icon_stamp: " + kInUse + " | exe " + exe +
               " | icon /i.ico\r\n";
    std::vector<uint8_t> bytes(log.begin(), log.end());
    bytes.resize(bytes.size() + 8 * 1024 * 1024, 0);
    MemoryFile m;
    m.bytes = &bytes;
    QelIconStampLogScan scan;
    ASSERT_EQ(scan_in_memory(&m, exe, &scan), 0);
    EXPECT_EQ(scan.refused, 0);
    EXPECT_EQ(scan.failures, 3);
    EXPECT_EQ(clock_text(scan.last), "2026-03-01 13:00:02");
    EXPECT_EQ(m.asked, bytes.size());
    // A refusal ends the reading where it stands.
    const std::string refusal = "2026-03-01 13:00:03 qel_icon_stamp: refused stamp \"dev blue\": the icon file is not "
                                "usable: x; the game does not try this icon again | exe /a | icon /b\r\n";
    std::vector<uint8_t> refused(refusal.begin(), refusal.end());
    refused.resize(refused.size() + 1024 * 1024, 0);
    MemoryFile n;
    n.bytes = &refused;
    ASSERT_EQ(scan_in_memory(&n, exe, &scan), 0);
    EXPECT_EQ(scan.refused, 1);
    EXPECT_LT(n.asked, refused.size());
}

// The program's path as the tool writes it into a line, a control character shown as "<HH>" or,
// in lines of earlier versions, as itself.
TEST(LastFailures, MatchesThePathAsTheToolWritesIt)
{
    struct Case {
        const char *what;
        std::string exe;
        std::string shown;
        int result;
    };
    const Case cases[] = {
        {"the same path", "/games/demo", "/games/demo", 1},
        {"a tab shown escaped", "/games/a\tb", "/games/a<09>b", 1},
        {"lower-case hexadecimal", "/games/a\x1f" "b", "/games/a<1f>b", 1},
        {"a tab as itself", "/games/a\tb", "/games/a\tb", 1},
        {"a line feed shown escaped", "/games/a\nb", "/games/a<0A>b", 1},
        {"another control character", "/games/a\tb", "/games/a<0A>b", 0},
        {"an escape that only looks like one", "/games/a<09>b", "/games/a\tb", 0},
        {"a longer path", "/games/demo", "/games/demo2", 0},
        {"a shorter path", "/games/demo2", "/games/demo", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string log;
        // The message holds the field's words too: every place is tried.
        for (int k = 0; k < 3; ++k)
            log += "2026-03-01 13:00:0" + std::to_string(k) + " qel_icon_stamp: " + kInUse +
                   " stamp \"a | exe b | icon c\" | exe " + c.shown + " | icon /i.ico\r\n";
        const std::vector<uint8_t> bytes(log.begin(), log.end());
        MemoryFile m;
        m.bytes = &bytes;
        QelIconStampLogScan scan;
        ASSERT_EQ(scan_in_memory(&m, c.exe, &scan), 0);
        EXPECT_EQ(scan.failures >= 3 ? 1 : 0, c.result);
    }
}
