// qel_tool_lock_holder FILE MS READY: opens FILE with share mode 0 (no other opener may read, write
// or delete it), creates READY to say that the file is held, holds it for MS milliseconds and
// closes it. Exit status 0, or 3 when FILE cannot be opened, 4 when READY cannot be made, 2 on a
// bad command line.
#include <windows.h>
#include <shellapi.h>

#include <stdlib.h>

int main()
{
    int argc = 0;
    int status = 2;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv && argc == 4) {
        const DWORD ms = (DWORD)wcstoul(argv[2], NULL, 10);
        HANDLE held = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, NULL);
        if (held == INVALID_HANDLE_VALUE) {
            status = 3;
        } else {
            HANDLE ready = CreateFileW(argv[3], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, NULL);
            if (ready == INVALID_HANDLE_VALUE) {
                status = 4;
            } else {
                CloseHandle(ready);
                Sleep(ms);
                status = 0;
            }
            CloseHandle(held);
        }
    }
    if (argv)
        LocalFree(argv);
    return status;
}
