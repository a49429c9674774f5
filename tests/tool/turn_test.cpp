// One program's runs and the files they leave: the side files that earlier runs left beside the
// program, the turn a second run waits for, eight runs at once, and a program behind a link.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "icon_stamp_tool.h"
#include "ico_builder.h"
#include "tool_harness.h"

using namespace qel_tool_test;
using qel_test::build_ico;

namespace {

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
