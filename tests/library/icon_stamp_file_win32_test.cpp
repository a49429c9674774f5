// The game's files on Windows (icon_stamp_file_win32.cpp), under Wine: only disk files.
#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ico_builder.h"
#include "icon_stamp_tool.h"
#include "icon_stamp_run_checks.h"
#include "pe_builder.h"
#include "stamp_fixtures.h"
#include "wide_text.h"

using namespace qel_test;

// A read from a pipe that nobody writes to waits for ever: the game's calls take only disk files,
// and give -1 at once for a pipe (if one waited, the test runner's timeout would end it).
TEST(WindowsGame, APipeWithoutAWriterIsNoFileAndNeverWaits)
{
    const std::string pipe = "\\\\.\\pipe\\qel_icon_stamp_game_no_writer";
    const std::string plain = "lib_pipe_plain.exe";
    ASSERT_TRUE(write_file_bytes(plain, build_pe(minimal_program(true))));
    // A fresh instance, listening, for each open: the one a call opened stays taken until it is reset.
    const auto listen = [&](OVERLAPPED *connect) {
        HANDLE server = CreateNamedPipeW(wide(pipe).c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED,
                                         PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
        if (server != INVALID_HANDLE_VALUE) {
            *connect = OVERLAPPED{};
            connect->hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            ConnectNamedPipe(server, connect);
        }
        return server;
    };
    const auto stop = [](HANDLE server, OVERLAPPED *connect) {
        CancelIo(server);
        CloseHandle(server);
        CloseHandle(connect->hEvent);
    };
    OVERLAPPED connect;
    // The pipe opens for reading: without the check, a read would wait.
    HANDLE server = listen(&connect);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE client = CreateFileW(wide(pipe).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    stop(server, &connect);
    for (int call = 0; call < 4; ++call) {
        SCOPED_TRACE(call);
        server = listen(&connect);
        ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
        char out[QEL_ICON_STAMP_READ_SIZE] = "x";
        const char *why = "untouched";
        switch (call) {
        case 0:
            EXPECT_EQ(qel_icon_stamp_read_file(out, sizeof out, pipe.c_str()), -1);
            EXPECT_EQ(out[0], 0);
            break;
        case 1:
            EXPECT_EQ(qel_icon_stamp_refused_in_log(pipe.c_str(), "dev blue"), -1);
            break;
        case 2:
            EXPECT_EQ(qel_icon_stamp_should_run(pipe.c_str(), "dev blue", nullptr, &why), 0);
            EXPECT_STREQ(why, "the program file cannot be read");
            break;
        default:
            // A log that cannot be read counts as no refusal.
            EXPECT_EQ(qel_icon_stamp_should_run(plain.c_str(), "dev blue", pipe.c_str(), &why), 1);
            break;
        }
        stop(server, &connect);
    }
    DeleteFileW(wide(plain).c_str());
}

// A run ended inside its swap may leave the program's name empty and the program under a side
// file's name: should_run points to the docs. The system compares names in any letter case, and so
// does the look for the side files; only the tool's own names count.
TEST(WindowsGame, AGoneProgramWithSideFilesBesideItPointsToTheDocs)
{
    const std::string gone =
        "the program file is gone and a stamp's side files stand beside it: see \"The program file is gone\" in "
        "docs/game.md";
    const std::string folder = "lib_gone \xC3\xA9t\xC3\xA9";
    struct Case {
        const char *what;
        std::vector<std::string> beside;
        const char *why;  // null: `gone`
    } cases[] = {
        {"the backup", {"game.exe.stamp-old-4242"}, nullptr},
        {"the stamped copy, in other letters", {"GAME.EXE.stamp-7.tmp"}, nullptr},
        {"none", {}, "the program file cannot be read"},
        {"names the tool does not give", {"game.exe.stamp-x.tmp", "game.exe.stamp-old-1.tmp", "game.exe.stamp-1"},
         "the program file cannot be read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CreateDirectoryW(wide(folder).c_str(), nullptr);
        for (const std::string &name : c.beside) {
            // By its wide name: the C runtime's narrow calls take the system's code page, not UTF-8.
            HANDLE h = CreateFileW(wide(folder + "\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            CloseHandle(h);
        }
        const std::string exe = folder + "\\game.exe";
        const char *why = "untouched";
        EXPECT_EQ(qel_icon_stamp_should_run(exe.c_str(), "dev blue", nullptr, &why), 0);
        EXPECT_EQ(std::string(why), c.why ? c.why : gone);
        for (const std::string &name : c.beside) DeleteFileW(wide(folder + "\\" + name).c_str());
        RemoveDirectoryW(wide(folder).c_str());
    }
}
