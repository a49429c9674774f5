// How the run gives way: to the game that started it, which may still be ending or still hold its
// program file, and to the player, whose next start of the game should not wait on the tool's disk
// work.
#ifndef QEL_TOOL_GIVE_WAY_H
#define QEL_TOOL_GIVE_WAY_H

#include <windows.h>

namespace qel_tool {

// The longest wait for the game: a game that saves, uploads or shuts its services down as it
// exits is waited for; one that hangs does not keep the tool for ever.
constexpr DWORD kGameWaitLimitMs = 120000;

// The wait for the program file and the wait for the run's turn share one budget, polled in steps.
constexpr DWORD kWaitStepMs = 100;
constexpr DWORD kWaitLimitMs = 10000;

// Waits, up to kGameWaitLimitMs, for the game that started the tool through qel_icon_stamp_launch
// to end, and lets go of its handle. The milliseconds waited; 0 at once when the tool was started
// any other way.
DWORD wait_for_game(void);

// Waits, within the budget that `*waitedMs` counts on from, until the program file `exe` opens for
// writing, and adds the time waited. 0; ERROR_SHARING_VIOLATION or ERROR_LOCK_VIOLATION when it was
// still in use at the end of the budget; ERROR_NOT_SUPPORTED for a device or a pipe; else the error.
DWORD wait_for_program(const wchar_t *exe, DWORD *waitedMs);

// Does the rest of the run at the platform's background priority for the disk and memory, where
// the platform grants it; the run goes on either way.
void work_in_background(void);

}  // namespace qel_tool

#endif
