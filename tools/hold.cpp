#include "hold.h"

#include <string.h>

#include "log.h"
#include "retry.h"
#include "turn.h"

namespace qel_tool {

// The attributes a player could see on the program (hidden, system, read-only, the archive mark),
// and its creation time; the other times are the copy's own. Both are best kept: a copy that does
// not take them is still the stamped program, so their failure ends nothing.
static void carry_metadata(const Run *run)
{
    FILE_BASIC_INFO basic;
    memset(&basic, 0, sizeof basic);
    basic.CreationTime.QuadPart =
        (LONGLONG)(((ULONGLONG)run->copied.ftCreationTime.dwHighDateTime << 32) | run->copied.ftCreationTime.dwLowDateTime);
    basic.FileAttributes = run->copied.dwFileAttributes &
                           (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    if (basic.FileAttributes == 0)
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(run->copyHeld, FileBasicInfo, &basic, sizeof basic);
}

static DWORD note_state(HANDLE h, BY_HANDLE_FILE_INFORMATION *info, LARGE_INTEGER *change)
{
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandle(h, info) || !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
        return GetLastError() != 0 ? GetLastError() : ERROR_READ_FAULT;
    *change = basic.ChangeTime;
    return 0;
}

int hold_copy(Run *run)
{
    DWORD e = retried(&run->retries, kRetryOwnFile, [&] {
        run->copyHeld = CreateFileW(run->copy, GENERIC_READ | FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_DELETE, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                    NULL);
        return run->copyHeld != INVALID_HANDLE_VALUE ? 0 : GetLastError() != 0 ? GetLastError() : ERROR_READ_FAULT;
    });
    if (e == 0) {
        carry_metadata(run);
        e = note_state(run->copyHeld, &run->heldInfo, &run->heldChange);
    }
    if (e != 0)
        return report_not_checked(run, e);
    return 0;
}

int held_unchanged(const Run *run)
{
    BY_HANDLE_FILE_INFORMATION now;
    LARGE_INTEGER change;
    return note_state(run->copyHeld, &now, &change) == 0 && change.QuadPart == run->heldChange.QuadPart &&
           now.nFileSizeHigh == run->heldInfo.nFileSizeHigh && now.nFileSizeLow == run->heldInfo.nFileSizeLow &&
           same_file(run->copy, &run->heldInfo);
}

void release_hold(Run *run)
{
    if (run->copyHeld != INVALID_HANDLE_VALUE)
        CloseHandle(run->copyHeld);
    run->copyHeld = INVALID_HANDLE_VALUE;
}

}  // namespace qel_tool
