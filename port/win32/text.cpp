// Text: error texts, UTF-8 conversions, and opening a file by its wide name.
#include "paths.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

// Pairs an error code with the text that FormatMessageW hands out for it; kErrorTexts holds the
// pairs and error_text_of searches them.
typedef struct ErrorText {
    DWORD code;
    const wchar_t *text;
} ErrorText;

// Our own short texts for the codes this subset produces. They end like the platform's texts, in
// a full stop and a line break, which callers trim.
static const ErrorText kErrorTexts[] = {
    {ERROR_SUCCESS, L"no error"},
    {ERROR_INVALID_FUNCTION, L"the function is not valid here"},
    {ERROR_FILE_NOT_FOUND, L"the file does not exist"},
    {ERROR_PATH_NOT_FOUND, L"a folder on the path does not exist"},
    {ERROR_TOO_MANY_OPEN_FILES, L"too many files are open"},
    {ERROR_ACCESS_DENIED, L"access is refused"},
    {ERROR_INVALID_HANDLE, L"the handle is not valid"},
    {ERROR_NOT_ENOUGH_MEMORY, L"there is not enough memory"},
    {ERROR_BAD_FORMAT, L"the program has a bad format"},
    {ERROR_INVALID_DATA, L"the data is not valid"},
    {ERROR_OUTOFMEMORY, L"there is not enough memory"},
    {ERROR_NOT_SAME_DEVICE, L"the file cannot be moved to another drive"},
    {ERROR_NO_MORE_FILES, L"no more files match"},
    {ERROR_WRITE_PROTECT, L"the medium is write-protected"},
    {ERROR_WRITE_FAULT, L"the device could not be written"},
    {ERROR_READ_FAULT, L"the device could not be read"},
    {ERROR_GEN_FAILURE, L"the device does not work"},
    {ERROR_SHARING_VIOLATION, L"another process is using the file"},
    {ERROR_LOCK_VIOLATION, L"another process has locked a part of the file"},
    {ERROR_HANDLE_EOF, L"the end of the file was reached"},
    {ERROR_HANDLE_DISK_FULL, L"the disk is full"},
    {ERROR_NOT_SUPPORTED, L"the request is not supported"},
    {ERROR_FILE_EXISTS, L"the file exists already"},
    {ERROR_INVALID_PARAMETER, L"a parameter is not valid"},
    {ERROR_DISK_FULL, L"the disk is full"},
    {ERROR_CALL_NOT_IMPLEMENTED, L"the function is not offered on this system"},
    {ERROR_INSUFFICIENT_BUFFER, L"the buffer is too small"},
    {ERROR_INVALID_NAME, L"the name is not valid"},
    {ERROR_MOD_NOT_FOUND, L"the module was not found"},
    {ERROR_NEGATIVE_SEEK, L"the file position would lie before the start"},
    {ERROR_DIR_NOT_EMPTY, L"the folder is not empty"},
    {ERROR_BAD_PATHNAME, L"the path is not valid"},
    {ERROR_BUSY, L"the resource is busy"},
    {ERROR_ALREADY_EXISTS, L"an entry of that name exists already"},
    {ERROR_INVALID_EXE_SIGNATURE, L"the program has a bad signature"},
    {ERROR_BAD_EXE_FORMAT, L"the file is not a valid program"},
    {ERROR_FILENAME_EXCED_RANGE, L"the name is too long"},
    {ERROR_FILE_TOO_LARGE, L"the file is too large"},
    {ERROR_NO_DATA, L"the pipe is being closed"},
    {ERROR_DIRECTORY, L"the name is not a folder"},
    {ERROR_NOT_OWNER, L"the caller does not own the mutex"},
    {ERROR_INVALID_ADDRESS, L"the address is not valid"},
    {ERROR_NOACCESS, L"the memory cannot be accessed"},
    {ERROR_INVALID_FLAGS, L"the flags are not valid"},
    {ERROR_FILE_INVALID, L"the file is empty or was changed"},
    {ERROR_NO_UNICODE_TRANSLATION, L"the text has no Unicode form"},
    {ERROR_IO_DEVICE, L"the device reported an input or output error"},
    {ERROR_MAPPED_ALIGNMENT, L"the offset is not a multiple of the mapping granularity"},
    {ERROR_TOO_MANY_LINKS, L"the file has too many links"},
    {ERROR_UNABLE_TO_REMOVE_REPLACED, L"the file to be replaced could not be moved aside"},
    {ERROR_UNABLE_TO_MOVE_REPLACEMENT, L"the replacement could not take the replaced file's name"},
    {ERROR_UNABLE_TO_MOVE_REPLACEMENT_2,
     L"the replacement could not take the replaced file's name, which is now the backup's"},
    {ERROR_USER_MAPPED_FILE, L"the file is mapped into memory"},
    {ERROR_RESOURCE_DATA_NOT_FOUND, L"the file holds no resources"},
    {ERROR_RESOURCE_TYPE_NOT_FOUND, L"the file holds no resource of that type"},
    {ERROR_RESOURCE_NAME_NOT_FOUND, L"the file holds no resource of that name"},
    {ERROR_RESOURCE_LANG_NOT_FOUND, L"the file holds no resource in that language"},
    {ERROR_CANT_RESOLVE_FILENAME, L"the name leads through too many links"},
};

