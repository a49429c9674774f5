// What the tool refuses of its input at every start (icon_stamp_inputs.cpp), which the game's call
// at exit asks before it starts the tool: the rule, and natively the tool's own answer to each input,
// which must be a refusal with that same reason where the rule refuses, and no such refusal where
// it does not.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "game_files.h"
#include "ico_builder.h"
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host_command.h"
#endif

using namespace qel_test;

namespace {

const char kPathEmpty[] = "the icon file's or the log's path is empty";
const char kIconUnreadable[] = "the icon file could not be read";
const char kStampUnusable[] = "the stamp text is empty or too long";

struct Input {
    const char *what;
    std::string ico;
    std::string stamp;
    std::string log;
    const char *why;  // null: the tool is to judge
    // What follows "refused: " in the tool's line, where it is not `why`: the tool converts the stamp
    // strictly and refuses a text that is not UTF-8 as one it cannot take whole, while the game's
    // calls say what is wrong with it.
    const char *toolWhy = nullptr;
};

#ifndef _WIN32
std::string contents(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
#endif

// The inputs, in a fresh folder; `scratch` keeps the files.
std::vector<Input> inputs(const Scratch &scratch)
{
    const std::string icon = scratch.file("icon.ico", build_ico({bmp_image(16, 16)}));
    const std::string garbage = scratch.file("garbage.ico", "not an icon file at all");
    const std::string empty = scratch.file("empty.ico", "");
    const std::string log = (scratch.dir / "log.txt").string();
    // Sparse: no disk is spent on either.
    const std::string limit = scratch.file("limit.ico", "");
    fs::resize_file(limit, 0x1000000);
    const std::string past = scratch.file("past.ico", "");
    fs::resize_file(past, 0x1000001);
    const std::string folder = (scratch.dir / "folder.ico").string();
    fs::create_directory(folder);
    const std::string missing = (scratch.dir / "missing.ico").string();
    const std::string noFolder = (scratch.dir / "no folder" / "icon.ico").string();
    std::vector<Input> all = {
        {"a usable icon", icon, "dev blue", log, nullptr},
        {"an icon file the tool cannot use", garbage, "dev blue", log, nullptr},
        {"an icon file of exactly the limit", limit, "dev blue", log, nullptr},
        {"an empty icon path", "", "dev blue", log, kPathEmpty},
        {"an empty log path", icon, "dev blue", "", kPathEmpty},
        {"both paths empty", "", "", "", kPathEmpty},
        {"an empty stamp", icon, "", log, kStampUnusable},
        {"a stamp of 256 bytes", icon, std::string(256, 'a'), log, kStampUnusable},
        {"a stamp with a line break", icon, "dev\rblue", log, "the stamp text holds a line break"},
        {"a stamp that is not UTF-8", icon, "dev \xE9t\xE9", log, "the stamp text is not one the tool takes",
         kStampUnusable},
        {"the stamp before the icon file", missing, "", log, kStampUnusable},
        {"a missing icon file", missing, "dev blue", log, kIconUnreadable},
        {"an icon file in a missing folder", noFolder, "dev blue", log, kIconUnreadable},
        {"a folder for an icon file", folder, "dev blue", log, kIconUnreadable},
        {"an empty icon file", empty, "dev blue", log, kIconUnreadable},
        {"an icon file past the limit", past, "dev blue", log, kIconUnreadable},
    };
#ifndef _WIN32
    all.push_back({"a device for an icon file", "/dev/zero", "dev blue", log, kIconUnreadable});
    const std::string fifo = (scratch.dir / "fifo.ico").string();
    if (mkfifo(fifo.c_str(), 0600) == 0) all.push_back({"a FIFO for an icon file", fifo, "dev blue", log, kIconUnreadable});
    if (geteuid() != 0) {
        const std::string locked = scratch.file("locked.ico", build_ico({bmp_image(16, 16)}));
        fs::permissions(locked, fs::perms::none, fs::perm_options::replace);
        all.push_back({"an icon file this account may not read", locked, "dev blue", log, kIconUnreadable});
    }
#endif
    return all;
}

}  // namespace

TEST(ToolInputs, WhatTheToolRefusesAtEveryStartIsFoundBeforeItStarts)
{
    Scratch scratch("inputs");
    for (const Input &c : inputs(scratch)) {
        SCOPED_TRACE(c.what);
        const char *why = qel_icon_stamp_input_refusal(c.ico.c_str(), c.stamp.c_str(), c.log.c_str());
        EXPECT_STREQ(why, c.why);
    }
    EXPECT_STREQ(qel_icon_stamp_input_refusal(nullptr, "dev", "log.txt"), kPathEmpty);
    EXPECT_STREQ(qel_icon_stamp_input_refusal("icon.ico", "dev", nullptr), kPathEmpty);
    EXPECT_STREQ(qel_icon_stamp_input_refusal("icon.ico", nullptr, "log.txt"), kStampUnusable);
}

#ifndef _WIN32
// The tool itself, on each input: where the rule refuses, the tool refuses too, before it does
// anything (status 2), with the usage line for an empty icon path and a "refused:" line with the
// same reason otherwise; where the rule leaves it to the tool, the tool does not refuse it so. An
// empty log is the one the tool takes: it has nowhere to say anything, so nothing would stop the
// next exit from trying again.
TEST(ToolInputs, TheToolRefusesWhatTheRuleRefusesWithTheSameReason)
{
    if (std::string(QEL_NATIVE_TOOL).empty()) GTEST_SKIP() << "no native tool in this build";
    Scratch scratch("inputs_tool");
    const std::vector<uint8_t> program = build_pe(minimal_program(true));
    for (const Input &c : inputs(scratch)) {
        if (c.log.empty()) continue;
        SCOPED_TRACE(c.what);
        const std::string exe = scratch.file("game.exe", program);
        fs::remove(c.log);
        int status = -1;
        output_of(shell_quote(QEL_NATIVE_TOOL) + " " + shell_quote(exe) + " " + shell_quote(c.ico) + " " +
                      shell_quote(c.stamp) + " " + shell_quote(c.log) + " 2>/dev/null",
                  &status);
        const std::string lines = contents(c.log);
        if (!c.why) {
            EXPECT_EQ(lines.find("qel_icon_stamp: refused: "), std::string::npos) << lines;
            EXPECT_EQ(lines.find("qel_icon_stamp: usage: "), std::string::npos) << lines;
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
        const std::string expected = c.ico.empty() ? "qel_icon_stamp: usage: qel_icon_stamp EXE ICO STAMP LOG"
                                                   : std::string("qel_icon_stamp: refused: ") + (c.toolWhy ? c.toolWhy : c.why);
        EXPECT_NE(lines.find(expected), std::string::npos) << lines;
        EXPECT_EQ(contents(exe), std::string(program.begin(), program.end())) << "the tool touched the program";
    }
}
#endif
