// Helper program of the command-line contract test. It splits its own command line
// (GetCommandLineW, then CommandLineToArgvW) and writes the arguments from the third on into the
// file named by the second: first their count, then one line per argument holding its code units
// in hexadecimal; last the process's creation time as "created HIGH LOW".
#include <windows.h>
#include <shellapi.h>

#include <stdio.h>

int main()
{
    int argc = 0;
    int status = 0;
    FILE *out = NULL;
    LPWSTR *argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 2)
        status = 2;
    else if (!(out = _wfopen(argv[1], L"wb")))
        status = 3;
    if (out) {
        fprintf(out, "%d\n", argc - 2);
        for (int i = 2; i < argc; i++) {
            for (const wchar_t *p = argv[i]; *p; p++)
                fprintf(out, "%lx ", (unsigned long)(unsigned)*p);
            fprintf(out, "\n");
        }
        FILETIME created, exited, kernel, user;
        if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
            status = 5;
        fprintf(out, "created %lx %lx\n", (unsigned long)created.dwHighDateTime,
                (unsigned long)created.dwLowDateTime);
        if (fclose(out) != 0)
            status = 4;
    }
    if (argv)
        LocalFree(argv);
    return status;
}
