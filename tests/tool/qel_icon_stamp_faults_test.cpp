// The test-only build of the tool, whose platform calls fail on demand: every failing stage of the
// stamped copy, of the same-program proof and of the swap, with its exact line, its exit status and
// exactly the files that stay beside the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "ico_builder.h"
#include "qel_icon_stamp.h"
#include "pe_builder.h"
#include "tool_harness.h"

using namespace qel_tool_test;

namespace {

enum class Content { Original, Stamped };

struct Case {
    const char *what;
    const char *faults;
    std::vector<const char *> messages;  // {E<code>} error texts, {tmp} and {old} full paths
    int status;
    // Files that stay beside the program, with what each holds: "exe", "{tmp}", "{old}".
    std::vector<std::pair<const char *, Content>> files;
};

const char kStamp[] = "dev blue";

// Replaces {E<code>}, {tmp} and {old} in a message or a file name.
std::string expand(std::string text, const Folder &f, unsigned long pid, bool fullPaths)
{
    const std::string tmpName = "game.exe.stamp-" + std::to_string(pid) + ".tmp";
    const std::string oldName = "game.exe.stamp-old-" + std::to_string(pid);
    for (size_t at; (at = text.find("{E")) != std::string::npos;) {
        const size_t end = text.find('}', at);
        text.replace(at, end - at + 1, error_text(DWORD(std::stoul(text.substr(at + 2, end - at - 2)))));
    }
    for (size_t at; (at = text.find("{tmp}")) != std::string::npos;)
        text.replace(at, 5, fullPaths ? utf8(f.dir / tmpName) : tmpName);
    for (size_t at; (at = text.find("{old}")) != std::string::npos;)
        text.replace(at, 5, fullPaths ? utf8(f.dir / oldName) : oldName);
    for (size_t at; (at = text.find("{exe}")) != std::string::npos;)
        text.replace(at, 5, "game.exe");
    return text;
}

// The success line after `ms` of waiting: the fault build waits none of its waits but counts them.
std::string success_message(unsigned long ms = 0)
{
    return std::string("stamped: 2 images (1 PNG), stamp \"") + kStamp + "\", after " + std::to_string(ms) + " ms";
}

// A step that fails at every attempt with what a holder causes ends after the step's bound.
const unsigned long kStepBoundMs = 5000;

void run_case(const Case &c)
{
    Folder f("fault");
    const std::vector<uint8_t> program = program_bytes();
    const std::vector<uint8_t> ico = qel_test::build_ico({qel_test::bmp_image(16, 16), qel_test::png_image(32, 32)});
    prepare(f, ico, program);
    Start s = args(f, kStamp);
    s.faults = c.faults;
    const Ran ran = run(fault_tool_path(), s);
    EXPECT_EQ(ran.status, c.status) << c.what;

    std::vector<std::string> expected;
    for (const char *m : c.messages)
        expected.push_back(line(expand(m, f, ran.pid, true), f));
    EXPECT_EQ(log_lines(f.log), expected) << c.what;

    std::vector<std::string> names = {"icon.ico", "run.log"};
    for (const auto &file : c.files)
        names.push_back(expand(file.first, f, ran.pid, false));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(f.names(), names) << c.what;

    const std::string stamp = kStamp;
    for (const auto &file : c.files) {
        const fs::path p = f.dir / expand(file.first, f, ran.pid, false);
        if (file.second == Content::Original) {
            EXPECT_EQ(bytes_of(p), program) << c.what << ": " << utf8(p) << " is the program as it was";
        } else {
            const Resource r = read_resource(p, RT_RCDATA, L"QEL_ICON_STAMP");
            EXPECT_EQ(r.bytes, std::vector<uint8_t>(stamp.begin(), stamp.end()))
                << c.what << ": " << utf8(p) << " is the stamped program";
        }
    }
}

const auto kOriginal = Content::Original;
const auto kStamped = Content::Stamped;

TEST(ToolFaults, NoFaultStampsTheProgram)
{
    run_case({"no fault", "", {"stamped: 2 images (1 PNG), stamp \"dev blue\", after 0 ms"}, 0, {{"{exe}", kStamped}}});
}

// The look at the program's headers for a signature reads them before the copy is made; when that
// read fails the program is not taken for signed, and the stages after it read it again.
TEST(ToolFaults, SignatureLookThatCannotReadTheProgramLeavesItToTheCopy)
{
    const char *line = "stamped: 2 images (1 PNG), stamp \"dev blue\", after 0 ms";
    const Case cases[] = {
        {"program does not open for the look", "signature: CreateFileW #1=5", {line}, 0, {{"{exe}", kStamped}}},
        {"program's headers cannot be read", "signature: ReadFile #1=30", {line}, 0, {{"{exe}", kStamped}}},
    };
    for (const Case &c : cases)
        run_case(c);
}

TEST(ToolFaults, CopyOfTheProgramFails)
{
    const char *line = "not stamped: the copy beside the program could not be made ({E5})";
    const Case cases[] = {
        {"copy fails", "copy: CopyFileW #1=5", {line}, 1, {{"{exe}", kOriginal}}},
        // A copy cut short (a full disk) would keep its room taken between exits: the run deletes
        // its own copy.
        {"copy fails after writing", "copy: CopyFileW #1=5+copy", {line}, 1, {{"{exe}", kOriginal}}},
    };
    for (const Case &c : cases)
        run_case(c);
}

TEST(ToolFaults, ResourceUpdateFailsAndTheCopyIsDeleted)
{
    const std::string head = "not stamped: the icon resources could not be written into the copy (";
    struct Row {
        const char *what;
        const char *faults;
        const char *error;
    } rows[] = {
        {"the copy does not load to survey its icons", "survey: LoadLibraryExW #1=2", "{E2}"},
        {"its icon groups cannot be listed", "survey: EnumResourceNamesW #1=13", "{E13}"},
        {"its icon images cannot be listed, without a code", "survey: EnumResourceNamesW #2=0", "{E13}"},
        {"begin fails", "write: qel_pe_update_begin #1=5", "{E5}"},
        {"first image fails", "write: qel_pe_update_put #1=8", "{E8}"},
        {"group fails", "write: qel_pe_update_put #3=87", "{E87}"},
        {"stamp fails", "write: qel_pe_update_put #4=13", "{E13}"},
        {"commit fails", "write: qel_pe_update_end #1=112", "{E112}"},
        {"commit fails on a read", "write: qel_pe_update_end #1=30", "{E30}"},
    };
    for (const Row &r : rows) {
        const std::string message = head + r.error + ")";
        run_case({r.what, r.faults, {message.c_str()}, 1, {{"{exe}", kOriginal}}});
    }
}

TEST(ToolFaults, SymbolClearingFailsAndTheCopyIsDeleted)
{
    const std::string head = "not stamped: the copy's symbol table pointer could not be cleared (";
    struct Row {
        const char *what;
        const char *faults;
        const char *error;
    } rows[] = {
        {"open fails", "symbols: CreateFileW #1=32", "{E32}"},
        {"read fails", "symbols: ReadFile #1=30", "{E30}"},
        {"too few bytes for the headers", "symbols: ReadFile #1=0+short", "{E193}"},
        {"copy's length unreadable", "symbols: GetFileSizeEx #1=6", "{E6}"},
        {"copy's length unreadable without a code", "symbols: GetFileSizeEx #1=0", "{E30}"},
        {"seek fails", "symbols: SetFilePointer #1=131", "{E131}"},
        {"write fails", "symbols: WriteFile #1=112", "{E112}"},
        {"write fails without a code", "symbols: WriteFile #1=0", "{E29}"},
        {"short write", "symbols: WriteFile #1=0+short", "{E29}"},
    };
    for (const Row &r : rows) {
        const std::string message = head + r.error + ")";
        run_case({r.what, r.faults, {message.c_str()}, 1, {{"{exe}", kOriginal}}});
    }
}

std::string not_checked(const char *error)
{
    return std::string("not stamped: the stamped copy could not be checked (") + error + "); the next exit tries again";
}

// A finding (a resource missing or different, a load that refuses the copy as a program while it
// takes the program) refuses the stamp; an error that kept the read-back from looking says nothing
// about the icon, and neither does a loader that cannot map the program itself (an arm64 program
// under Wine).
TEST(ToolFaults, ReadBackRefusesOnlyForFindingsAndTheCopyIsDeleted)
{
    const std::string refused = "refused stamp \"dev blue\": the copy's resources did not read back as written; the "
                                "game does not try this icon again";
    struct Row {
        const char *what;
        const char *faults;
        std::string message;
    } rows[] = {
        {"load refuses the copy as a program", "read-back: LoadLibraryExW #1=193", refused},
        {"stamp not found", "read-back: FindResourceW #1=1813", refused},
        {"group not found", "read-back: FindResourceW #2=1813", refused},
        {"application icon's group not found", "read-back: FindResourceW #3=1813", refused},
        {"application icon's group does not load", "read-back: LoadResource #2=0", refused},
        {"stamp does not load", "read-back: LoadResource #1=0", refused},
        {"stamp does not lock", "read-back: LockResource #1=0", refused},
        {"copy does not open", "read-back: LoadLibraryExW #1=2", not_checked("{E2}")},
        {"copy held by another process", "read-back: LoadLibraryExW #1=32", not_checked("{E32}")},
        {"copy cannot be mapped for want of memory", "read-back: LoadLibraryExW #1=8", not_checked("{E8}")},
        {"copy cannot be read", "read-back: LoadLibraryExW #1=1117", not_checked("{E1117}")},
        {"load fails without a code", "read-back: LoadLibraryExW #1=0", not_checked("{E30}")},
        {"the loader maps neither the copy nor the program", "read-back: LoadLibraryExW #1=193,read-back: LoadLibraryExW #2=193",
         not_checked("{E193}")},
        {"the loader cannot open the program either", "read-back: LoadLibraryExW #1=193,read-back: LoadLibraryExW #2=2",
         not_checked("{E193}")},
    };
    for (const Row &r : rows)
        run_case({r.what, r.faults, {r.message.c_str()}, 1, {{"{exe}", kOriginal}}});
}

// Failing to open or read either file is an error, never a finding: the proof's own reasons are
// the only refusals here (see the tool's end-to-end tests). The proof first reads each file's
// first headers to size its room: the program's in two reads (proof: ReadFile #1, #2), the copy's
// with its first block (#3), which holds the whole of this small copy; then the program's headers
// again (#4 to #8) and the program's bytes it compares (#9 on), the copy's coming from that block.
TEST(ToolFaults, SameProgramProofThatCannotLookIsNotARefusalAndTheCopyIsDeleted)
{
    struct Row {
        const char *what;
        const char *faults;
        const char *error;
    } rows[] = {
        {"program does not open", "proof: CreateFileW #2=5", "{E5}"},
        {"copy cannot be held for the read-back and the proof", "hold: CreateFileW #1=32", "{E32}"},
        {"program size unreadable", "proof: GetFileSizeEx #1=6", "{E13}"},
        {"copy size is 0", "proof: GetFileSizeEx #2=0", "{E13}"},
        {"program's headers cannot be read", "proof: ReadFile #1=1117", "{E1117}"},
        {"copy's headers cannot be read", "proof: ReadFile #3=30", "{E30}"},
        {"program's headers cannot be read the second time", "proof: ReadFile #4=5", "{E5}"},
        {"program's sections cannot be read", "proof: ReadFile #9=1117", "{E1117}"},
        {"copy's block with its sections cannot be read", "proof: ReadFile #3=33", "{E33}"},
        {"copy ends before its length", "proof: ReadFile #3=0+end", "{E30}"},
        {"program ends before its length", "proof: ReadFile #9=0+end", "{E30}"},
    };
    for (const Row &r : rows) {
        const std::string message = not_checked(r.error);
        run_case({r.what, r.faults, {message.c_str()}, 1, {{"{exe}", kOriginal}}});
    }
}

// The writer leaves the checksum to its own stage, which sums the written copy and writes it where
// the program has one, before the flush and the hold: a copy that cannot take it ends the run with
// the stage's own line.
TEST(ToolFaults, ChecksumThatCannotBeWrittenFailsTheWriteAndTheCopyIsDeleted)
{
    const std::string head = "not stamped: the copy's checksum could not be written (";
    const struct {
        const char *what;
        const char *faults;
        const char *error;
    } rows[] = {
        {"copy does not open for its checksum", "checksum: CreateFileW #1=5", "{E5}"},
        {"checksum write fails", "checksum: WriteFile #1=112", "{E112}"},
    };
    for (const auto &r : rows) {
        Folder f("fault_checksum");
        std::vector<uint8_t> program = program_bytes();
        qel_test::put32(program, size_t(qel_test::get32(program, 60)) + 24 + 64, 0x1234);
        prepare(f, qel_test::build_ico({qel_test::bmp_image(16, 16)}), program);
        Start s = args(f, kStamp);
        s.faults = r.faults;
        EXPECT_EQ(run_process(fault_tool_path(), s), 1) << r.what;
        EXPECT_EQ(log_lines(f.log), std::vector<std::string>{line(expand(head + r.error + ")", f, 0, true), f)})
            << r.what;
        EXPECT_EQ(f.names(), (std::vector<std::string>{"game.exe", "icon.ico", "run.log"})) << r.what;
        EXPECT_EQ(bytes_of(f.exe), program) << r.what << ": the program is as it was";
    }
}

TEST(ToolFaults, FlushOfTheCopyFailsAndTheCopyIsDeleted)
{
    const std::string head = "not stamped: the copy could not be flushed to disk (";
    struct Row {
        const char *what;
        const char *faults;
        const char *error;
    } rows[] = {
        {"copy does not open for the flush", "flush: CreateFileW #1=32", "{E32}"},
        {"flush fails", "flush: FlushFileBuffers #1=5", "{E5}"},
        {"flush fails with a device error", "flush: FlushFileBuffers #1=1117", "{E1117}"},
        {"flush fails without a code", "flush: FlushFileBuffers #1=0", "{E29}"},
    };
    for (const Row &r : rows) {
        const std::string message = head + r.error + ")";
        run_case({r.what, r.faults, {message.c_str()}, 1, {{"{exe}", kOriginal}}});
    }
}

// The proof and the swap go ahead only while the program is the file, in the state, that the copy
// was made from: something written to it meanwhile would be lost by the swap, and the proof would
// compare the copy with a program it was not made from. What is written after the check before
// the swap cannot be seen.
TEST(ToolFaults, ProgramWrittenToWhileItIsStampedIsNotStamped)
{
    const struct {
        const char *what;
        const char *faults;
    } rows[] = {
        {"appended to before the proof", "read-back: LoadLibraryExW #1=0+append"},
        {"appended to before the swap", "flush: FlushFileBuffers #1=0+append"},
    };
    for (const auto &r : rows) {
        Folder f("fault_changed");
        std::vector<uint8_t> program = program_bytes();
        prepare(f, qel_test::build_ico({qel_test::bmp_image(16, 16)}), program);
        Start s = args(f, kStamp);
        s.faults = r.faults;
        s.appendTo = f.exe;
        EXPECT_EQ(run_process(fault_tool_path(), s), 1) << r.what;
        EXPECT_EQ(log_lines(f.log),
                  std::vector<std::string>{line("not stamped: the program changed while it was being stamped; the "
                                                "next exit tries again",
                                                f)})
            << r.what;
        EXPECT_EQ(f.names(), (std::vector<std::string>{"game.exe", "icon.ico", "run.log"})) << r.what;
        program.push_back('!');
        EXPECT_EQ(bytes_of(f.exe), program) << r.what << ": the program keeps what was written to it";
    }
}

// The trace of a successful run: the copy is opened for writing and flushed after its last write
// and before any rename; nothing opens it for writing after the flush; the hold is taken after the
// flush, and the one rename goes through a handle opened while it stands.
TEST(ToolFaults, CopyIsFlushedBeforeTheSwap)
{
    Folder f("fault_flush_order");
    prepare(f, qel_test::build_ico({qel_test::bmp_image(16, 16)}));
    Start s = args(f, kStamp);
    s.trace = f.dir.parent_path() / (f.dir.filename().string() + ".trace");
    std::error_code ec;
    fs::remove(s.trace, ec);
    const Ran ran = run(fault_tool_path(), s);
    ASSERT_EQ(ran.status, 0);
    std::vector<std::string> trace;
    {
        std::ifstream in(s.trace);
        for (std::string l; std::getline(in, l);)
            trace.push_back(l);
    }
    fs::remove(s.trace, ec);
    // The file calls take full paths, on Windows in their extended-length form.
#ifdef _WIN32
    const std::string form = "\\\\?\\";
#else
    const std::string form;
#endif
    const std::string tmp = form + expand("{tmp}", f, ran.pid, true);
    const std::string exe = form + utf8(f.exe);
    auto starts = [](const std::string &l, const std::string &head) { return l.compare(0, head.size(), head) == 0; };

    size_t flushAt = trace.size();
    for (size_t i = 0; i < trace.size() && flushAt == trace.size(); ++i)
        if (starts(trace[i], "FlushFileBuffers "))
            flushAt = i;
    ASSERT_LT(flushAt, trace.size()) << "no flush in the trace";
    const std::string handle = trace[flushAt].substr(std::string("FlushFileBuffers ").size());
    // The handle flushed is the one the last open before it returned, and that open was the copy's.
    std::string opened;
    for (size_t i = 0; i < flushAt; ++i)
        if (starts(trace[i], "CreateFileW ") && trace[i].size() > handle.size() &&
            trace[i].compare(trace[i].size() - handle.size() - 4, std::string::npos, " -> " + handle) == 0)
            opened = trace[i];
    EXPECT_TRUE(starts(opened, "CreateFileW " + tmp + " ")) << "flushed: " << opened;
    for (size_t i = 0; i < flushAt; ++i) {
        EXPECT_FALSE(starts(trace[i], "SetFileInformationByHandle ") || starts(trace[i], "MoveFileExW "))
            << "renamed before the flush: " << trace[i];
    }
    // After the flush the copy is opened with no write access: for the hold (the first open for
    // reading), for its attributes (80) and for the rename (delete access, 10000).
    std::string hold;
    std::string mover;
    size_t renameAt = trace.size();
    for (size_t i = flushAt + 1; i < trace.size(); ++i) {
        if (starts(trace[i], "CreateFileW " + tmp + " ")) {
            const unsigned long access = std::stoul(trace[i].substr(("CreateFileW " + tmp + " ").size()), nullptr, 16);
            EXPECT_EQ(access & (GENERIC_WRITE | 0x2UL /* FILE_WRITE_DATA */ | FILE_APPEND_DATA), 0UL) << trace[i];
            if (hold.empty() && (access & GENERIC_READ))
                hold = trace[i];
            if (access == DELETE)
                mover = trace[i];
        }
        // Its rename: the class FileRenameInfoEx (22), or FileRenameInfo (3) where the system has
        // no other; the held copy's attributes (class 0) come before.
        const bool renaming = starts(trace[i], "MoveFileExW ") ||
                              (starts(trace[i], "SetFileInformationByHandle ") &&
                               (trace[i].compare(trace[i].size() - 3, 3, " 22") == 0 ||
                                trace[i].compare(trace[i].size() - 2, 2, " 3") == 0));
        if (renameAt == trace.size() && renaming)
            renameAt = i;
    }
    ASSERT_FALSE(hold.empty()) << "no hold after the flush";
    ASSERT_FALSE(mover.empty()) << "no handle to rename through";
    ASSERT_LT(renameAt, trace.size()) << "no rename after the flush";
    const std::string through = mover.substr(mover.rfind(" -> ") + 4);
    EXPECT_TRUE(starts(trace[renameAt], "SetFileInformationByHandle " + through + " ")) << "renamed through the hold";
    for (size_t i = renameAt + 1; i < trace.size(); ++i)
        EXPECT_FALSE(starts(trace[i], "MoveFileExW ")) << "a second rename: " << trace[i];
    (void)exe;
}

// The swap's recovery rows that can still happen, named as the tool's code and docs/tool.md's table
// name them. The replace is one rename through the held copy's handle, so that no failure of it
// leaves the program's name empty: the rows of a replace that stopped half way (5 to 7) are gone.
TEST(ToolFaults, SwapRecoveriesLeaveTheFilesTheirLinesName)
{
    const std::string ok = success_message();
    // The rename and the backup's removal fail with what a holder causes at every attempt: each is
    // made again up to the step's bound.
    const std::string okAfterStep = success_message(kStepBoundMs);
    const Case cases[] = {
        {"row 1 replaced, backup cannot be removed", "swap: DeleteFileW #1=5",
         {"note: the old program's backup {old} could not be removed ({E5}); the next run removes it", okAfterStep.c_str()}, 0,
         {{"{exe}", kStamped}, {"{old}", kOriginal}}},
        // The link call failing: no backup, and the swap is the same one rename.
        {"row 1 replaced, no link could be made", "swap: CreateHardLinkW #1=1", {ok.c_str()}, 0, {{"{exe}", kStamped}}},
        {"row 1 replaced, the file system has no links", "swap: CreateHardLinkW #1=50", {ok.c_str()}, 0,
         {{"{exe}", kStamped}}},
        // A system without the rename's POSIX semantics, or without the rename through a handle.
        {"row 1 replaced, without the POSIX semantics", "swap: SetFileInformationByHandle #1=87", {ok.c_str()}, 0,
         {{"{exe}", kStamped}}},
        {"row 1 replaced by name, without the rename through a handle",
         "swap: SetFileInformationByHandle #1=87,swap: SetFileInformationByHandle #2=1", {ok.c_str()}, 0,
         {{"{exe}", kStamped}}},
        {"row 2 moved over", "swap: SetFileInformationByHandle #1=5",
         {"note: the replace failed ({E5}); the stamped copy was moved over the program", okAfterStep.c_str()}, 0,
         {{"{exe}", kStamped}}},
        {"row 3 kept", "swap: SetFileInformationByHandle #1=5,swap: MoveFileExW #1=5",
         {"not stamped: the stamped copy could not take the program's place (replace: {E5}; move: {E5}); the "
          "program is unchanged, the next exit tries again"},
         1, {{"{exe}", kOriginal}}},
        {"row 3 kept, the program mapped by the game", "swap: SetFileInformationByHandle #1=1224,swap: MoveFileExW #1=5",
         {"not stamped: the stamped copy could not take the program's place (replace: {E1224}; move: {E5}); the "
          "program is unchanged, the next exit tries again"},
         1, {{"{exe}", kOriginal}}},
        {"row 4 copy kept", "swap: SetFileInformationByHandle #1=5,swap: MoveFileExW #1=5+unlink",
         {"FAILED: the replace ({E5}) and the move ({E5}) failed and the program file is gone; the stamped copy "
          "is kept as {tmp}: rename it to the program's name"},
         1, {{"{tmp}", kStamped}}},
    };
    for (const Case &c : cases)
        run_case(c);
}

// A holder that lets go in time (an on-access scanner, a backup or sync agent that opened the fresh
// copy), met at the first attempt of each step on the side files and the swap: the step is made
// again and the run stamps, its line unchanged but for the wait it counts (the policy's first).
TEST(ToolFaults, HolderThatLetsGoInTimeIsWaitedOut)
{
    const std::string ok = success_message(2);
    const struct {
        const char *what;
        const char *faults;
    } rows[] = {
        {"copy held as it is made", "copy: CopyFileW #1@1=32"},
        {"copy locked as it is made", "copy: CopyFileW #1@1=33"},
        {"copy held as it is surveyed", "survey: LoadLibraryExW #1@1=32"},
        {"copy held as the update opens it", "write: qel_pe_update_begin #1@1=32"},
        {"copy's deletion pending as the update opens it", "write: qel_pe_update_begin #1@1=5"},
        {"copy mapped by another process as the update sizes it", "write: qel_pe_update_end #1@1=1224"},
        {"copy held as its symbol pointer is cleared", "symbols: CreateFileW #1@1=32"},
        {"copy locked as its header is written back", "symbols: WriteFile #1@1=33"},
        {"copy held as it is read back", "read-back: LoadLibraryExW #1@1=32"},
        {"program held as the proof opens it", "proof: CreateFileW #2@1=32"},
        {"copy held as it is flushed", "flush: CreateFileW #1@1=32"},
        {"copy held as the hold is taken", "hold: CreateFileW #1@1=32"},
        {"copy or program held as the copy replaces the program", "swap: SetFileInformationByHandle #1@1=32"},
        {"program mapped as the copy replaces it", "swap: SetFileInformationByHandle #1@1=1224"},
        {"replace denied while the program is in place", "swap: SetFileInformationByHandle #1@1=5"},
        {"backup held as it is removed", "swap: DeleteFileW #1@1=32"},
        // A real opener of the side file, sharing it for reading only, let go before the next attempt.
        {"copy opened by another as its symbol pointer is cleared", "symbols: CreateFileW #1=0+hold"},
        {"copy opened by another as it is flushed", "flush: CreateFileW #1=0+hold"},
        {"backup opened by another as it is removed", "swap: DeleteFileW #1=0+hold"},
    };
    for (const auto &r : rows)
        run_case({r.what, r.faults, {ok.c_str()}, 0, {{"{exe}", kStamped}}});
}

// Only what a holder causes is tried again: access denied where the run makes the copy (a folder
// it may not write) or opens the program is the answer at once, and so is a rename that failed
// for another cause (the move by name follows at once).
TEST(ToolFaults, WhatNoHolderCausesIsNotTriedAgain)
{
    const std::string ok = success_message();
    const std::string proof = not_checked("{E5}");
    const Case cases[] = {
        {"copy cannot be made at first", "copy: CopyFileW #1@1=5",
         {"not stamped: the copy beside the program could not be made ({E5})"}, 1, {{"{exe}", kOriginal}}},
        {"program cannot be opened for the proof at first", "proof: CreateFileW #2@1=5", {proof.c_str()}, 1,
         {{"{exe}", kOriginal}}},
        {"rename refused by the device", "swap: SetFileInformationByHandle #1@1=19",
         {"note: the replace failed ({E19}); the stamped copy was moved over the program", ok.c_str()}, 0,
         {{"{exe}", kStamped}}},
    };
    for (const Case &c : cases)
        run_case(c);
}

// A holder that never lets go, met at a step after the copy was made: the stage's line after the
// step's bound, the program as it was, and the copy, which the holder keeps from being deleted,
// named by a note before that line.
TEST(ToolFaults, HolderPastTheBoundLeavesTheProgramAndNamesTheCopy)
{
    const Case cases[] = {
        {"copy held from the symbol pointer on", "symbols: CreateFileW #1=0+keep",
         {"note: the copy {tmp} could not be removed ({E32}); the next run removes it",
          "not stamped: the copy's symbol table pointer could not be cleared ({E32})"},
         1, {{"{exe}", kOriginal}, {"{tmp}", kStamped}}},
        {"copy held from the flush on", "flush: CreateFileW #1=0+keep",
         {"note: the copy {tmp} could not be removed ({E32}); the next run removes it",
          "not stamped: the copy could not be flushed to disk ({E32})"},
         1, {{"{exe}", kOriginal}, {"{tmp}", kStamped}}},
    };
    for (const Case &c : cases)
        run_case(c);
}

// The engine's cut of the file fails after it moved the appended data (a scanner that maps the
// fresh copy makes the platform refuse it): the copy is half rewritten, so the update is never made
// again over it. A fresh copy is made and the update starts again from it; the stamp is never
// refused for what the holder did.
TEST(ToolFaults, FailedCutAfterTheTailMovedStartsAgainFromAFreshCopy)
{
    {
        Folder f("fault_cut_once");
        const std::vector<uint8_t> before = program_with_a_large_icon(f);
        ASSERT_FALSE(before.empty());
        Start s = args(f, kStamp);
        s.faults = "write: qel_pe_file_truncate #1@1=1224";
        EXPECT_EQ(run_process(fault_tool_path(), s), 0);
        EXPECT_EQ(log_lines(f.log), std::vector<std::string>{line(success_message(2), f)});
        EXPECT_EQ(f.names(), (std::vector<std::string>{"game.exe", "icon.ico", "run.log"}));
        const std::vector<uint8_t> after = bytes_of(f.exe);
        EXPECT_TRUE(keeps_appended_data(after, before));
        EXPECT_LT(after.size(), before.size());
    }
    {
        Folder f("fault_cut_always");
        const std::vector<uint8_t> before = program_with_a_large_icon(f);
        ASSERT_FALSE(before.empty());
        Start s = args(f, kStamp);
        s.faults = "write: qel_pe_file_truncate #1=1224";
        EXPECT_EQ(run_process(fault_tool_path(), s), 1);
        EXPECT_EQ(log_lines(f.log),
                  std::vector<std::string>{line(expand("not stamped: the icon resources could not be written into "
                                                       "the copy ({E1224})", f, 0, true), f)});
        EXPECT_EQ(bytes_of(f.exe), before);
        EXPECT_EQ(f.names(), (std::vector<std::string>{"game.exe", "icon.ico", "run.log"}));
    }
}

// The deletions of the run's copy that the trace shows.
int copy_deletions(const fs::path &trace)
{
    std::ifstream in(trace);
    int n = 0;
    for (std::string text; std::getline(in, text);)
        if (text.rfind("DeleteFileW", 0) == 0 && text.find(".stamp-") != std::string::npos &&
            text.find(".tmp") != std::string::npos)
            ++n;
    return n;
}

// A holder that never lets go of the copy while each attempt of the update takes a second of work
// (moving the tail of a large program): the step's bound counts that work with the waits, so the
// step ends after about the bound, not after the bound's worth of waits on top of the work.
TEST(ToolFaults, BoundCountsEachAttemptsWork)
{
    Folder f("fault_slow");
    const std::vector<uint8_t> program = program_bytes();
    prepare(f, qel_test::build_ico({qel_test::bmp_image(16, 16)}), program);
    Start s = args(f, kStamp);
    s.faults = "write: qel_pe_update_end #1=1224+slow";
    s.trace = f.dir.parent_path() / (f.dir.filename().string() + ".trace");
    fs::remove(s.trace);
    EXPECT_EQ(run_process(fault_tool_path(), s), 1);
    EXPECT_EQ(log_lines(f.log),
              std::vector<std::string>{line(expand("not stamped: the icon resources could not be written into the "
                                                   "copy ({E1224})", f, 0, true), f)});
    EXPECT_EQ(bytes_of(f.exe), program);
    // Each attempt after the first starts from a fresh copy, the old one deleted first.
    const int attempts = 1 + copy_deletions(s.trace);
    fs::remove(s.trace);
    // Five seconds of work and the first waits between them; the copy's own removal at the end is
    // one more deletion.
    EXPECT_GE(attempts, 5);
    EXPECT_LE(attempts, 7);
}

// A write step that a holder kept from opening the copy wrote nothing: it is made again on the same
// copy, without a fresh one (a scanner that holds each file its writes bring would otherwise be
// brought again by every fresh copy). One that failed after it wrote starts from a fresh copy.
TEST(ToolFaults, OnlyAStepThatWroteStartsAgainFromAFreshCopy)
{
    const struct {
        const char *faults;
        int deletions;
    } rows[] = {
        {"write: qel_pe_update_begin #1@1=32", 0},
        {"symbols: CreateFileW #1@1=32", 0},
        {"symbols: WriteFile #1@1=33", 1},
        {"write: qel_pe_update_end #1@1=1224", 1},
    };
    for (const auto &r : rows) {
        Folder f("fault_fresh");
        prepare(f, qel_test::build_ico({qel_test::bmp_image(16, 16), qel_test::png_image(32, 32)}));
        Start s = args(f, kStamp);
        s.faults = r.faults;
        s.trace = f.dir.parent_path() / (f.dir.filename().string() + ".trace");
        fs::remove(s.trace);
        EXPECT_EQ(run_process(fault_tool_path(), s), 0) << r.faults;
        EXPECT_EQ(log_lines(f.log), std::vector<std::string>{line(success_message(2), f)}) << r.faults;
        EXPECT_EQ(copy_deletions(s.trace), r.deletions) << r.faults;
        fs::remove(s.trace);
    }
}

// A program path longer than 1023 bytes is written whole into every line (no "?" in its place),
// so that the game's back-off finds the program's lines after three runs that could not stamp it.
TEST(ToolFaults, LongProgramPathIsWrittenWholeAndTheBackOffFindsIt)
{
    Folder f("fault_long_path");
    fs::path deep = f.dir;
    while (utf8(deep / "game.exe").size() < 1200)
        deep /= std::string(120, 'd');
    fs::create_directories(deep);
    const fs::path exe = deep / "game.exe";
    write_bytes(exe, program_bytes());
    write_bytes(f.ico, qel_test::build_ico({qel_test::bmp_image(16, 16)}));
    ASSERT_GE(utf8(exe).size(), 1200u);
    const char *why = "";
    ASSERT_EQ(qel_icon_stamp_should_run(utf8(exe).c_str(), kStamp, utf8(f.log).c_str(), &why), 1) << why;
    Start s;
    s.args = {utf8(exe), utf8(f.ico), kStamp, utf8(f.log)};
    s.faults = "copy: CopyFileW #1=5";
    for (int run = 0; run < 3; ++run)
        EXPECT_EQ(run_process(fault_tool_path(), s), 1);
    const std::string failed = line(expand("not stamped: the copy beside the program could not be made ({E5})", f, 0, true),
                                    utf8(exe), utf8(f.ico));
    EXPECT_EQ(log_lines(f.log), std::vector<std::string>(3, failed));
    EXPECT_EQ(qel_icon_stamp_should_run(utf8(exe).c_str(), kStamp, utf8(f.log).c_str(), &why), 0);
    EXPECT_STREQ(why, "the last runs could not stamp the program; the next try is a day after the last of them");
}

TEST(ToolFaults, UnknownProcessStartLeavesLeftoversAlone)
{
    Folder f("fault_leftover");
    prepare(f, qel_test::build_ico({qel_test::bmp_image(16, 16)}));
    write_bytes(f.dir / "game.exe.stamp-1.tmp", {1});
    Start s = args(f, kStamp);
    s.faults = "leftovers: GetProcessTimes #1=5";
    EXPECT_EQ(run_process(fault_tool_path(), s), 0);
    EXPECT_EQ(log_lines(f.log),
              std::vector<std::string>{line("stamped: 1 images (0 PNG), stamp \"dev blue\", after 0 ms", f)});
    EXPECT_EQ(f.names(), (std::vector<std::string>{"game.exe", "game.exe.stamp-1.tmp", "icon.ico", "run.log"}));
}

#ifdef _WIN32
// A program past the classic path limit on a volume that keeps no short names: the loader could
// take neither its path nor a short form, so the run ends with the path's line, never an icon
// error, and the copy is deleted.
TEST(ToolFaults, LongPathWithoutAShortFormIsTooLong)
{
    Folder f("fault_deep");
    fs::path deep = f.dir;
    while (utf8(deep / "game.exe").size() < 300)
        deep /= std::string(40, 'd');
    fs::create_directories(deep);
    const fs::path exe = deep / "game.exe";
    const std::vector<uint8_t> program = program_bytes();
    write_bytes(exe, program);
    write_bytes(f.ico, qel_test::build_ico({qel_test::bmp_image(16, 16)}));
    Start s;
    s.args = {utf8(exe), utf8(f.ico), kStamp, utf8(f.log)};
    s.faults = "copy: GetShortPathNameW #1=0";
    EXPECT_EQ(run_process(fault_tool_path(), s), 1);
    EXPECT_EQ(log_lines(f.log),
              std::vector<std::string>{line("not stamped: the path is too long", utf8(exe), utf8(f.ico))});
    EXPECT_EQ(bytes_of(exe), program);
    const std::vector<std::string> names = names_in(deep);
    EXPECT_EQ(names, std::vector<std::string>{"game.exe"});
}
#endif

}  // namespace

