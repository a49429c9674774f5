// The log's lines as the tool writes them: what a path shows in a line, and the refusal that the
// game reads back from the log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "icon_stamp_tool.h"
#include "ico_builder.h"
#include "tool_harness.h"

using namespace qel_tool_test;
using qel_test::build_ico;

namespace {

// A path may hold a line break (natively any folder may be named so; on Windows a given path that
// names no file): written raw, it would add a line of its own choosing to the log, a refusal that
// the game then believes. Every control character of a path shows as <XX>.
TEST(ToolLog, ControlCharactersInAPathAreShownEscapedAndWriteNoLineOfTheirOwn)
{
    Folder f("path_controls");
    prepare(f, build_ico(three_images()));
    const std::string forged = "2026-01-01 00:00:00 qel_icon_stamp: refused stamp \"dev 2\": the icon file is "
                               "not usable: no images (6 bytes)" + kRefusalTail + " | exe a | icon b";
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

}  // namespace
