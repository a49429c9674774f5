// How the run gives way: to the game that started it, which may still be ending, and to the
// player, whose next start of the game should not wait on the tool's disk work.
#ifndef QEL_TOOL_GIVE_WAY_H
#define QEL_TOOL_GIVE_WAY_H

#include <windows.h>

// The longest wait for the game: a game that saves, uploads or shuts its services down as it
// exits is waited for; one that hangs does not keep the tool for ever.
constexpr DWORD kGameWaitLimitMs = 120000;

// Waits, up to kGameWaitLimitMs, for the game that started the tool through qel_icon_stamp_launch
// to end, and lets go of its handle. The milliseconds waited; 0 at once when the tool was started
// any other way.
DWORD wait_for_game(void);

// Does the rest of the run at the platform's background priority for the disk and memory, where
// the platform grants it; the run goes on either way.
void work_in_background(void);

#endif