// The tool ended (as a process killed there and then) at each of its call sites from the copy's
// making to the end of the swap. After each kill the program is whole, the original before the
// rename and the stamped one after it, and nothing but this tool's side files stands beside it;
// the next run removes them, says so, and stamps. A kill after the rename leaves the backup beside
// an already stamped program: the tool removes it too whenever it runs next, with the same stamp
// as well (see docs/tool.md for when a game starts it then).
TEST(ToolFaults, KilledAtEachCallTheProgramStaysWholeAndTheNextRunStamps)
{
    const struct {
        const char *at;
        bool renamed;  // the kill comes after the rename
    } kills[] = {
        {"copy: CopyFileW #1", false},
        {"survey: LoadLibraryExW #1", false},
        {"write: qel_pe_update_begin #1", false},
        {"write: qel_pe_update_end #1", false},
        {"symbols: CreateFileW #1", false},
        {"symbols: WriteFile #1", false},
        {"checksum: CreateFileW #1", false},
        {"checksum: WriteFile #1", false},
        {"flush: FlushFileBuffers #1", false},
        {"hold: CreateFileW #1", false},
        {"hold: SetFileInformationByHandle #1", false},
        {"read-back: LoadLibraryExW #1", false},
        {"proof: ReadFile #1", false},
        {"swap: CreateHardLinkW #1", false},
        {"swap: CreateFileW #3", false},  // the handle the rename goes through
        {"swap: SetFileInformationByHandle #1", false},
        {"swap: DeleteFileW #1", true},
    };
    const std::string stamp = kStamp;
    const std::vector<uint8_t> stampBytes(stamp.begin(), stamp.end());
    for (const auto &k : kills) {
        Folder f("fault_kill");
        const std::vector<uint8_t> program = program_bytes();
        prepare(f, qel_test::build_ico({qel_test::bmp_image(16, 16), qel_test::png_image(32, 32)}), program);
        Start s = args(f, kStamp);
        s.faults = std::string(k.at) + "=0+kill";
        const Ran killed = run(fault_tool_path(), s);
        EXPECT_EQ(killed.status, 9) << k.at;
        if (k.renamed)
            EXPECT_EQ(read_resource(f.exe, RT_RCDATA, L"QEL_ICON_STAMP").bytes, stampBytes) << k.at;
        else
            EXPECT_EQ(bytes_of(f.exe), program) << k.at << ": the program is whole, as it was";
        EXPECT_TRUE(log_lines(f.log).empty()) << k.at << ": a killed run writes no line";
        const std::vector<std::string> own = {expand("{tmp}", f, killed.pid, false), expand("{old}", f, killed.pid, false)};
        int leftovers = 0;
        for (const std::string &name : f.names()) {
            if (name == "game.exe" || name == "icon.ico" || name == "run.log")
                continue;
            EXPECT_TRUE(name == own[0] || name == own[1]) << k.at << ": " << name << " is not a side file of the run";
            ++leftovers;
        }
        // The next run removes what was made before it started, by the clock of process start times,
        // which counts in ticks of 10 ms on Linux: a run started at once could share the tick.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        Start next = args(f, kStamp);
        const Ran again = run(fault_tool_path(), next);
        EXPECT_EQ(again.status, 0) << k.at;
        std::vector<std::string> expected;
        if (leftovers > 0)
            expected.push_back(line("note: " + std::to_string(leftovers) +
                                        " file(s) an earlier run left beside the program removed, 0 could not be",
                                    f));
        expected.push_back(line(success_message(), f));
        EXPECT_EQ(log_lines(f.log), expected) << k.at;
        EXPECT_EQ(f.names(), (std::vector<std::string>{"game.exe", "icon.ico", "run.log"})) << k.at;
        EXPECT_EQ(read_resource(f.exe, RT_RCDATA, L"QEL_ICON_STAMP").bytes, stampBytes) << k.at;
    }
}

