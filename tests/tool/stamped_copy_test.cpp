// The stamped copy beside the program: a copy the resource writer refuses, and a player's machine
// where something opens or maps every fresh file, which each step on the copy waits out within its
// bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "icon_stamp_tool.h"
#include "ico_builder.h"
#include "pe_builder.h"
#include "tool_harness.h"

using namespace qel_tool_test;
using qel_test::build_ico;

namespace {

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

// One run of the tool on the folder's files with the scanner on the folder, holding each file `ms`
// ms as `holds` says. The run's log lies outside the watched folder, so that the scanner's holds
// are the run's own files' alone.
struct ScannedRun {
    bool scanning = false;           // the scanner was ready and the run was made
    Ran ran;
    std::vector<std::string> lines;  // the run's log
    std::vector<std::string> names;  // the folder's names before the scanner let go
    std::vector<std::string> held;   // what the scanner held, in order
    std::string copy;                // the name of the run's copy
};

ScannedRun run_scanned(const Folder &f, unsigned ms, Holds holds)
{
    ScannedRun out;
    const fs::path log = f.dir.parent_path() / (f.dir.filename().string() + ".log");
    std::error_code ec;
    fs::remove(log, ec);
    Scanner sc = scan(f, ms, holds);
    if (!wait_for(sc.ready))
        return out;
    out.scanning = true;
    Start s = args(f, "dev");
    s.args[3] = utf8(log);
    out.ran = run(tool_path(), s);
    out.lines = log_lines(log);
    out.names = f.names();
    out.held = stop_scanner(sc);
    fs::remove(log, ec);
    out.copy = "game.exe.stamp-" + std::to_string(out.ran.pid) + ".tmp";
    return out;
}

// The run's one line, when it says that `images` images (one PNG) were stamped with "dev": the
// wait it reports; -1 when the line is not that.
long stamped_wait(const std::string &line, int images)
{
    return reported_ms(line, "qel_icon_stamp: stamped: " + std::to_string(images) + " images (1 PNG), stamp \"dev\", after ");
}

// The run's own writes are what bring the scanner: every fresh side file is held 300 ms as soon as
// it appears or changes. Each step waits it out, and the program is stamped at its first exit.
TEST(ToolScanner, FileHeldBrieflyAfterEachWriteIsStampedAtTheFirstExit)
{
    Folder f("scanner_brief");
    prepare(f, build_ico(three_images()));
    const ScannedRun r = run_scanned(f, 300, Holds::open_file);
    ASSERT_TRUE(r.scanning);
    EXPECT_EQ(r.ran.status, 0);
    ASSERT_EQ(r.lines.size(), 1u) << joined(r.lines);
    const long waited = stamped_wait(r.lines[0], 3);
    ASSERT_GE(waited, 0) << r.lines[0];
    EXPECT_EQ(r.lines[0], line(success(3, 1, "dev", (unsigned long)waited), f));
    EXPECT_EQ(stamp_bytes(f.exe), std::vector<uint8_t>({'d', 'e', 'v'}));
    EXPECT_EQ(f.names(), (std::vector<std::string>{"game.exe", "icon.ico"}));
    EXPECT_NE(std::find(r.held.begin(), r.held.end(), r.copy), r.held.end())
        << "the scanner never held the copy:" << joined(r.held);
    std::printf("waited %ld ms; the scanner held%s\n", waited, joined(r.held).c_str());
}

// A holder that keeps the fresh copy past the bound: the stage's line, the program as it was, and
// nothing beside it that a note does not name.
TEST(ToolScanner, FileHeldPastTheBoundLeavesTheProgramWholeAndNamesTheCopy)
{
    Folder f("scanner_long");
    const std::vector<uint8_t> program = prepare(f, build_ico(three_images()));
    // Stopped after the run, well past both of its bounds.
    const ScannedRun r = run_scanned(f, 30000, Holds::open_file);
    ASSERT_TRUE(r.scanning);
    EXPECT_EQ(r.ran.status, 1);
    ASSERT_EQ(r.lines.size(), 2u) << joined(r.lines);
    EXPECT_EQ(r.lines[0], line("note: the copy " + utf8(f.dir / r.copy) + " could not be removed (" + error_text(32) +
                                   "); the next run removes it",
                               f));
    // Which step meets the holder first is the host's and the scanner's timing: one that opens the
    // copy for writing, or the swap's rename, which needs the copy's delete access.
    const std::string stage = "qel_icon_stamp: not stamped: ";
    EXPECT_EQ(r.lines[1].rfind(stage, 0), 0u) << r.lines[1];
    const std::string inUse = error_text(32);
    EXPECT_TRUE(r.lines[1].find("(" + inUse + ")") != std::string::npos ||
                r.lines[1].find("(replace: " + inUse + "; move: " + inUse + ")") != std::string::npos)
        << r.lines[1];
    EXPECT_EQ(bytes_of(f.exe), program);
    EXPECT_EQ(r.names, (std::vector<std::string>{"game.exe", r.copy, "icon.ico"}));
    std::printf("%s\n", r.lines[1].c_str());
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
    const ScannedRun r = run_scanned(f, 300, Holds::mapped_view);
    ASSERT_TRUE(r.scanning);
    EXPECT_EQ(r.ran.status, 0);
    ASSERT_EQ(r.lines.size(), 1u) << joined(r.lines);
    const long waited = stamped_wait(r.lines[0], 2);
    ASSERT_GE(waited, 0) << r.lines[0];
    EXPECT_EQ(r.lines[0], line(success(2, 1, "dev", (unsigned long)waited), f));
#ifdef _WIN32
    EXPECT_GT(waited, 0);
#endif
    EXPECT_EQ(stamp_bytes(f.exe), std::vector<uint8_t>({'d', 'e', 'v'}));
    const std::vector<uint8_t> after = bytes_of(f.exe);
    EXPECT_TRUE(keeps_appended_data(after, before));
    EXPECT_LT(after.size(), before.size());
    EXPECT_EQ(f.names(), (std::vector<std::string>{"game.exe", "icon.ico"}));
    EXPECT_NE(std::find(r.held.begin(), r.held.end(), r.copy), r.held.end())
        << "the scanner never held the copy:" << joined(r.held);
    std::printf("waited %ld ms; the scanner mapped%s\n", waited, joined(r.held).c_str());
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
    // Stopped after the run, well past both of its bounds.
    const ScannedRun r = run_scanned(f, 30000, Holds::mapped_view);
    ASSERT_TRUE(r.scanning);
    EXPECT_EQ(r.ran.status, 1);
    EXPECT_NE(std::find(r.held.begin(), r.held.end(), r.copy), r.held.end())
        << "the scanner never mapped the copy:" << joined(r.held);
    const std::vector<std::string> &lines = r.lines;
    ASSERT_GE(lines.size(), 1u);
    ASSERT_LE(lines.size(), 2u) << joined(lines);
    const bool named = lines.size() == 2;
    if (named) {
        const std::string note = "qel_icon_stamp: note: the copy " + utf8(f.dir / r.copy) + " could not be removed (";
        EXPECT_EQ(lines[0].rfind(note, 0), 0u) << lines[0];
    }
    const std::string cut = "qel_icon_stamp: not stamped: the icon resources could not be written into the copy (";
    const std::string &last = lines.back();
    EXPECT_EQ(last.rfind(cut, 0), 0u) << last;
    EXPECT_TRUE(last.find("(" + error_text(1224) + ")") != std::string::npos ||
                last.find("(" + error_text(5) + ")") != std::string::npos)
        << "the view's refusal of the cut, or of the deletion before a fresh copy: " << last;
    EXPECT_EQ(bytes_of(f.exe), before);
    const std::vector<std::string> left = named ? std::vector<std::string>{"game.exe", r.copy, "icon.ico"}
                                                : std::vector<std::string>{"game.exe", "icon.ico"};
    EXPECT_EQ(f.names(), left);
    std::printf("%s\n", last.c_str());
}

}  // namespace
