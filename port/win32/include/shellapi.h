/* Command-line splitting of the Win32 subset for POSIX hosts. */
#ifndef QEL_WIN32_SHELLAPI_H
#define QEL_WIN32_SHELLAPI_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Splits a command line by the platform's rules. The result is one block (the pointer array and
 * the strings), released with LocalFree; NULL with the last error set when it cannot be split. */
LPWSTR *WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int *pNumArgs);

#ifdef __cplusplus
}
#endif

#endif