// Another program writes one byte of the stamped copy's first section, once, as soon as it can
// from the moment the tool waits at one of its steps. On Windows and under Wine that program meets the platform's share
// modes; natively it writes through the host's own calls, which no share mode binds. Whenever it
// writes: never a refusal (the fresh copy that the finding asks for shows no finding), and never a
// stamped program with a byte that the proof did not see; the next run stamps.
TEST(ToolFaults, WriterOnTheCopyIsNeverARefusalNorSwappedIn)
{
#ifdef _WIN32
    const bool sharesBindTheWriter = true;
#else
    const bool sharesBindTheWriter = false;
#endif
    // Whether the writer's byte comes between the copy's flush and its hold for sure (1), for sure
    // not (0), or may or may not (-1, a writer kept out of the flush but not of the moment after).
    const struct {
        const char *what;
        const char *at;
        int written;
    } rows[] = {
        {"between the flush and the hold", "hold: CreateFileW #1=0+pause", 1},
        {"during the flush", "flush: FlushFileBuffers #1=0+pause", sharesBindTheWriter ? -1 : 1},
        {"between the proof and the rename", "swap: CreateHardLinkW #1=0+pause", sharesBindTheWriter ? 0 : 1},
    };
    const std::string stamp = kStamp;
    const std::vector<uint8_t> stampBytes(stamp.begin(), stamp.end());
    for (const auto &r : rows) {
        Folder f("fault_writer");
        const std::vector<uint8_t> program = program_bytes();
        prepare(f, qel_test::build_ico({qel_test::bmp_image(16, 16)}), program);
        // The first section's bytes, which lie before the resources in the copy as in the program.
        const size_t pe = qel_test::get32(program, 60);
        const size_t optional = size_t(program[pe + 20]) | size_t(program[pe + 21]) << 8;
        const size_t offset = size_t(qel_test::get32(program, pe + 24 + optional + 20)) + 16;
        ASSERT_LT(offset, program.size());

        const fs::path beside = f.dir.parent_path() / f.dir.filename();
        const fs::path ready = beside.string() + ".writer-ready";
        const fs::path stop = beside.string() + ".writer-stop";
        std::error_code ec;
        fs::remove(ready, ec);
        fs::remove(stop, ec);
        // The tool's pause tells the writer when to write, by a byte appended to this file.
        const fs::path go = beside.string() + ".writer-go";
        write_bytes(go, {});
        Start w;
        w.args = {utf8(f.dir), std::to_string(offset), utf8(ready), utf8(stop), utf8(go)};
        Process writer = start_process(copy_writer_path(), w);
        ASSERT_TRUE(wait_for(ready)) << r.what;

        Start s = args(f, kStamp);
        s.faults = r.at;
        s.appendTo = go;
        const Ran ran = run(fault_tool_path(), s);
        write_bytes(stop, {});
        fs::remove(go, ec);
        EXPECT_EQ(wait_process(writer), 0) << r.what;
        std::string written;  // the copies the writer wrote to
        {
            std::ifstream in(ready);
            for (std::string l; std::getline(in, l);)
                written += " " + l;
        }
        fs::remove(ready, ec);
        fs::remove(stop, ec);

        const std::vector<std::string> lines = log_lines(f.log);
        ASSERT_EQ(lines.size(), 1u) << r.what;
        EXPECT_EQ(lines[0].find("refused"), std::string::npos) << r.what << ": " << lines[0];
        const std::vector<uint8_t> now = bytes_of(f.exe);
        ASSERT_LT(offset, now.size());
        EXPECT_EQ(now[offset], program[offset]) << r.what << ": the program carries a byte that no proof saw";
        if (r.written >= 0) {
            EXPECT_EQ(ran.status, r.written) << r.what << ": " << lines[0] << "; written:" << written;
        }
        if (ran.status == 0) {
            EXPECT_EQ(read_resource(f.exe, RT_RCDATA, L"QEL_ICON_STAMP").bytes, stampBytes) << r.what;
        } else {
            EXPECT_EQ(ran.status, 1) << r.what;
            EXPECT_EQ(now, program) << r.what;
            EXPECT_EQ(lines[0], line("not stamped: the stamped copy changed while it was checked; the next exit tries "
                                     "again",
                                     f))
                << r.what;
        }
        EXPECT_EQ(f.names(), (std::vector<std::string>{"game.exe", "icon.ico", "run.log"})) << r.what;
        EXPECT_EQ(run_process(fault_tool_path(), args(f, kStamp)), 0) << r.what << ": the next run stamps";
    }
}