// Finds the text for a code by a linear scan of kErrorTexts and returns the first matching entry;
// ERROR_NOT_ENOUGH_MEMORY and ERROR_OUTOFMEMORY share the same words.
static const wchar_t *error_text_of(DWORD code)
{
    for (size_t i = 0; i < sizeof kErrorTexts / sizeof kErrorTexts[0]; i++) {
        if (kErrorTexts[i].code == code)
            return kErrorTexts[i].text;
    }
    // A code with no entry gives NULL, which FormatMessageW turns into ERROR_MR_MID_NOT_FOUND.
    return NULL;
}

// Writes the table text for dwMessageId with ".\r\n" appended, either into the caller's array of
// nSize characters or, with FORMAT_MESSAGE_ALLOCATE_BUFFER, into a new block whose address is
// stored through lpBuffer. Returns the characters written without the terminator, or 0 with the
// last error set.
DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                            LPWSTR lpBuffer, DWORD nSize, va_list *Arguments)
{
    // Appended to every table text, and counted in the returned length.
    static const wchar_t kEnding[] = L".\r\n";
    const wchar_t *text = NULL;
    size_t length = 0;
    // Flags outside this set are refused; IGNORE_INSERTS and the width mask are accepted and
    // otherwise not looked at, since only FROM_SYSTEM and ALLOCATE_BUFFER are tested below.
    DWORD known = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                  FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_MAX_WIDTH_MASK;
    (void)lpSource;
    (void)dwLanguageId;
    (void)Arguments;
    // Only the system's own texts are offered; they have no inserts to fill.
    if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || (dwFlags & ~known) || !lpBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    text = error_text_of(dwMessageId);
    if (!text) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    // For ERROR_SUCCESS this is 8 + 3 = 11 characters, so a caller's array needs at least 12 to
    // hold the terminator too.
    length = wcslen(text) + wcslen(kEnding);
    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // lpBuffer receives a block that the caller frees with LocalFree.
        size_t room = length + 1 > nSize ? length + 1 : nSize;
        // The block holds at least the text and its terminator, and at least nSize characters when
        // the caller asked for more.
        wchar_t *block = (wchar_t *)malloc(room * sizeof(wchar_t));
        if (!block) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        wcscpy(block, text);
        wcscat(block, kEnding);
        *(wchar_t **)lpBuffer = block;
        // The returned length leaves out the terminator, as in the copying case below.
        return (DWORD)length;
    }
    // nSize counts characters including the terminator; an array that is too short gets no partial
    // text.
    if (length + 1 > nSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    wcscpy(lpBuffer, text);
    wcscat(lpBuffer, kEnding);
    return (DWORD)length;
}

// Code units of the input: -1 means up to and including the terminator.
static int input_length(int given, size_t actual)
{
    // With given -1 and L"ab", actual is 2 and the result is 3, so the terminator is converted and
    // counted too; any other given is used as it stands and actual is ignored.
    return given < 0 ? (int)(actual + 1) : given;
}

// Only UTF-8 is offered. Each wide unit is encoded on its own with qel_win32_utf8_put; with
// cbMultiByte 0 nothing is written and only the needed byte count is returned, else the bytes go
// into lpMultiByteStr and the count written is returned.
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar,
                               LPBOOL lpUsedDefaultChar)
{
    int count = 0;
    int needed = 0;
    // With WC_ERR_INVALID_CHARS a bad unit fails the call instead of becoming U+FFFD.
    int strict = (dwFlags & WC_ERR_INVALID_CHARS) != 0;
    unsigned char out[4];
    if (CodePage != CP_UTF8 || !lpWideCharStr || cchWideChar == 0 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && !lpMultiByteStr) || lpDefaultChar || lpUsedDefaultChar) {
        // UTF-8 takes no default character, as on the platform.
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (dwFlags & ~WC_ERR_INVALID_CHARS) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // wcslen runs only for a length of -1; a positive count is taken as given, even past a
    // terminator.
    count = input_length(cchWideChar, cchWideChar < 0 ? wcslen(lpWideCharStr) : 0);
    for (int i = 0; i < count; i++) {
        // Each wchar_t is taken as one code point, so a surrogate pair in two units is not joined;
        // each half is replaced or refused alone.
        unsigned long c = (unsigned long)(unsigned)lpWideCharStr[i];
        // A lone surrogate or a value past Unicode becomes U+FFFD, as on the platform.
        if ((c >= 0xD800ul && c <= 0xDFFFul) || c > 0x10FFFFul) {
            if (strict) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            c = 0xFFFDul;
        }
        // out has room for the longest UTF-8 sequence, four bytes.
        size_t len = qel_win32_utf8_put(c, out);
        if (cbMultiByte > 0) {
            // The check runs before the copy, so a sequence that would straddle the end of the
            // buffer fails the whole call with ERROR_INSUFFICIENT_BUFFER rather than being cut;
            // bytes already copied stay in the buffer.
            if ((size_t)(cbMultiByte - needed) < len) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            memcpy(lpMultiByteStr + needed, out, len);
        }
        // Keeps the count within an int: a total past 0x7FFFFFFF bytes fails as an invalid
        // parameter.
        if ((size_t)(0x7FFFFFFF - needed) < len) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        needed += (int)len;
    }
    return needed;
}

