// What the tool's files share: the longest path, the wait's budget, and the error codes the tool
// reports where the system gives none.
#ifndef QEL_TOOL_CODES_H
#define QEL_TOOL_CODES_H

#include <windows.h>

enum {
    kPathChars = 32768,  // the longest path the platform's wide calls take, with its zero
};

// The wait for the program file and the wait for the run's turn share one budget.
constexpr DWORD kWaitStepMs = 100;
constexpr DWORD kWaitLimitMs = 10000;

constexpr DWORD kErrFileNotFound = 2;
constexpr DWORD kErrPathNotFound = 3;
constexpr DWORD kErrAccessDenied = 5;
constexpr DWORD kErrInvalidData = 13;
constexpr DWORD kErrNotEnoughMemory = 8;
constexpr DWORD kErrReadFault = 30;
constexpr DWORD kErrWriteFault = 29;
constexpr DWORD kErrBadExeFormat = 193;
constexpr DWORD kErrSharingViolation = 32;
constexpr DWORD kErrLockViolation = 33;
constexpr DWORD kErrNameTooLong = 206;
// The replace's own: the replaced file could not be moved aside, the replacement could not take
// its name; in both the program file is still in place.
constexpr DWORD kErrUnableToRemoveReplaced = 1175;
constexpr DWORD kErrUnableToMoveReplacement = 1176;
// A file that another process has mapped cannot be cut or grown meanwhile.
constexpr DWORD kErrUserMappedFile = 1224;
// ERROR_NOT_SUPPORTED: the path names a device, or the handle leads to a device, a pipe or a socket,
// not to a file on a volume. Such a thing may have no length, or no end, or answer every read.
constexpr DWORD kErrNotAFile = 50;

#endif