// A program path that holds nothing while this tool's side files stand beside it (a run of an older
// version stopped half way, or the player moved the program): the FAILED: line names one of them
// (the stamped copy first) and how many there are, and keeps them all.
TEST(ToolFaults, MissingProgramBesideSideFilesIsNamedNotRemoved)
{
    const struct {
        const char *what;
        std::vector<const char *> sides;
        const char *named;
    } rows[] = {
        {"the backup alone", {"game.exe.stamp-old-32"}, "game.exe.stamp-old-32"},
        {"the backup and the stamped copy", {"game.exe.stamp-old-32", "game.exe.stamp-32.tmp"}, "game.exe.stamp-32.tmp"},
    };
    for (const auto &r : rows) {
        Folder f("fault_gone");
        const std::vector<uint8_t> program = program_bytes();
        prepare(f, qel_test::build_ico({qel_test::bmp_image(16, 16)}), program);
        for (const char *side : r.sides)
            write_bytes(f.dir / side, program);
        fs::remove(f.exe);
        EXPECT_EQ(run_process(fault_tool_path(), args(f, kStamp)), 1) << r.what;
        const std::string message = "FAILED: the program file is gone, and " + std::to_string(r.sides.size()) +
                                    " file(s) that the tool made beside it stand there, among them " +
                                    utf8(f.dir / r.named) +
                                    ": rename the stamped copy (.tmp) or else the old program (stamp-old) to the "
                                    "program's name";
        EXPECT_EQ(log_lines(f.log), std::vector<std::string>{line(message, f)}) << r.what;
        std::vector<std::string> names = {"icon.ico", "run.log"};
        for (const char *side : r.sides)
            names.push_back(side);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(f.names(), names) << r.what;
    }
}
