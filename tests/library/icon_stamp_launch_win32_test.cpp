// Starting the tool on Windows (icon_stamp_launch_win32.cpp), under Wine: the program's own path,
// the tool's, the call at exit, and the tool started with its arguments whole and nothing else of
// the game's.
#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ico_builder.h"
#include "icon_stamp_tool.h"
#include "icon_stamp_run_checks.h"
#include "pe_builder.h"
#include "pe_format.h"
#include "stamp_fixtures.h"
#include "wide_text.h"

using namespace qel_test;

namespace {

std::string own_folder()
{
    wchar_t path[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, path, DWORD(sizeof path / sizeof path[0]));
    std::wstring w(path, n);
    return utf8(w.substr(0, w.find_last_of(L"\\/") + 1).c_str());
}

// What the probe wrote, once it is there (it renames its whole report into place).
std::string wait_for_report(const std::string &file)
{
    // Read by its wide name: the C runtime's narrow calls take the system's code page, not UTF-8.
    for (int i = 0; i < 300; ++i) {
        HANDLE h = CreateFileW(wide(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            std::string text;
            char block[4096];
            DWORD got = 0;
            while (ReadFile(h, block, sizeof block, &got, nullptr) && got > 0) text.append(block, got);
            CloseHandle(h);
            return text;
        }
        Sleep(100);
    }
    return "<no report>";
}

// What the probe reports of the game's process when this test program is the game: its id, and a
// handle that can wait for it and cannot read its memory.
std::string game_lines()
{
    return "game " + std::to_string(GetCurrentProcessId()) + " waitable 1 readable 0\n";
}

// 1 when nothing but the reading end of the pipe is left: no other process holds its writing end.
bool pipe_ended(HANDLE readEnd)
{
    DWORD available = 0;
    return !PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && GetLastError() == ERROR_BROKEN_PIPE;
}


}  // namespace

TEST(WindowsGame, ToolPathIsTheProgramsFolderAndTheToolsName)
{
    char out[QEL_ICON_STAMP_PATH_SIZE];
    ASSERT_EQ(qel_icon_stamp_tool_path(out, sizeof out), 0);
    EXPECT_EQ(std::string(out), own_folder() + "qel_icon_stamp.exe");
    char small[8] = "x";
    EXPECT_EQ(qel_icon_stamp_tool_path(small, sizeof small), -1);
    EXPECT_EQ(small[0], 0);
}

TEST(WindowsGame, OwnPathIsTheProgramsFileInItsFolder)
{
    char out[QEL_ICON_STAMP_PATH_SIZE];
    ASSERT_EQ(qel_icon_stamp_own_path(out, sizeof out), 0);
    const std::string path = out;
    const std::string folder = own_folder();
    EXPECT_EQ(path.substr(0, folder.size()), folder);
    EXPECT_EQ(path.find('\\', folder.size()), std::string::npos);
    EXPECT_EQ(path.substr(path.size() - 4), ".exe");
    char small[8] = "x";
    EXPECT_EQ(qel_icon_stamp_own_path(small, sizeof small), -1);
    EXPECT_EQ(small[0], 0);
}

// A size past what a game's int holds, or past 4 GiB, is the size of a room that really has it:
// address space reserved whole, with memory behind its first pages only, where any path fits. A
// write past the path would end the test with an access violation.
TEST(WindowsGame, OwnPathAndToolPathTakeAnySizeLargerThanThePath)
{
    if (sizeof(SIZE_T) < 8) GTEST_SKIP() << "sizes past 4 GiB need a 64-bit size_t";
    const SIZE_T span = (SIZE_T(1) << 32) + (SIZE_T(1) << 20);
    const SIZE_T backed = SIZE_T(1) << 17;  // more than QEL_ICON_STAMP_PATH_SIZE
    char *room = static_cast<char *>(VirtualAlloc(nullptr, span, MEM_RESERVE, PAGE_NOACCESS));
    if (!room) GTEST_SKIP() << "no room of 4 GiB can be reserved here";
    ASSERT_EQ(VirtualAlloc(room, backed, MEM_COMMIT, PAGE_READWRITE), room);
    char own[QEL_ICON_STAMP_PATH_SIZE], tool[QEL_ICON_STAMP_PATH_SIZE];
    ASSERT_EQ(qel_icon_stamp_own_path(own, sizeof own), 0);
    ASSERT_EQ(qel_icon_stamp_tool_path(tool, sizeof tool), 0);
    const size_t sizes[] = {std::max(strlen(tool), strlen(own)) + 1,
                            size_t(1) << 31,
                            (size_t(1) << 31) + 1,
                            size_t(0xFFFFFFFFu),
                            size_t(1) << 32,
                            (size_t(1) << 32) + 5,
                            span};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        room[0] = 'x';
        EXPECT_EQ(qel_icon_stamp_tool_path(room, size), 0);
        EXPECT_STREQ(room, tool);
        room[0] = 'x';
        EXPECT_EQ(qel_icon_stamp_own_path(room, size), 0);
        EXPECT_STREQ(room, own);
    }
    VirtualFree(room, 0, MEM_RELEASE);
}

