// The run's side files beside the program: the stamped copy and the backup, from their names to
// their removal, and the side files that earlier runs left. Their names are made and recognised
// here only.
#ifndef QEL_TOOL_SIDE_FILES_H
#define QEL_TOOL_SIDE_FILES_H

#include <windows.h>

#include "run.h"

namespace qel_tool {

// Names this run's copy and backup (`run->copy`, `run->backup`) beside `run->program`. 0 when a
// name would be too long.
int name_side_files(Run *run);

// Deletes the copy. The copy is never left without a word: one that stays is named by a note
// before the line that ends the run; none there (never made, or already gone) is nothing to say.
void remove_copy(Run *run);

// Deletes the backup's name, keeping a handle on it so that its blocks are freed only after the
// run's line; one that stays is named by a note.
void remove_backup(Run *run);

// Frees the deleted backup's blocks, once the run's line is written.
void release_backup(Run *run);

// 1 when `name` is one that this tool gives a side file of the program named `own`.
int own_side_file(const wchar_t *name, const wchar_t *own);

// Where the program file `exe` is missing: the full path of one side file of it that stands beside
// it (a stamped copy before a backup), put into `named` (room for kPathChars), and how many there
// are; 0 when there are none.
int side_files_of_missing(const wchar_t *exe, wchar_t *named);

// Deletes the side files of `exe` that earlier runs left, counting those removed and those that
// could not be; both 0 when none was found or the search could not be made.
void remove_leftovers(const wchar_t *exe, int *removed, int *kept);

}  // namespace qel_tool

#endif
