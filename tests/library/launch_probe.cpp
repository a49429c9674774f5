// Stands in for the tool when the library starts it: writes what it was started with (its four
// arguments, its priority class, whether it runs inside a job, the game's process as the
// environment names it and what its handle allows) to its fourth argument's file, by way of a
// side file and a rename, so that the test never reads it half-written. While a file of that name
// with ".linger" after it exists (up to 30 s), it then stays alive, holding whatever it
// inherited, so that the test can look for handles of the game that reached it.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "wide_text.h"

using qel_test::utf8;

int main()
{
    int argc = 0;
    LPWSTR *argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc != 5) return 2;
    std::string report;
    for (int i = 1; i < 5; ++i) report += utf8(argv[i]) + "\n";
    BOOL inJob = FALSE;
    IsProcessInJob(GetCurrentProcess(), nullptr, &inJob);
    char tail[64];
    std::snprintf(tail, sizeof tail, "priority %lu\njob %d\n", GetPriorityClass(GetCurrentProcess()), inJob ? 1 : 0);
    report += tail;
    // The game's process: its id, whether it can be waited for (the game is still running), and
    // whether its memory can be read, which a handle for waiting must not allow (the system's page
    // of shared data lies at the same address in every process).
    wchar_t value[32];
    const DWORD n = GetEnvironmentVariableW(L"QEL_ICON_STAMP_GAME_PROCESS", value, 32);
    const uintptr_t named = n > 0 && n < 32 ? static_cast<uintptr_t>(std::wcstoull(value, nullptr, 10)) : 0;
    HANDLE game = reinterpret_cast<HANDLE>(named);
    const DWORD gameId = game ? GetProcessId(game) : 0;
    const LPCVOID sharedPage = reinterpret_cast<LPCVOID>(uintptr_t(0x7FFE0000));
    char byte = 0;
    SIZE_T got = 0;
    std::snprintf(tail, sizeof tail, "game %lu waitable %d readable %d\n", gameId,
                  gameId != 0 && WaitForSingleObject(game, 0) == WAIT_TIMEOUT ? 1 : 0,
                  gameId != 0 && ReadProcessMemory(game, sharedPage, &byte, 1, &got) ? 1 : 0);
    report += tail;
    const std::wstring out = argv[4];
    const std::wstring side = out + L".part";
    LocalFree(argv);
    HANDLE h = CreateFileW(side.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
    DWORD wrote = 0;
    const BOOL ok = WriteFile(h, report.data(), DWORD(report.size()), &wrote, nullptr);
    CloseHandle(h);
    const int status = ok && MoveFileExW(side.c_str(), out.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
    const std::wstring linger = out + L".linger";
    for (int i = 0; i < 600 && GetFileAttributesW(linger.c_str()) != INVALID_FILE_ATTRIBUTES; ++i) Sleep(50);
    return status;
}
