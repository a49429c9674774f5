// A program that carries a stamp of its own and reports what qel_icon_stamp_read_own gives: the
// result and the text, one line each, to the file its first argument names.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "qel_icon_stamp.h"

int main()
{
    int argc = 0;
    LPWSTR *argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc != 2) return 2;
    char out[QEL_ICON_STAMP_READ_SIZE];
    const int result = qel_icon_stamp_read_own(out, sizeof out);
    char report[QEL_ICON_STAMP_READ_SIZE + 32];
    const int n = std::snprintf(report, sizeof report, "%d\n%s\n", result, out);
    HANDLE h = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    LocalFree(argv);
    if (h == INVALID_HANDLE_VALUE) return 1;
    DWORD wrote = 0;
    const BOOL ok = WriteFile(h, report, DWORD(n), &wrote, nullptr);
    CloseHandle(h);
    return ok ? 0 : 1;
}
