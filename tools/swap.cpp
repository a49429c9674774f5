#include "swap.h"

#include <stddef.h>
#include <string.h>

#include "hold.h"

#include "log.h"
#include "path_forms.h"
#include "retry.h"
#include "side_files.h"
#include "turn.h"

namespace qel_tool {

static int exists(const wchar_t *file)
{
    return GetFileAttributesW(file) != INVALID_FILE_ATTRIBUTES;
}

// The new name of a rename through a handle, in the system's own form: on Windows the program's
// extended-length path with the object manager's prefix "\??\" in place of "\\?\", and the rename
// goes by name where the path has no such form; over the POSIX layer the path as it is.
static int rename_name(const wchar_t *program, wchar_t *out)
{
#ifdef _WIN32
    if (wcsncmp(program, L"\\\\?\\", 4) != 0)
        return 0;
    format_name(out, L"%ls", program);
    out[1] = L'?';
    return 1;
#else
    return format_name(out, L"%ls", program);
#endif
}

// The error codes with which a system tells that it does not have the rename through a handle, or
// not the extended one.
static int not_offered(DWORD e)
{
    return e == ERROR_INVALID_PARAMETER || e == ERROR_INVALID_FUNCTION || e == ERROR_NOT_SUPPORTED ||
           e == ERROR_CALL_NOT_IMPLEMENTED;
}

// The extended rename and its flags, by their documented values: the platform's headers name them
// only for the Windows versions that have them, and the tool asks the system at run time instead.
constexpr FILE_INFO_BY_HANDLE_CLASS kFileRenameInfoEx = (FILE_INFO_BY_HANDLE_CLASS)22;
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

// What the system offers, learnt at the first attempt and kept for the run's later ones.
enum RenameWay { kRenamePosix, kRenamePlain, kRenameByName };

static RenameWay s_renameWay = kRenamePosix;

// The handle the rename goes through: delete access on the held copy, opened while the hold stands,
// and the held file itself. INVALID_HANDLE_VALUE with the error in `*error`.
static HANDLE open_mover(Run *run, DWORD *error)
{
    HANDLE h = INVALID_HANDLE_VALUE;
    BY_HANDLE_FILE_INFORMATION info;
    *error = retried(&run->retries, kRetryOwnFile, [&] {
        h = CreateFileW(run->copy, DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, NULL);
        return h != INVALID_HANDLE_VALUE ? 0 : GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
    });
    if (h != INVALID_HANDLE_VALUE &&
        (!GetFileInformationByHandle(h, &info) || info.dwVolumeSerialNumber != run->heldInfo.dwVolumeSerialNumber ||
         info.nFileIndexHigh != run->heldInfo.nFileIndexHigh || info.nFileIndexLow != run->heldInfo.nFileIndexLow)) {
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
        *error = ERROR_FILE_NOT_FOUND;
    }
    return h;
}

// One attempt at the copy's rename over the program: through the held copy's handle `mover`, with the POSIX
// semantics where the system has them (a program that others hold open but let be deleted is
// replaced then), else the plain rename through it, else MoveFileExW by name. Each is one rename.
// 0, or the error.
static DWORD rename_copy_once(Run *run, HANDLE mover)
{
    static union {
        FILE_RENAME_INFO info;
        unsigned char room[sizeof(FILE_RENAME_INFO) + kPathChars * sizeof(wchar_t)];
    } s_rename;
    static wchar_t name[kPathChars];
    if (s_renameWay != kRenameByName && !rename_name(run->program, name))
        s_renameWay = kRenameByName;
    while (s_renameWay != kRenameByName) {
        const size_t length = wcslen(name) * sizeof(wchar_t);
        memset(&s_rename, 0, offsetof(FILE_RENAME_INFO, FileName));
        // The flags and the older BOOLEAN share the record's first bytes.
        const DWORD flags = s_renameWay == kRenamePosix
                                ? kRenameReplaceIfExists | kRenamePosixSemantics
                                : 1u;
        memcpy(&s_rename.info, &flags, sizeof flags);
        s_rename.info.RootDirectory = NULL;
        s_rename.info.FileNameLength = (DWORD)length;
        memcpy(s_rename.info.FileName, name, length + sizeof(wchar_t));
        const FILE_INFO_BY_HANDLE_CLASS kind = s_renameWay == kRenamePosix ? kFileRenameInfoEx : FileRenameInfo;
        if (SetFileInformationByHandle(mover, kind, &s_rename,
                                       (DWORD)(offsetof(FILE_RENAME_INFO, FileName) + length + sizeof(wchar_t))))
            return 0;
        const DWORD e = GetLastError();
        if (!not_offered(e))
            return e != 0 ? e : ERROR_WRITE_FAULT;
        s_renameWay = s_renameWay == kRenamePosix ? kRenamePlain : kRenameByName;
    }
    if (MoveFileExW(run->copy, run->program, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    return GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
}

// The swap's recovery rows, each named at its branch (docs/tool.md's table and the fault tests use
// the same names). The replace is one rename, made again while a holder keeps it from going
// through and the program file is in place; the move is one more rename, by name, where the
// replace failed:
//   row 1 replaced: the rename put the copy in the program's place
//   row 2 moved over: the rename failed, the program is there: the move by name put the copy there
//   row 3 kept: neither worked and the program is there: unchanged
//   row 4 copy kept: neither worked and the program file is gone (another program removed it
//         meanwhile): the checked copy stays and the line names it
// A rename never leaves the program's name empty, so the rows of a replace that moved the program
// aside and stopped half way (the backup put back, the copy moved into an empty name, both kept)
// no longer happen.
int swap_in_copy(Run *run)
{
    char replaceText[kErrorTextBytes];
    char moveText[kErrorTextBytes];
    static char copyText[QEL_ICON_STAMP_PATH_SIZE];
    DWORD e = 0;
    // A write to the program after this check and before the swap cannot be seen, and one before
    // it would be lost by the swap.
    if (!unchanged(run->program, &run->copied)) {
        release_hold(run);
        remove_copy(run);
        log_changed(run);
        return kExitNotStamped;
    }
    // The link comes first: it changes the program's state, not the copy's.
    if (!CreateHardLinkW(run->backup, run->program, NULL))
        run->backup[0] = 0;
    // Where the share modes bind only their own users, the copy's state is what tells a writer.
    if (!held_unchanged(run)) {
        release_hold(run);
        remove_copy(run);
        remove_backup(run);
        log_copy_changed(run);
        return kExitNotStamped;
    }
    HANDLE mover = open_mover(run, &e);
    if (mover != INVALID_HANDLE_VALUE) {
        e = retried(&run->retries, kRetryOwnFile, [&] {
            // Made again only while the program file is in place.
            e = rename_copy_once(run, mover);
            return e == 0 || exists(run->program) ? e : 0;
        });
        CloseHandle(mover);
    }
    if (e == 0) {
        // row 1 replaced
        release_hold(run);
        remove_backup(run);
        return 0;
    }
    error_text(e, replaceText, sizeof replaceText);
    // One more rename, by name; into an empty name as well, where another program removed the
    // program meanwhile.
    const BOOL moved = MoveFileExW(run->copy, run->program, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    e = moved ? 0 : GetLastError();
    release_hold(run);
    if (moved) {
        // row 2 moved over
        log_note(run, "the replace failed (%s); the stamped copy was moved over the program", replaceText);
        remove_backup(run);
        return 0;
    }
    error_text(e != 0 ? e : ERROR_WRITE_FAULT, moveText, sizeof moveText);
    // The backup is of no use once the copy is kept or removed: the line names what stays.
    remove_backup(run);
    if (exists(run->program)) {
        // row 3 kept
        remove_copy(run);
        log_not_stamped(run,
                        "the stamped copy could not take the program's place (replace: %s; move: %s); the "
                        "program is unchanged, the next exit tries again",
                        replaceText, moveText);
    } else {
        // row 4 copy kept: the program file is gone; the checked copy stays.
        log_text_shown(run->copy, copyText, (int)sizeof copyText);
        log_failed(run,
                   "the replace (%s) and the move (%s) failed and the program file is gone; the stamped "
                   "copy is kept as %s: rename it to the program's name",
                   replaceText, moveText, copyText);
    }
    return kExitNotStamped;
}

}  // namespace qel_tool
