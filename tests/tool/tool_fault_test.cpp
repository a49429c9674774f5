// The test-only build of the tool, whose platform calls fail on demand: every failing stage of the
// stamped copy, of the same-program proof and of the swap, with its exact line, its exit status and
// exactly the files that stay beside the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "ico_builder.h"
#include "tool_harness.h"

using namespace qel_tool_test;

namespace {

// What a file left beside the program must hold afterwards: the program's bytes exactly as written
// before the run, or a program whose QEL_ICON_STAMP resource holds kStamp.
enum class Content { Original, Stamped };

// One fault scenario for run_case: the faults handed to the fault build, the whole log expected in
// order, the exit status, and every file that must remain in the folder besides the icon and the
// log.
struct Case {
    // Label streamed after each failed expectation, so a failing row of a table can be told apart
    // from the others.
    const char *what;
    // Passed unchanged as Start.faults; entries in the tables look like "CreateFileW@4=5", several
    // are joined by commas, and an empty string asks for no fault.
    const char *faults;
    std::vector<const char *> messages;  // {E<code>} error texts, {tmp} and {old} full paths
    // Exit status the run must end with: 0 in these tables when the program ends up stamped, 1
    // otherwise.
    int status;
    // Files that stay beside the program, with what each holds: "exe", "{tmp}", "{old}".
    std::vector<std::pair<const char *, Content>> files;
};

// The stamp argument; its space makes it a command-line argument that must survive quoting, and
// its bytes, without a terminator, are what a stamped file's resource must hold.
const char kStamp[] = "dev blue";

// Replaces {E<code>}, {tmp} and {old} in a message or a file name.
std::string expand(std::string text, const Folder &f, unsigned long pid, bool fullPaths)
{
    // Both side-file names carry the tool run's process id; for pid 1234 they are
    // "game.exe.stamp-1234.tmp" and "game.exe.stamp-old-1234".
    const std::string tmpName = "game.exe.stamp-" + std::to_string(pid) + ".tmp";
    const std::string oldName = "game.exe.stamp-old-" + std::to_string(pid);
    // Each pass finds the first "{E" still left and its closing brace; for "({E32})" with "{E" at
    // 1, end is 5, the digits are substr(3, 2) = "32", and the six characters "{E32}" become
    // error_text(32).
    for (size_t at; (at = text.find("{E")) != std::string::npos;) {
        const size_t end = text.find('}', at);
        text.replace(at, end - at + 1, error_text(DWORD(std::stoul(text.substr(at + 2, end - at - 2)))));
    }
    // Log messages need the full path inside the folder, while the file list compares bare names,
    // so fullPaths chooses between them; 5 is the length of "{tmp}" and of "{old}".
    for (size_t at; (at = text.find("{tmp}")) != std::string::npos;)
        text.replace(at, 5, fullPaths ? utf8(f.dir / tmpName) : tmpName);
    for (size_t at; (at = text.find("{old}")) != std::string::npos;)
        text.replace(at, 5, fullPaths ? utf8(f.dir / oldName) : oldName);
    // "{exe}" only occurs in file lists and always becomes the bare name, whatever fullPaths says.
    for (size_t at; (at = text.find("{exe}")) != std::string::npos;)
        text.replace(at, 5, "game.exe");
    return text;
}

// Success line for the icon run_case builds, one BMP image and one PNG image, so "2 images (1
// PNG)"; these runs meet no holder, so the reported wait is 0 ms.
std::string success_message() { return std::string("stamped: 2 images (1 PNG), stamp \"") + kStamp + "\", after 0 ms"; }

// Each call uses a fresh "fault" folder holding the same program and icon, runs the fault build
// once, then checks in turn the status, the exact log, the exact set of names, and the content of
// each listed file.
void run_case(const Case &c)
{
    Folder f("fault");
    const std::vector<uint8_t> program = program_bytes();
    const std::vector<uint8_t> ico = qel_test::build_ico({qel_test::bmp_image(16, 16), qel_test::png_image(32, 32)});
    write_bytes(f.exe, program);
    write_bytes(f.ico, ico);
    Start s;
    // Argument order is program, icon, stamp, log; the log lies inside the folder, which is why
    // "run.log" is among the names expected afterwards.
    s.args = {utf8(f.exe), utf8(f.ico), kStamp, utf8(f.log)};
    s.faults = c.faults;
    // The pid returned with the status is what expand needs to name the run's copy and backup.
    const Ran ran = run(fault_tool_path(), s);
    EXPECT_EQ(ran.status, c.status) << c.what;

    std::vector<std::string> expected;
    // Messages are expanded with full paths, then passed through line so that they take the form
    // of a logged line.
    for (const char *m : c.messages)
        expected.push_back(line(expand(m, f, ran.pid, true), f));
    EXPECT_EQ(log_lines(f.log), expected) << c.what;

    // "game.exe" is deliberately not in this base list: a case that names no "{exe}" file, such as
    // row 4 or row 7, expects the program file to be gone.
    std::vector<std::string> names = {"icon.ico", "run.log"};
    for (const auto &file : c.files)
        names.push_back(expand(file.first, f, ran.pid, false));
    // The other tests compare f.names() with alphabetical lists, so the expected names are sorted
    // the same way before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(f.names(), names) << c.what;

    const std::string stamp = kStamp;
    // An Original file must match the program byte for byte; a Stamped one is checked only through
    // its RT_RCDATA "QEL_ICON_STAMP" resource, because stamping rewrites its other bytes.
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

// Short aliases that keep the case tables below on fewer lines.
const auto kOriginal = Content::Original;
const auto kStamped = Content::Stamped;

TEST(ToolFaults, NoFaultStampsTheProgram)
{
    // With no fault the run exits 0, logs one success line and leaves only the stamped program
    // beside the icon and the log.
    run_case({"no fault", "", {"stamped: 2 images (1 PNG), stamp \"dev blue\", after 0 ms"}, 0, {{"{exe}", kStamped}}});
}

// The look at the program's headers for a signature reads them before the copy is made; when that
// read fails the program is not taken for signed, and the stages after it read it again.
TEST(ToolFaults, SignatureLookThatCannotReadTheProgramLeavesItToTheCopy)
{
    // Both rows expect the same success as with no fault: a failed look is not a refusal, and
    // nothing is left behind.
    const char *line = "stamped: 2 images (1 PNG), stamp \"dev blue\", after 0 ms";
    const Case cases[] = {
        {"program does not open for the look", "CreateFileW@4=5", {line}, 0, {{"{exe}", kStamped}}},
        {"program's headers cannot be read", "ReadFile@2=30", {line}, 0, {{"{exe}", kStamped}}},
    };
    for (const Case &c : cases)
        run_case(c);
}

TEST(ToolFaults, CopyOfTheProgramFails)
{
    // A failed copy ends with status 1 and leaves the program untouched; what happens to the
    // copy's own file depends on whether anything was written.
    const char *line = "not stamped: the copy beside the program could not be made ({E5})";
    const Case cases[] = {
        {"copy fails", "CopyFileW@1=5", {line}, 1, {{"{exe}", kOriginal}}},
        // A copy that failed after writing stays: this path does not delete it.
        {"copy fails after writing", "CopyFileW@1=5+copy", {line}, 1, {{"{exe}", kOriginal}, {"{tmp}", kOriginal}}},
    };
    for (const Case &c : cases)
        run_case(c);
}

TEST(ToolFaults, ResourceUpdateFailsAndTheCopyIsDeleted)
{
    // Each row supplies only the error that closes this sentence; where the fault gives code 0,
    // the tool reports a code of its own, as with EnumResourceNamesW@2=0, which is logged as
    // {E13}.
    const std::string head = "not stamped: the icon resources could not be written into the copy (";
    struct Row {
        const char *what;
        const char *faults;
        const char *error;
    } rows[] = {
        {"the copy does not load to survey its icons", "LoadLibraryExW@1=2", "{E2}"},
        {"its icon groups cannot be listed", "EnumResourceNamesW@1=13", "{E13}"},
        {"its icon images cannot be listed, without a code", "EnumResourceNamesW@2=0", "{E13}"},
        {"begin fails", "qel_pe_update_begin@1=5", "{E5}"},
        {"first image fails", "qel_pe_update_put@1=8", "{E8}"},
        {"group fails", "qel_pe_update_put@3=87", "{E87}"},
        {"stamp fails", "qel_pe_update_put@4=13", "{E13}"},
        {"commit fails", "qel_pe_update_end@1=112", "{E112}"},
        {"commit fails on a read", "qel_pe_update_end@1=30", "{E30}"},
    };
    for (const Row &r : rows) {
        // message outlives the run_case call in the same iteration, so the c_str pointer kept in
        // the Case stays valid while the case runs.
        const std::string message = head + r.error + ")";
        run_case({r.what, r.faults, {message.c_str()}, 1, {{"{exe}", kOriginal}}});
    }
}

TEST(ToolFaults, SymbolClearingFailsAndTheCopyIsDeleted)
{
    // Rows whose fault carries no code show the code the tool falls back on: a short header read
    // becomes 193, a write without a code or a short write becomes 29, and an unreadable length
    // without a code becomes 30.
    const std::string head = "not stamped: the copy's symbol table pointer could not be cleared (";
    struct Row {
        const char *what;
        const char *faults;
        const char *error;
    } rows[] = {
        {"open fails", "CreateFileW@6=32", "{E32}"},
        {"read fails", "ReadFile@3=30", "{E30}"},
        {"too few bytes for the headers", "ReadFile@3=0+short", "{E193}"},
        {"copy's length unreadable", "GetFileSizeEx@2=6", "{E6}"},
        {"copy's length unreadable without a code", "GetFileSizeEx@2=0", "{E30}"},
        {"seek fails", "SetFilePointer@1=131", "{E131}"},
        {"write fails", "WriteFile@1=112", "{E112}"},
        {"write fails without a code", "WriteFile@1=0", "{E29}"},
        {"short write", "WriteFile@1=0+short", "{E29}"},
    };
    for (const Row &r : rows) {
        const std::string message = head + r.error + ")";
        run_case({r.what, r.faults, {message.c_str()}, 1, {{"{exe}", kOriginal}}});
    }
}

// Wording used for errors that stopped the read-back or the proof from looking at all; unlike a
// refusal, it promises that the next exit tries again.
std::string not_checked(const char *error)
{
    return std::string("not stamped: the stamped copy could not be checked (") + error + "); the next exit tries again";
}

// A finding (a resource missing or different, a load that refuses the copy as a program) refuses
// the stamp; an error that kept the read-back from looking says nothing about the icon.
TEST(ToolFaults, ReadBackRefusesOnlyForFindingsAndTheCopyIsDeleted)
{
    // Only findings lead to this wording, which gives up on the icon; the rows below show the same
    // load failing with codes 2, 32, 8, 1117 or 0 and being reported as not_checked instead.
    const std::string refused = "refused stamp \"dev blue\": the copy's resources did not read back as written; the "
                                "game does not try this icon again";
    struct Row {
        const char *what;
        const char *faults;
        std::string message;
    } rows[] = {
        {"load refuses the copy as a program", "LoadLibraryExW@2=193", refused},
        {"stamp not found", "FindResourceW@1=1813", refused},
        {"group not found", "FindResourceW@2=1813", refused},
        {"application icon's group not found", "FindResourceW@3=1813", refused},
        {"application icon's group does not load", "LoadResource@2=0", refused},
        {"stamp does not load", "LoadResource@1=0", refused},
        {"stamp does not lock", "LockResource@1=0", refused},
        {"copy does not open", "LoadLibraryExW@2=2", not_checked("{E2}")},
        {"copy held by another process", "LoadLibraryExW@2=32", not_checked("{E32}")},
        {"copy cannot be mapped for want of memory", "LoadLibraryExW@2=8", not_checked("{E8}")},
        {"copy cannot be read", "LoadLibraryExW@2=1117", not_checked("{E1117}")},
        {"load fails without a code", "LoadLibraryExW@2=0", not_checked("{E30}")},
    };
    // Whether the result is a refusal or an error, each row expects status 1, the program
    // unchanged and no copy left behind.
    for (const Row &r : rows)
        run_case({r.what, r.faults, {r.message.c_str()}, 1, {{"{exe}", kOriginal}}});
}

// Failing to open or read either file is an error, never a finding: the proof's own reasons are
// the only refusals here (see the tool's end-to-end tests). The proof first reads each file's
// first headers to size its room (ReadFile@4..7), then the headers again and the bytes it compares.
TEST(ToolFaults, SameProgramProofThatCannotLookIsNotARefusalAndTheCopyIsDeleted)
{
    // When both files fail to open, only the program's error is reported; GetFileSizeEx failing,
    // or reading a size of 0, is reported as {E13} in either case.
    struct Row {
        const char *what;
        const char *faults;
        const char *error;
    } rows[] = {
        {"program does not open", "CreateFileW@8=5", "{E5}"},
        {"copy does not open", "CreateFileW@9=32", "{E32}"},
        {"neither opens: the program's error", "CreateFileW@8=5,CreateFileW@9=32", "{E5}"},
        {"program size unreadable", "GetFileSizeEx@3=6", "{E13}"},
        {"copy size is 0", "GetFileSizeEx@4=0", "{E13}"},
        {"program's headers cannot be read", "ReadFile@4=1117", "{E1117}"},
        {"copy's headers cannot be read", "ReadFile@6=30", "{E30}"},
        {"program's headers cannot be read the second time", "ReadFile@14=5", "{E5}"},
        {"program's sections cannot be read", "ReadFile@18=1117", "{E1117}"},
        {"copy's sections cannot be read", "ReadFile@19=33", "{E33}"},
        {"copy ends before its length", "ReadFile@19=0+end", "{E30}"},
        {"the copy's place cannot be found", "SetFilePointer@4=87", "{E87}"},
    };
    // Each row expects the not_checked wording, so none of these failures is logged as a finding.
    for (const Row &r : rows) {
        const std::string message = not_checked(r.error);
        run_case({r.what, r.faults, {message.c_str()}, 1, {{"{exe}", kOriginal}}});
    }
}

TEST(ToolFaults, FlushOfTheCopyFailsAndTheCopyIsDeleted)
{
    // Failures of the flush step come last before the swap; as in the other stages, the copy is
    // deleted and the program is left as it was.
    const std::string head = "not stamped: the copy could not be flushed to disk (";
    struct Row {
        const char *what;
        const char *faults;
        const char *error;
    } rows[] = {
        {"copy does not open for the flush", "CreateFileW@10=32", "{E32}"},
        {"flush fails", "FlushFileBuffers@1=5", "{E5}"},
        {"flush fails with a device error", "FlushFileBuffers@1=1117", "{E1117}"},
        {"flush fails without a code", "FlushFileBuffers@1=0", "{E29}"},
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
    // The two rows inject the append at different moments, before the proof and before the swap;
    // each must be caught by the same check.
    const struct {
        const char *what;
        const char *faults;
    } rows[] = {
        {"appended to before the proof", "LoadLibraryExW@2=0+append"},
        {"appended to before the swap", "FlushFileBuffers@1=0+append"},
    };
    // Each row gets its own folder, so the byte appended in one row does not reach the next.
    for (const auto &r : rows) {
        Folder f("fault_changed");
        std::vector<uint8_t> program = program_bytes();
        write_bytes(f.exe, program);
        write_bytes(f.ico, qel_test::build_ico({qel_test::bmp_image(16, 16)}));
        Start s;
        s.args = {utf8(f.exe), utf8(f.ico), kStamp, utf8(f.log)};
        s.faults = r.faults;
        s.appendTo = f.exe;
        EXPECT_EQ(run_process(fault_tool_path(), s), 1) << r.what;
        EXPECT_EQ(log_lines(f.log),
                  std::vector<std::string>{line("not stamped: the program changed while it was being stamped; the "
                                                "next exit tries again",
                                                f)})
            << r.what;
        // Only the three original names remain: the copy made before the change is removed.
        EXPECT_EQ(f.names(), (std::vector<std::string>{"game.exe", "icon.ico", "run.log"})) << r.what;
        program.push_back('!');
        EXPECT_EQ(bytes_of(f.exe), program) << r.what << ": the program keeps what was written to it";
    }
}

// The trace of a successful run: the copy is opened for writing and flushed after its last write
// and before any rename, and the replace that follows puts that copy in the program's place.
TEST(ToolFaults, CopyIsFlushedBeforeTheSwap)
{
    Folder f("fault_flush_order");
    write_bytes(f.exe, program_bytes());
    write_bytes(f.ico, qel_test::build_ico({qel_test::bmp_image(16, 16)}));
    Start s;
    s.args = {utf8(f.exe), utf8(f.ico), kStamp, utf8(f.log)};
    // The trace file lies beside the folder rather than inside it, and is removed once it has been
    // read.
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
    // Outside Windows the traced paths carry no prefix, so the string stays empty.
    const std::string form;
#endif
    const std::string tmp = form + expand("{tmp}", f, ran.pid, true);
    const std::string exe = form + utf8(f.exe);
    auto starts = [](const std::string &l, const std::string &head) { return l.compare(0, head.size(), head) == 0; };

    // trace.size() serves as a "not found" value; the loop stops at the first FlushFileBuffers
    // line.
    size_t flushAt = trace.size();
    for (size_t i = 0; i < trace.size() && flushAt == trace.size(); ++i)
        if (starts(trace[i], "FlushFileBuffers "))
            flushAt = i;
    ASSERT_LT(flushAt, trace.size()) << "no flush in the trace";
    // The rest of the flush line is the handle's text, to be matched against what an earlier open
    // returned.
    const std::string handle = trace[flushAt].substr(std::string("FlushFileBuffers ").size());
    // The handle flushed is the one the last open before it returned, and that open was the copy's.
    std::string opened;
    // An open line ends with " -> " followed by the handle, and 4 is the length of " -> "; since
    // later matches overwrite earlier ones, opened ends up as the last open before the flush that
    // returned that handle.
    for (size_t i = 0; i < flushAt; ++i)
        if (starts(trace[i], "CreateFileW ") && trace[i].size() > handle.size() &&
            trace[i].compare(trace[i].size() - handle.size() - 4, std::string::npos, " -> " + handle) == 0)
            opened = trace[i];
    EXPECT_TRUE(starts(opened, "CreateFileW " + tmp + " ")) << "flushed: " << opened;
    // Any ReplaceFileW or MoveFileExW line before the flush would mean the copy took the program's
    // place without being flushed.
    for (size_t i = 0; i < flushAt; ++i) {
        EXPECT_FALSE(starts(trace[i], "ReplaceFileW ") || starts(trace[i], "MoveFileExW "))
            << "renamed before the flush: " << trace[i];
    }
    size_t replaceAt = trace.size();
    // Only the first ReplaceFileW after the flush counts; the check for reopening the copy covers
    // only the lines before it.
    for (size_t i = flushAt + 1; i < trace.size(); ++i) {
        if (replaceAt == trace.size() && starts(trace[i], "ReplaceFileW "))
            replaceAt = i;
        // Nothing opens the copy again between the flush and the swap.
        if (replaceAt == trace.size()) {
            EXPECT_FALSE(starts(trace[i], "CreateFileW " + tmp + " ")) << "opened after the flush: " << trace[i];
        }
    }
    ASSERT_LT(replaceAt, trace.size()) << "no replace after the flush";
    // The traced arguments must be the program first and the copy second, so that the flushed copy
    // replaces the program rather than the other way round.
    EXPECT_EQ(trace[replaceAt], "ReplaceFileW " + exe + " " + tmp);
}

TEST(ToolFaults, SwapRecoveriesLeaveTheFilesTheirLinesName)
{
    // The success line also follows the recovery notes, in every row that ends with status 0.
    const std::string ok = success_message();
    // Each row ties a swap failure to its lines and files: a note is followed by success and a
    // stamped program; "not stamped" leaves the original; "FAILED" leaves no program file, only
    // {tmp}, or {old} and {tmp}, for a person to rename.
    const Case cases[] = {
        {"row 1, backup cannot be removed", "DeleteFileW@1=5",
         {"note: the old program's backup could not be removed ({E5}); the next run removes it", ok.c_str()}, 0,
         {{"{exe}", kStamped}, {"{old}", kOriginal}}},
        {"row 2", "ReplaceFileW@1=5",
         {"note: the replace failed ({E5}); the stamped copy was moved over the program", ok.c_str()}, 0,
         {{"{exe}", kStamped}}},
        {"row 2, the failed replace left a backup", "ReplaceFileW@1=5+copy",
         {"note: the replace failed ({E5}); the stamped copy was moved over the program", ok.c_str()}, 0,
         {{"{exe}", kStamped}}},
        {"row 3", "ReplaceFileW@1=5,MoveFileExW@1=5",
         {"not stamped: the stamped copy could not take the program's place (replace: {E5}; move: {E5}); the "
          "program is unchanged, the next exit tries again"},
         1, {{"{exe}", kOriginal}}},
        {"row 3, the failed replace left a backup", "ReplaceFileW@1=1175+copy,MoveFileExW@1=32",
         {"not stamped: the stamped copy could not take the program's place (replace: {E1175}; move: {E32}); the "
          "program is unchanged, the next exit tries again"},
         1, {{"{exe}", kOriginal}}},
        {"row 4", "ReplaceFileW@1=5,MoveFileExW@1=5+unlink",
         {"FAILED: the replace ({E5}) and the move ({E5}) failed and the program file is gone; the stamped copy "
          "is kept as {tmp}: rename it to the program's name"},
         1, {{"{tmp}", kStamped}}},
        {"row 5", "ReplaceFileW@1=1176+backup",
         {"not stamped: the replace failed ({E1176}) and left no program file; the program was put back from its "
          "backup; the next exit tries again"},
         1, {{"{exe}", kOriginal}}},
        {"row 5, the copy cannot be deleted", "ReplaceFileW@1=1176+backup,DeleteFileW@1=5",
         {"not stamped: the replace failed ({E1176}) and left no program file; the program was put back from its "
          "backup; the next exit tries again"},
         1, {{"{exe}", kOriginal}, {"{tmp}", kStamped}}},
        {"row 6, the backup is deleted on the second attempt", "ReplaceFileW@1=1176+backup,MoveFileExW@1=5,DeleteFileW@1=5",
         {"note: the replace failed ({E1176}) and left no program file, the backup could not be put back ({E5}): "
          "the stamped copy was moved into its place",
          ok.c_str()},
         0, {{"{exe}", kStamped}}},
        {"row 6, the backup does not move", "ReplaceFileW@1=1176+backup,MoveFileExW@1=5",
         {"note: the replace failed ({E1176}) and left no program file, the backup could not be put back ({E5}): "
          "the stamped copy was moved into its place",
          ok.c_str()},
         0, {{"{exe}", kStamped}}},
        {"row 6, the backup is not found", "ReplaceFileW@1=1176+backup,GetFileAttributesW@2=2",
         {"note: the replace failed ({E1176}) and left no program file, the backup could not be put back ({E2}): "
          "the stamped copy was moved into its place",
          ok.c_str()},
         0, {{"{exe}", kStamped}}},
        {"row 6, the backup cannot be deleted", "ReplaceFileW@1=1176+backup,MoveFileExW@1=5,DeleteFileW@1=5,DeleteFileW@2=32",
         {"note: the replace failed ({E1176}) and left no program file, the backup could not be put back ({E5}): "
          "the stamped copy was moved into its place",
          "note: the old program's backup could not be removed ({E32}); the next run removes it", ok.c_str()},
         0, {{"{exe}", kStamped}, {"{old}", kOriginal}}},
        {"row 7", "ReplaceFileW@1=1176+backup,MoveFileExW@1=5,MoveFileExW@2=80",
         {"FAILED: the replace failed ({E1176}) and left no program file; neither the backup ({E5}) nor the "
          "stamped copy ({E80}) could be moved back: the program is {old} (the stamped one {tmp}): rename either "
          "to the program's name"},
         1, {{"{old}", kOriginal}, {"{tmp}", kStamped}}},
    };
    // All rows share run_case, so each one also proves that no other stray file is left.
    for (const Case &c : cases)
        run_case(c);
}

TEST(ToolFaults, UnknownProcessStartLeavesLeftoversAlone)
{
    Folder f("fault_leftover");
    write_bytes(f.exe, program_bytes());
    write_bytes(f.ico, qel_test::build_ico({qel_test::bmp_image(16, 16)}));
    // A leftover copy named for pid 1 is placed in the folder before the run; the expected names
    // show it must still be there after the run.
    write_bytes(f.dir / "game.exe.stamp-1.tmp", {1});
    Start s;
    s.args = {utf8(f.exe), utf8(f.ico), kStamp, utf8(f.log)};
    // With GetProcessTimes failing, the run still stamps and exits 0, and the leftover is not
    // removed.
    s.faults = "GetProcessTimes@1=5";
    EXPECT_EQ(run_process(fault_tool_path(), s), 0);
    EXPECT_EQ(log_lines(f.log),
              std::vector<std::string>{line("stamped: 1 images (0 PNG), stamp \"dev blue\", after 0 ms", f)});
    EXPECT_EQ(f.names(), (std::vector<std::string>{"game.exe", "game.exe.stamp-1.tmp", "icon.ico", "run.log"}));
}

}  // namespace