TEST(WindowsGame, AtExitWithoutAnIconOrALogIsAFailedStart)
{
    struct Case {
        const char *ico, *log;
    } cases[] = {{nullptr, "stamp.log"}, {"game.ico", nullptr}, {nullptr, nullptr}};
    for (const Case &c : cases) {
        const char *why = "unset";
        unsigned long error = 0;
        EXPECT_EQ(qel_icon_stamp_at_exit(c.ico, "dev blue", c.log, &why, &error), -1);
        EXPECT_STREQ(why, "the tool could not be started");
        EXPECT_EQ(error, static_cast<unsigned long>(ERROR_INVALID_PARAMETER));
    }
}

// The call at exit as a game that links the DLL makes it: input that the tool refuses at every start
// (it would write a usage or a "refused:" line at every exit, neither of which stops the next try)
// answers 0 with the tool's reason, and nothing is started; input that only the tool can judge goes
// on to the start, which fails here, where no tool stands beside this test program.
TEST(WindowsGame, AtExitThroughTheDllStartsNoToolForInputTheToolRefuses)
{
    typedef int(__cdecl * AtExit)(const char *, const char *, const char *, const char **, unsigned long *);
    HMODULE dll = LoadLibraryExW(wide(QEL_LIBRARY_DLL).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(dll, nullptr) << GetLastError();
    // Through the type of no function, which any function pointer converts from and back to.
    const AtExit at_exit = reinterpret_cast<AtExit>(
        reinterpret_cast<void (*)(void)>(GetProcAddress(dll, "qel_icon_stamp_at_exit")));
    ASSERT_NE(at_exit, nullptr);
    const std::string folder = own_folder() + "lib_at_exit_inputs";
    CreateDirectoryW(wide(folder).c_str(), nullptr);
    const std::string icon = folder + "\\icon.ico";
    ASSERT_TRUE(write_file_bytes(icon, build_ico({bmp_image(16, 16)})));
    const std::string garbage = folder + "\\garbage.ico";
    ASSERT_TRUE(write_file_bytes(garbage, {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'c', 'o', 'n'}));
    const std::string empty = folder + "\\empty.ico";
    ASSERT_TRUE(write_file_bytes(empty, {}));
    const std::string past = folder + "\\past.ico";
    HANDLE grown = CreateFileW(wide(past).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(grown, INVALID_HANDLE_VALUE);
    LARGE_INTEGER end;
    end.QuadPart = 0x1000001;
    ASSERT_TRUE(SetFilePointerEx(grown, end, nullptr, FILE_BEGIN) && SetEndOfFile(grown));
    CloseHandle(grown);
    const std::string subfolder = folder + "\\folder.ico";
    CreateDirectoryW(wide(subfolder).c_str(), nullptr);
    const std::string held = folder + "\\held.ico";
    ASSERT_TRUE(write_file_bytes(held, build_ico({bmp_image(16, 16)})));
    const std::string log = folder + "\\stamp.log";
    const char *pathEmpty = "the icon file's or the log's path is empty";
    const char *unreadable = "the icon file could not be read";
    const char *notStarted = "the tool could not be started";
    struct Case {
        const char *what;
        std::string ico, stamp, log;
        int result;
        const char *why;
    } cases[] = {
        {"an empty icon path", "", "dev blue", log, 0, pathEmpty},
        {"an empty log path", icon, "dev blue", "", 0, pathEmpty},
        {"an empty stamp", icon, "", log, 0, "the stamp text is empty or too long"},
        {"a stamp with a line break", icon, "dev\nblue", log, 0, "the stamp text holds a line break"},
        {"a missing icon file", folder + "\\missing.ico", "dev blue", log, 0, unreadable},
        {"a missing icon file, named from the program's folder", "lib_at_exit_inputs\\missing.ico", "dev blue",
         "lib_at_exit_inputs\\stamp.log", 0, unreadable},
        {"an icon file in a missing folder", folder + "\\none\\icon.ico", "dev blue", log, 0, unreadable},
        {"a folder for an icon file", subfolder, "dev blue", log, 0, unreadable},
        {"a device for an icon file", "NUL", "dev blue", log, 0, unreadable},
        {"an empty icon file", empty, "dev blue", log, 0, unreadable},
        {"an icon file past 16 MiB", past, "dev blue", log, 0, unreadable},
        {"an icon file the tool cannot use", garbage, "dev blue", log, -1, notStarted},
        {"an icon file held for a moment", held, "dev blue", log, -1, notStarted},
        {"a usable icon file", icon, "dev blue", log, -1, notStarted},
        {"a usable icon file, named from the program's folder", "lib_at_exit_inputs\\icon.ico", "dev blue",
         "lib_at_exit_inputs\\stamp.log", -1, notStarted},
    };
    // A handle that shares nothing, as a game may hold its own icon file as it exits: the tool, which
    // waits for the game to end, may well find it free.
    HANDLE holder = CreateFileW(wide(held).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const char *why = "untouched";
        unsigned long error = 99;
        EXPECT_EQ(at_exit(c.ico.c_str(), c.stamp.c_str(), c.log.c_str(), &why, &error), c.result);
        EXPECT_STREQ(why, c.why);
        EXPECT_EQ(error, c.result == 0 ? 0ul : static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
    }
    CloseHandle(holder);
    const char *why = "untouched";
    unsigned long error = 0;
    EXPECT_EQ(at_exit(nullptr, "dev blue", log.c_str(), &why, &error), -1);
    EXPECT_STREQ(why, notStarted);
    EXPECT_EQ(error, static_cast<unsigned long>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetFileAttributesW(wide(log).c_str()), INVALID_FILE_ATTRIBUTES) << "something wrote the log";
    FreeLibrary(dll);
    for (const char *name : {"icon.ico", "garbage.ico", "empty.ico", "past.ico", "held.ico"})
        DeleteFileW(wide(folder + "\\" + name).c_str());
    RemoveDirectoryW(wide(subfolder).c_str());
    RemoveDirectoryW(wide(folder).c_str());
}

// The started program gets each argument whole, at below-normal priority, outside any job (this
// test runs in none), the game's process to wait for, and the call does not wait for it.
TEST(WindowsGame, LaunchStartsTheToolWithItsArgumentsWhole)
{
    const std::string folder = "lib_launch \xC3\xA9t\xC3\xA9 \xE6\xB8\xB8\xE6\x88\x8F";
    CreateDirectoryW(wide(folder).c_str(), nullptr);
    const std::string report = folder + "\\probe report.txt";
    DeleteFileW(wide(report).c_str());
    const std::string exe = "C:\\Games\\My \"Demo\"\\game.exe";
    const std::string ico = "trailing\\";
    const std::string stamp = "dev \xE2\x9D\x84 \"blue\"";
    unsigned long error = 1;
    ASSERT_EQ(qel_icon_stamp_launch(QEL_LAUNCH_PROBE, exe.c_str(), ico.c_str(), stamp.c_str(), report.c_str(), &error), 0);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(wait_for_report(report), exe + "\n" + ico + "\n" + stamp + "\n" + report + "\npriority " +
                                           std::to_string(BELOW_NORMAL_PRIORITY_CLASS) + "\njob 0\n" + game_lines());
    DeleteFileW(wide(report).c_str());
    RemoveDirectoryW(wide(folder).c_str());
}

// A launcher that runs the game with its output on a pipe reads until every holder of the pipe's
// writing end has let go, and another pipe of the game's may be inheritable too: a tool that
// inherited either would keep the launcher waiting until the stamp is done. The tool gets the
// game's process alone, even where the game holds such handles as its standard streams.
TEST(WindowsGame, LaunchHandsTheToolTheGamesProcessAndNoOtherHandle)
{
    const std::string folder = "lib_launch_handles";
    CreateDirectoryW(wide(folder).c_str(), nullptr);
    const std::string report = folder + "\\probe report.txt";
    const std::string linger = report + ".linger";
    DeleteFileW(wide(report).c_str());
    HANDLE hold = CreateFileW(wide(linger).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(hold, INVALID_HANDLE_VALUE);
    CloseHandle(hold);
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE outputRead = nullptr, outputWrite = nullptr, otherRead = nullptr, otherWrite = nullptr;
    ASSERT_TRUE(CreatePipe(&outputRead, &outputWrite, &inherit, 0));
    ASSERT_TRUE(CreatePipe(&otherRead, &otherWrite, &inherit, 0));
    SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(otherRead, HANDLE_FLAG_INHERIT, 0);
    const HANDLE ownOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE ownError = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, outputWrite);
    SetStdHandle(STD_ERROR_HANDLE, outputWrite);
    unsigned long error = 1;
    const int started = qel_icon_stamp_launch(QEL_LAUNCH_PROBE, "game.exe", "icon.ico", "dev", report.c_str(), &error);
    SetStdHandle(STD_OUTPUT_HANDLE, ownOutput);
    SetStdHandle(STD_ERROR_HANDLE, ownError);
    CloseHandle(outputWrite);
    CloseHandle(otherWrite);
    EXPECT_EQ(started, 0);
    EXPECT_EQ(error, 0u);
    // The probe has reported and lingers, holding whatever it inherited, until the file goes.
    const std::string text = wait_for_report(report);
    EXPECT_NE(text.find(game_lines()), std::string::npos) << text;
    EXPECT_TRUE(pipe_ended(outputRead)) << "the game's standard output reached the tool";
    EXPECT_TRUE(pipe_ended(otherRead)) << "an inheritable pipe of the game's reached the tool";
    DeleteFileW(wide(linger).c_str());
    CloseHandle(outputRead);
    CloseHandle(otherRead);
    Sleep(200);
    DeleteFileW(wide(report).c_str());
    RemoveDirectoryW(wide(folder).c_str());
}

// CreateProcessW hands a batch file, whatever its name, to the command interpreter, which would
// read a stamp such as `" & echo PWNED > probe & "` as a command: launch starts only a program
// image, and ends with error 193 for anything else, before any process starts.
TEST(WindowsGame, LaunchStartsOnlyAProgramImage)
{
    const std::string folder = "lib_launch_hostile";
    CreateDirectoryW(wide(folder).c_str(), nullptr);
    const std::string pwned = folder + "\\pwned.txt";
    DeleteFileW(wide(pwned).c_str());
    const std::string batch = "@echo off\r\necho %* > " + folder + "\\pwned.txt\r\n";
    std::vector<uint8_t> dll = build_pe(minimal_program(true));
    put16(dll, coff_offset(minimal_program(true)) + kQelCoffCharacteristics, 0x2022);  // a DLL, not a program
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"tool.bat", std::vector<uint8_t>(batch.begin(), batch.end())},
        {"tool.cmd", std::vector<uint8_t>(batch.begin(), batch.end())},
        {"qel_icon_stamp.exe", std::vector<uint8_t>(batch.begin(), batch.end())},
        {"empty.exe", {}},
        {"mz_only.exe", {'M', 'Z', 0, 0}},
        {"library.exe", dll},
    };
    const std::string stamp = "\" & echo PWNED > " + pwned + " & \"";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tool = folder + "\\" + c.name;
        ASSERT_TRUE(write_file_bytes(tool, c.bytes));
        unsigned long error = 0;
        EXPECT_EQ(qel_icon_stamp_launch(tool.c_str(), "game.exe", "x.ico", stamp.c_str(), "log.txt", &error), -1);
        EXPECT_EQ(error, static_cast<unsigned long>(ERROR_BAD_EXE_FORMAT));
        DeleteFileW(wide(tool).c_str());
    }
    // Had anything been started, it would have had the time to write by now.
    Sleep(200);
    EXPECT_EQ(GetFileAttributesW(wide(pwned).c_str()), INVALID_FILE_ATTRIBUTES) << "a command interpreter ran";
    DeleteFileW(wide(pwned).c_str());
    RemoveDirectoryW(wide(folder).c_str());
}

TEST(WindowsGame, LaunchGivesTheSystemsErrorWhenItCannotStart)
{
    unsigned long error = 0;
    EXPECT_EQ(qel_icon_stamp_launch("Z:\\no such folder\\qel_icon_stamp.exe", "a", "b", "c", "d", &error), -1);
    EXPECT_TRUE(error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND) << error;
    EXPECT_EQ(qel_icon_stamp_launch(QEL_LAUNCH_PROBE, nullptr, "b", "c", "d", &error), -1);
    EXPECT_EQ(error, static_cast<unsigned long>(ERROR_INVALID_PARAMETER));
    const std::string huge(40000, 'a');
    EXPECT_EQ(qel_icon_stamp_launch(QEL_LAUNCH_PROBE, huge.c_str(), "b", "c", "d", &error), -1);
    EXPECT_EQ(error, static_cast<unsigned long>(ERROR_FILENAME_EXCED_RANGE));
    EXPECT_EQ(qel_icon_stamp_launch(QEL_LAUNCH_PROBE, "\xFF\xFE", "b", "c", "d", &error), -1);
    EXPECT_EQ(error, static_cast<unsigned long>(ERROR_NO_UNICODE_TRANSLATION));
}
