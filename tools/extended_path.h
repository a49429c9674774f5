// The extended-length form of a path ("\\?\"), which the platform's wide file calls take up to
// 32767 characters long even where long paths are not enabled system-wide; without it a program in
// a deep game folder could not be stamped. The form turns off the platform's own normalisation, so
// it is made only from a full path that GetFullPathNameW has normalised ("." and ".." resolved,
// forward slashes turned into backslashes).
#ifndef QEL_EXTENDED_PATH_H
#define QEL_EXTENDED_PATH_H

#include <stddef.h>
#include <wchar.h>

// Writes the extended-length form of the normalised full path `full` into `out` (room for `room`
// wide characters with the zero): "\\?\" before a drive path ("C:\..."), "\\?\UNC\" in place of
// the two leading backslashes of a UNC path ("\\server\share\..."); a path that already has the
// form, a device path ("\\.\") and anything else are copied unchanged. 0 when it does not fit.
inline int qel_extended_form(const wchar_t *full, wchar_t *out, size_t room)
{
    const wchar_t *head = L"";
    const wchar_t *rest = full;
    const bool slash0 = full[0] == L'\\';
    const bool slash1 = slash0 && full[1] == L'\\';
    if (slash1 && (full[2] == L'?' || full[2] == L'.') && full[3] == L'\\') {
        // already extended, or a device: as it is
    } else if (slash1 && full[2] != 0) {
        head = L"\\\\?\\UNC\\";
        rest = full + 2;
    } else if (((full[0] >= L'A' && full[0] <= L'Z') || (full[0] >= L'a' && full[0] <= L'z')) &&
               full[1] == L':' && full[2] == L'\\') {
        head = L"\\\\?\\";
    }
    const size_t headN = wcslen(head);
    const size_t restN = wcslen(rest);
    if (headN + restN + 1 > room)
        return 0;
    wmemcpy(out, head, headN);
    wmemmove(out + headN, rest, restN + 1);
    return 1;
}

// Writes the form of `path` that people and other programs read: the extended-length prefix taken
// off ("\\?\C:\..." becomes "C:\...", "\\?\UNC\server\..." becomes "\\server\..."); any
// other path copied unchanged. 0 when it does not fit.
inline int qel_plain_form(const wchar_t *path, wchar_t *out, size_t room)
{
    const wchar_t *head = L"";
    const wchar_t *rest = path;
    if (wcsncmp(path, L"\\\\?\\UNC\\", 8) == 0) {
        head = L"\\\\";
        rest = path + 8;
    } else if (wcsncmp(path, L"\\\\?\\", 4) == 0 && path[4] != 0 && path[5] == L':') {
        rest = path + 4;
    }
    const size_t headN = wcslen(head);
    const size_t restN = wcslen(rest);
    if (headN + restN + 1 > room)
        return 0;
    wmemmove(out + headN, rest, restN + 1);
    wmemcpy(out, head, headN);
    return 1;
}

// 1 when `file`, in the form the file calls take, names a device rather than a file on a volume:
// anything in the platform's device namespace ("\\.\NUL", "\\.\COM1", "\\.\pipe\...",
// "\\.\PhysicalDrive0", and the reserved names such as NUL and CON, which the full path turns
// into "\\.\NUL"), and an extended-length path that leads through no drive, share or volume
// folder ("\\?\GLOBALROOT\Device\...", the bare volume "\\?\C:"). A volume or a drive opens as
// a disk, so the handle alone would not tell.
inline int qel_device_form(const wchar_t *file)
{
    if (file[0] != L'\\' || file[1] != L'\\' || (file[2] != L'.' && file[2] != L'?') || file[3] != L'\\')
        return 0;
    if (file[2] == L'.')
        return 1;
    const wchar_t *rest = file + 4;
    const bool drive = ((rest[0] >= L'A' && rest[0] <= L'Z') || (rest[0] >= L'a' && rest[0] <= L'z')) &&
                       rest[1] == L':' && rest[2] == L'\\';
    const bool unc = (rest[0] == L'U' || rest[0] == L'u') && (rest[1] == L'N' || rest[1] == L'n') &&
                     (rest[2] == L'C' || rest[2] == L'c') && rest[3] == L'\\' && rest[4] != 0;
    const wchar_t *afterVolume = wcsncmp(rest, L"Volume{", 7) == 0 ? wcschr(rest, L'\\') : NULL;
    const bool volumeFolder = afterVolume && afterVolume[1] != 0;
    return !(drive || unc || volumeFolder);
}

#ifdef _WIN32
#include <windows.h>

// Writes the path the file calls take for `given` into `out` (room for `room` wide characters):
// the extended-length form of its full path, or `given` itself when it already has that form.
// 0 with `out` empty when the full path cannot be formed or does not fit.
inline int qel_extended_path(const wchar_t *given, wchar_t *out, size_t room)
{
    int ok = 0;
    if (given[0] == L'\\' && given[1] == L'\\' && given[2] == L'?' && given[3] == L'\\') {
        ok = qel_extended_form(given, out, room);
    } else {
        // The normalised path is written behind room for the longest prefix ("\\?\UNC\") and
        // then moved down behind the prefix it takes.
        const size_t prefix = 8;
        if (room > prefix) {
            DWORD n = GetFullPathNameW(given, (DWORD)(room - prefix), out + prefix, NULL);
            if (n > 0 && n < room - prefix)
                ok = qel_extended_form(out + prefix, out, room);
        }
    }
    if (!ok && room > 0)
        out[0] = 0;
    return ok;
}
#endif

#endif
