// Helper program of the share-mode contract test: opens the file named by its first argument for
// reading and writing with share mode 0, then creates the file named by the second to say that it
// holds it, and keeps holding it until the file named by the third exists. A first argument
// "mutex:NAME" holds the named mutex NAME instead, and lets go of it before it ends.
#include <windows.h>
#include <shellapi.h>

#include <wchar.h>

int main()
{
    int argc = 0;
    int status = 0;
    HANDLE held = INVALID_HANDLE_VALUE;
    HANDLE mutex = NULL;
    LPWSTR *argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc != 4)
        status = 2;
    if (status == 0 && wcsncmp(argv[1], L"mutex:", 6) == 0) {
        mutex = CreateMutexW(NULL, FALSE, argv[1] + 6);
        if (!mutex || WaitForSingleObject(mutex, INFINITE) != WAIT_OBJECT_0)
            status = 3;
    } else if (status == 0) {
        held = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, NULL);
        if (held == INVALID_HANDLE_VALUE)
            status = 3;
    }
    if (status == 0) {
        HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, 0, NULL, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, NULL);
        if (ready == INVALID_HANDLE_VALUE)
            status = 4;
        else
            CloseHandle(ready);
    }
    while (status == 0 && GetFileAttributesW(argv[3]) == INVALID_FILE_ATTRIBUTES)
        Sleep(10);
    if (held != INVALID_HANDLE_VALUE)
        CloseHandle(held);
    if (mutex) {
        if (status == 0 && !ReleaseMutex(mutex))
            status = 5;
        CloseHandle(mutex);
    }
    if (argv)
        LocalFree(argv);
    return status;
}