// The length of the longest start of a sequence at `s` that could still become valid UTF-8 (at
// least 1): a broken sequence becomes one U+FFFD, as on the platform.
static size_t broken_sequence_length(const unsigned char *s, size_t n)
{
    // b is the lead byte; any lead byte outside the ranges below (a continuation byte, C0, C1, F5
    // and above) leaves expected at 0, so the result is 1.
    unsigned char b = s[0];
    size_t expected = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        expected = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        expected = 3;
        // After E0 the second byte must be A0..BF, and after ED 80..9F; F0 and F4 narrow it the
        // same way to 90..BF and 80..8F.
        low = b == 0xE0 ? 0xA0 : 0x80;
        high = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
        expected = 4;
        low = b == 0xF0 ? 0x90 : 0x80;
        high = b == 0xF4 ? 0x8F : 0xBF;
    }
    size_t len = 1;
    // Only the second byte has the narrowed range; later ones take 80..BF. Example: E0 A0 41 gives
    // 2, since 41 is no continuation byte, so E0 A0 become one U+FFFD and 41 is read next as 'A'.
    while (len < expected && len < n && s[len] >= low && s[len] <= high) {
        len++;
        low = 0x80;
        high = 0xBF;
    }
    return len;
}

// Decodes UTF-8 one sequence at a time with qel_win32_utf8_next into wide units; with cchWideChar
// 0 it only counts, else it writes into lpWideCharStr and returns the units written. Broken input
// becomes U+FFFD unless MB_ERR_INVALID_CHARS is set.
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar)
{
    int count = 0;
    int needed = 0;
    int strict = (dwFlags & MB_ERR_INVALID_CHARS) != 0;
    const unsigned char *in = (const unsigned char *)lpMultiByteStr;
    if (CodePage != CP_UTF8 || !lpMultiByteStr || cbMultiByte == 0 || cchWideChar < 0 ||
        (cchWideChar > 0 && !lpWideCharStr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (dwFlags & ~MB_ERR_INVALID_CHARS) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // With -1 the terminating zero byte is decoded and counted as well.
    count = input_length(cbMultiByte, cbMultiByte < 0 ? strlen(lpMultiByteStr) : 0);
    for (int at = 0; at < count;) {
        unsigned long cp = 0;
        size_t len = qel_win32_utf8_next(in + at, (size_t)(count - at), &cp);
        // A result of 0 from qel_win32_utf8_next marks input that is not valid UTF-8 at this
        // point.
        if (len == 0) {
            if (strict) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return 0;
            }
            cp = 0xFFFDul;
            // Skips the longest start that could still have become valid, at least one byte, so
            // the loop always advances.
            len = broken_sequence_length(in + at, (size_t)(count - at));
        }
        if (cchWideChar > 0) {
            // A full buffer fails the call; the units already written stay.
            if (needed >= cchWideChar) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            // Each decoded code point is stored as one WCHAR.
            lpWideCharStr[needed] = (WCHAR)cp;
        }
        needed++;
        at += (int)len;
    }
    return needed;
}

// Opens a file by a wide name and mode, turning both into bytes with qel_win32_path_bytes and
// passing them to fopen; gives NULL with errno EINVAL when either conversion fails, else fopen's
// own result and errno.
FILE *_wfopen(const wchar_t *filename, const wchar_t *mode)
{
    FILE *f = NULL;
    char *path = qel_win32_path_bytes(filename);
    // The mode is converted only once the path has been.
    char *narrowMode = path ? qel_win32_path_bytes(mode) : NULL;
    if (!path || !narrowMode)
        errno = EINVAL;
    else
        f = fopen(path, narrowMode);
    // Both strings are freed whatever fopen did; free ignores NULL.
    free(path);
    free(narrowMode);
    return f;
}
