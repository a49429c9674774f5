/* Internal helpers of the Win32 subset, shared by its service groups (resource reading and update
 * included): wide paths to the system's bytes and back, and system errors as platform error codes.
 * Not part of the public headers. */
#ifndef QEL_WIN32_PATHS_H
#define QEL_WIN32_PATHS_H

#include <windows.h>

/* The bytes the system knows a wide path by, in a malloc'd, NUL-terminated block that the caller
 * frees. Valid text becomes UTF-8; U+DC80..U+DCFF become the single bytes 0x80..0xFF that they
 * stand for (see qel_win32_path_wide). NULL with the last error set: 87 for a NULL path, 123 for a
 * character that no file name can hold (another lone surrogate, a value past U+10FFFF), 8 when out
 * of memory. */
char *qel_win32_path_bytes(LPCWSTR path);

/* A file name's bytes as a wide string, in a malloc'd, NUL-terminated block that the caller frees.
 * Names are bytes on POSIX hosts: each byte of an invalid UTF-8 sequence becomes U+DC00 + byte, so
 * qel_win32_path_bytes gives back exactly the same bytes and every existing file can be named.
 * NULL with the last error 8 when out of memory. */
WCHAR *qel_win32_path_wide(const char *bytes, size_t n);

/* Decodes `n` bytes as above into `out`, which holds at least `n` characters (one byte never gives
 * more than one); returns the number of characters written. No terminator is added. */
size_t qel_win32_decode_bytes(const char *bytes, size_t n, WCHAR *out);

/* One UTF-8 sequence at `s` (at most `n` bytes): its length, with the code point in `*cp`, or 0
 * when it is not a valid, shortest-form sequence of a scalar value (surrogates are not). */
size_t qel_win32_utf8_next(const unsigned char *s, size_t n, unsigned long *cp);

/* Writes the UTF-8 form of the scalar value `cp` into `out` (room for 4 bytes); returns its length. */
size_t qel_win32_utf8_put(unsigned long cp, unsigned char *out);

/* The platform's error code for the system error `e` (errno). */
DWORD qel_win32_error_of_errno(int e);

/* As qel_win32_error_of_errno, for a failure that concerns the path `bytes`: a missing entry is 3
 * (ERROR_PATH_NOT_FOUND) when its folder is missing too (or the path is empty), else 2. */
DWORD qel_win32_path_error(int e, const char *bytes);

/* Sets the last error from errno (qel_win32_error_of_errno) and returns it. */
DWORD qel_win32_fail_errno(void);

#endif
