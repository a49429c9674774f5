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

constexpr DWORD kErrInvalidData = 13;
constexpr DWORD kErrNotEnoughMemory = 8;
constexpr DWORD kErrReadFault = 30;
constexpr DWORD kErrWriteFault = 29;
constexpr DWORD kErrBadExeFormat = 193;
constexpr DWORD kErrSharingViolation = 32;
constexpr DWORD kErrLockViolation = 33;
constexpr DWORD kErrNameTooLong = 206;

#endif
