#include "give_way.h"

#include <stdint.h>

#include "icon_stamp_tool.h"
#include "path_forms.h"

namespace qel_tool {

static const wchar_t kGameVariable[] = L"" QEL_ICON_STAMP_GAME_PROCESS;

// The handle of the game's process that qel_icon_stamp_launch handed down, or NULL. The variable
// is outside input: its value counts only as a handle of this process's own table that leads to a
// process other than this one. Anything else (no digits, a sign, a number past the handles' range,
// a file, an event, a thread, a made-up value, the tool itself) is no game, and the run waits as
// it would without it.
static HANDLE game_process(void)
{
    wchar_t text[16];
    const DWORD n = GetEnvironmentVariableW(kGameVariable, text, sizeof text / sizeof text[0]);
    if (n == 0 || n >= sizeof text / sizeof text[0])
        return NULL;
    uint32_t value = 0;
    for (DWORD i = 0; i < n; ++i) {
        // Handle values fit 32 bits on every Windows, and stay below the sign bit.
        if (text[i] < L'0' || text[i] > L'9' || value > (0x7FFFFFFFu - (uint32_t)(text[i] - L'0')) / 10u)
            return NULL;
        value = value * 10u + (uint32_t)(text[i] - L'0');
    }
    if (value == 0)
        return NULL;
    HANDLE game = (HANDLE)(uintptr_t)value;
    // Asking for the process id is what only a process handle answers.
    const DWORD id = GetProcessId(game);
    if (id == 0 || id == GetCurrentProcessId())
        return NULL;
    return game;
}

DWORD wait_for_game(void)
{
    HANDLE game = game_process();
    if (!game)
        return 0;
    const ULONGLONG start = GetTickCount64();
    WaitForSingleObject(game, kGameWaitLimitMs);
    const ULONGLONG waited = GetTickCount64() - start;
    CloseHandle(game);
    return waited < kGameWaitLimitMs ? (DWORD)waited : kGameWaitLimitMs;
}

// A device or a pipe named like the program is no program file, and nothing to wait for.
DWORD wait_for_program(const wchar_t *exe, DWORD *waitedMs)
{
    DWORD ms = *waitedMs;
    DWORD err = device_path(exe) ? ERROR_NOT_SUPPORTED : 0;
    int done = err != 0;
    while (!done) {
        HANDLE h = CreateFileW(exe, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, NULL);
        if (h != INVALID_HANDLE_VALUE) {
            err = GetFileType(h) == FILE_TYPE_DISK ? 0 : ERROR_NOT_SUPPORTED;
            CloseHandle(h);
            done = 1;
        } else {
            err = GetLastError();
            done = (err != ERROR_SHARING_VIOLATION && err != ERROR_LOCK_VIOLATION) || ms >= kWaitLimitMs;
            if (!done) {
                ms += kWaitStepMs;
                Sleep(kWaitStepMs);
            }
        }
    }
    *waitedMs = ms;
    return err;
}

void work_in_background(void)
{
    // Low disk and memory priority: the copy and the flush of a large program yield to the game's
    // next start. Wine refuses the mode (error 87); the run is then as fast as before.
    SetPriorityClass(GetCurrentProcess(), PROCESS_MODE_BACKGROUND_BEGIN);
}

}  // namespace qel_tool
