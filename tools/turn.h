// The run's turn on the program file itself: where a link leads, the mutex that runs on one
// program take turns under, and what tells the program from another file or state.
#ifndef QEL_TOOL_TURN_H
#define QEL_TOOL_TURN_H

#include <windows.h>

namespace qel_tool {

// Puts into `real` (room for kPathChars) the path of the file that `exe` names, every link on the
// way resolved. 0, or an error code; `real` is then left as it was.
DWORD resolve_links(const wchar_t *exe, wchar_t *real);

enum TurnResult {
    kTurnTaken,      // the mutex is owned: no other run on the program goes on meanwhile
    kTurnBusy,       // another run held it for the whole budget
    kTurnUnguarded,  // the system gave no mutex: the run goes on, touching no other run's side files
};

// Takes the turn of the runs on `file`, within the budget that `*waitedMs` counts on from, and
// adds the time waited; `*turn` is the owned mutex with kTurnTaken, else NULL.
TurnResult take_turn(const wchar_t *file, DWORD *waitedMs, HANDLE *turn);

// Lets go of a turn taken (NULL: none was).
void end_turn(HANDLE turn);

// The volume, index, size and last write of `file`.
DWORD file_identity(const wchar_t *file, BY_HANDLE_FILE_INFORMATION *info);

// 1 when `file` exists and is the file that `info` describes, by whatever name it was given.
int same_file(const wchar_t *file, const BY_HANDLE_FILE_INFORMATION *info);

// 1 while `file` is still the file, in the state, that `copied` describes.
int unchanged(const wchar_t *file, const BY_HANDLE_FILE_INFORMATION *copied);

}  // namespace qel_tool

#endif
