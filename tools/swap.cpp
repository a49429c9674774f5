#include "swap.h"

#include "log.h"
#include "path_forms.h"
#include "retry.h"
#include "turn.h"

namespace qel_tool {

static int exists(const wchar_t *file)
{
    return GetFileAttributesW(file) != INVALID_FILE_ATTRIBUTES;
}

// DeleteFileW of a side file this run made, by the policy: 0, or the last attempt's error.
static DWORD delete_own(const wchar_t *file)
{
    return retried(kRetryOwnFile, [&] {
        if (DeleteFileW(file))
            return DWORD(0);
        const DWORD e = GetLastError();
        return e != 0 ? e : DWORD(ERROR_WRITE_FAULT);
    });
}

// Deleting a file frees its blocks, which for a large program takes about as long as copying it;
// while a handle stays open, the deletion removes the name only and the blocks are freed when the
// handle closes, after the run's line (release_backup). The handle takes no access, so it keeps no
// one out.
static void remove_backup(Run *run)
{
    char err[kErrorTextBytes];
    static char backupText[QEL_ICON_STAMP_PATH_SIZE];
    DWORD e = 0;
    if (!exists(run->backup))
        return;
    run->backupHeld = CreateFileW(run->backup, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if ((e = delete_own(run->backup)) != 0) {
        error_text(e, err, sizeof err);
        log_text_shown(run->backup, backupText, (int)sizeof backupText);
        log_note(run, "the old program's backup %s could not be removed (%s); the next run removes it",
                 backupText, err);
    }
}

void release_backup(Run *run)
{
    if (run->backupHeld != INVALID_HANDLE_VALUE)
        CloseHandle(run->backupHeld);
    run->backupHeld = INVALID_HANDLE_VALUE;
}

void remove_copy(const Run *run)
{
    char err[kErrorTextBytes];
    static char copyText[QEL_ICON_STAMP_PATH_SIZE];
    const DWORD e = delete_own(run->copy);
    if (e != 0 && e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) {
        error_text(e, err, sizeof err);
        log_text_shown(run->copy, copyText, (int)sizeof copyText);
        log_note(run, "the copy %s could not be removed (%s); the next run removes it", copyText, err);
    }
}

// The swap's recovery rows, each named at its branch (the README's table and the fault
// tests use the same names):
//   row 1 replaced: the replace put the copy in the program's place
//   row 2 moved over: the replace failed, the program is there: the copy was moved over it
//   row 3 kept: neither the replace nor the move worked and the program is there
//   row 4 copy kept: neither worked and the program file is gone: the checked copy stays
//   row 5 put back: the replace left no program file: the backup was moved back
//   row 6 moved in: the replace left no program file, the backup did not move: the copy did
//   row 7 both kept: nothing could be moved back: the backup and the copy stay
// Rows 2 to 4: the replace failed and left the program file in place. 0 when the copy was moved
// over it, else kExitNotStamped after the line that says where the program and the copy are.
static int move_over_program(Run *run, const char *replaceText)
{
    char moveText[kErrorTextBytes];
    static char copyText[QEL_ICON_STAMP_PATH_SIZE];
    BOOL moved = FALSE;
    DWORD e = 0;
    int programThere = 0;
    // Made again only while the program file is in place: without it, row 4 says where the copy is.
    retried(kRetryOwnFile, [&] {
        moved = MoveFileExW(run->copy, run->program, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        e = moved ? 0 : GetLastError();
        programThere = moved || exists(run->program);
        return programThere ? e : 0;
    });
    if (moved) {
        // row 2 moved over
        log_note(run, "the replace failed (%s); the stamped copy was moved over the program", replaceText);
        remove_backup(run);
        return 0;
    }
    error_text(e, moveText, sizeof moveText);
    if (programThere) {
        // row 3 kept
        remove_copy(run);
        remove_backup(run);
        log_not_stamped(run,
                        "the stamped copy could not take the program's place (replace: %s; move: %s); the "
                        "program is unchanged, the next exit tries again",
                        replaceText, moveText);
    } else {
        // row 4 copy kept: the program file is gone; the backup is not trusted here, the checked
        // copy is.
        log_text_shown(run->copy, copyText, (int)sizeof copyText);
        log_failed(run,
                   "the replace (%s) and the move (%s) failed and the program file is gone; the stamped "
                   "copy is kept as %s: rename it to the program's name",
                   replaceText, moveText, copyText);
    }
    return kExitNotStamped;
}

// Rows 5 to 7: the replace failed and left no program file. 0 when the copy was moved into its
// place, else kExitNotStamped after the line that says where the program and the copy are.
static int recover_without_program(Run *run, const char *replaceText)
{
    char moveText[kErrorTextBytes];
    char backupText[kErrorTextBytes];
    static char copyName[QEL_ICON_STAMP_PATH_SIZE];
    static char backupName[QEL_ICON_STAMP_PATH_SIZE];
    if (exists(run->backup)) {
        if (MoveFileExW(run->backup, run->program, MOVEFILE_WRITE_THROUGH)) {
            // row 5 put back
            remove_copy(run);
            log_not_stamped(run,
                            "the replace failed (%s) and left no program file; the program was put back from "
                            "its backup; the next exit tries again",
                            replaceText);
            return kExitNotStamped;
        }
    }
    error_text(GetLastError(), backupText, sizeof backupText);
    if (MoveFileExW(run->copy, run->program, MOVEFILE_WRITE_THROUGH)) {
        // row 6 moved in
        DeleteFileW(run->backup);
        log_note(run,
                 "the replace failed (%s) and left no program file, the backup could not be put back (%s): "
                 "the stamped copy was moved into its place",
                 replaceText, backupText);
        remove_backup(run);
        return 0;
    }
    // row 7 both kept
    error_text(GetLastError(), moveText, sizeof moveText);
    log_text_shown(run->backup, backupName, (int)sizeof backupName);
    log_text_shown(run->copy, copyName, (int)sizeof copyName);
    log_failed(run,
               "the replace failed (%s) and left no program file; neither the backup (%s) nor the stamped "
               "copy (%s) could be moved back: the program is %s (the stamped one %s): rename either to "
               "the program's name",
               replaceText, backupText, moveText, backupName, copyName);
    return kExitNotStamped;
}

// Every error code is taken right after the call that failed.
int swap_in_copy(Run *run)
{
    char replaceText[kErrorTextBytes];
    BOOL replaced = FALSE;
    DWORD e = 0;
    int programThere = 0;
    // A write to the program after this check and before the swap cannot be seen, and one before
    // it would be lost by the swap.
    if (!unchanged(run->program, &run->copied)) {
        remove_copy(run);
        log_changed(run);
        return kExitNotStamped;
    }
    // Made again only while the program file is in place: a replace that left none (1177, or a
    // failure half way) goes on to its recovery at once.
    retried(kRetryReplace, [&] {
        replaced = ReplaceFileW(run->program, run->copy, run->backup, REPLACEFILE_IGNORE_MERGE_ERRORS, NULL, NULL);
        e = replaced ? 0 : GetLastError();
        programThere = replaced || exists(run->program);
        return programThere ? e : 0;
    });
    if (replaced) {
        // row 1 replaced
        remove_backup(run);
        return 0;
    }
    error_text(e, replaceText, sizeof replaceText);
    return programThere ? move_over_program(run, replaceText) : recover_without_program(run, replaceText);
}

}  // namespace qel_tool
