// Names: attributes, copying, deleting, moving and replacing files.
#include "handles.h"
#include "paths.h"
#include "share_modes.h"

#include <errno.h>
#include <stddef.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

DWORD qel_win32_attributes(const struct stat *linkSt, const struct stat *st)
{
    DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;
    if (st && S_ISDIR(st->st_mode))
        attributes = FILE_ATTRIBUTE_DIRECTORY;
    if (qel_win32_read_only(st ? st : linkSt))
        attributes |= FILE_ATTRIBUTE_READONLY;
    if (S_ISLNK(linkSt->st_mode))
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    return attributes;
}

DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName)
{
    DWORD result = INVALID_FILE_ATTRIBUTES;
    char *bytes = qel_win32_path_bytes(lpFileName);
    struct stat linkSt;
    struct stat st;
    if (bytes) {
        if (lstat(bytes, &linkSt) != 0) {
            SetLastError(qel_win32_path_error(errno, bytes));
        } else if (S_ISLNK(linkSt.st_mode)) {
            // The platform reports a link itself, even one that leads nowhere.
            result = qel_win32_attributes(&linkSt, stat(bytes, &st) == 0 ? &st : NULL);
        } else {
            result = qel_win32_attributes(&linkSt, &linkSt);
        }
    }
    free(bytes);
    return result;
}

// Makes a completed name change durable: the folder that holds the name.
static void sync_folder_of(const char *bytes)
{
    const char *slash = strrchr(bytes, '/');
    char *dir = NULL;
    int fd = -1;
    if (!slash) {
        fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
        size_t len = slash == bytes ? 1 : (size_t)(slash - bytes);
        dir = (char *)malloc(len + 1);
        if (dir) {
            memcpy(dir, bytes, len);
            dir[len] = 0;
            fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
    }
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    free(dir);
}

static void sync_file(const char *bytes)
{
    int fd = open(bytes, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Copies the rest of `in` to `out`: a clone where the file system shares blocks, else in the
// kernel, else through a buffer. Returns 0 or errno.
static int copy_contents(int in, int out)
{
    int inKernel = 1;
    int result = 0;
    int finished = 0;
    char buffer[65536];
#ifdef FICLONE
    if (ioctl(out, FICLONE, in) == 0)
        return 0;
#endif
    while (!finished && result == 0) {
        if (inKernel) {
            ssize_t n = copy_file_range(in, NULL, out, NULL, (size_t)1 << 30, 0);
            if (n > 0)
                continue;
            if (n == 0)
                finished = 1;
            else if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                     errno == EBADF)
                inKernel = 0;  // both positions moved together, so the buffer goes on from here
            else if (errno != EINTR)
                result = errno;
        } else {
            ssize_t got = read(in, buffer, sizeof buffer);
            if (got == 0) {
                finished = 1;
            } else if (got < 0) {
                if (errno != EINTR)
                    result = errno;
            } else {
                ssize_t done = 0;
                while (done < got && result == 0) {
                    ssize_t put = write(out, buffer + done, (size_t)(got - done));
                    if (put > 0)
                        done += put;
                    else if (put < 0 && errno != EINTR)
                        result = errno;
                }
            }
        }
    }
    return result;
}

// Opens the copy's target without following a link planted at its name: a new file is made with
// O_EXCL (which never follows); an existing regular file is opened with O_NOFOLLOW and emptied
// once the share modes allow it; a link is removed and replaced by a new file.
static int open_copy_target(const char *to, int failIfExists, int *made, DWORD *err)
{
    int out = -1;
    int attempts = 0;
    *made = 0;
    while (out < 0 && *err == 0 && attempts++ < 3) {
        out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
        if (out >= 0) {
            *made = 1;
        } else if (errno != EEXIST) {
            *err = qel_win32_path_error(errno, to);
        } else if (failIfExists) {
            *err = ERROR_FILE_EXISTS;
        } else {
            out = open(to, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            if (out < 0 && errno == ELOOP) {
                if (unlink(to) != 0 && errno != ENOENT)
                    *err = qel_win32_error_of_errno(errno);
            } else if (out < 0 && errno != ENOENT) {
                *err = qel_win32_path_error(errno, to);
            }
        }
    }
    if (out >= 0 && !*made) {
        struct stat st;
        if (fstat(out, &st) != 0)
            *err = qel_win32_error_of_errno(errno);
        else if (!S_ISREG(st.st_mode) || qel_win32_read_only(&st))
            *err = ERROR_ACCESS_DENIED;
        else
            *err = qel_win32_share(out, GENERIC_WRITE, 0);
        if (*err == 0 && ftruncate(out, 0) != 0)
            *err = qel_win32_error_of_errno(errno);
    }
    if (out < 0 && *err == 0)
        *err = ERROR_ACCESS_DENIED;
    if (*err && out >= 0) {
        close(out);
        out = -1;
    }
    return out;
}

// Copies the file `from` to `to`: contents, permission bits and times. Returns 0 or the code.
static DWORD copy_file(const char *from, const char *to, int failIfExists)
{
    DWORD err = 0;
    int in = -1;
    int out = -1;
    int made = 0;
    int copyErrno = 0;
    struct stat st;

    in = open(from, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (in < 0) {
        err = qel_win32_path_error(errno, from);
        goto done;
    }
    if (fstat(in, &st) != 0) {
        err = qel_win32_error_of_errno(errno);
        goto done;
    }
    if (!S_ISREG(st.st_mode)) {
        err = ERROR_ACCESS_DENIED;
        goto done;
    }
    err = qel_win32_share(in, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
    if (err)
        goto done;
    out = open_copy_target(to, failIfExists, &made, &err);
    if (out < 0)
        goto done;
    copyErrno = copy_contents(in, out);
    if (copyErrno) {
        err = qel_win32_error_of_errno(copyErrno);
        goto done;
    }
    {
        // Permission bits only: set-id bits are not handed to a copy that someone else may own.
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (fchmod(out, st.st_mode & 0777) != 0 || futimens(out, times) != 0)
            err = qel_win32_error_of_errno(errno);
    }
done:
    if (out >= 0) {
        if (close(out) != 0 && err == 0)
            err = qel_win32_error_of_errno(errno);
        if (err && made)
            unlink(to);
    }
    if (in >= 0)
        close(in);
    return err;
}

BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists)
{
    DWORD err = 0;
    char *from = qel_win32_path_bytes(lpExistingFileName);
    char *to = from ? qel_win32_path_bytes(lpNewFileName) : NULL;
    if (!from || !to)
        err = GetLastError();
    else
        err = copy_file(from, to, bFailIfExists);
    free(from);
    free(to);
    if (err)
        SetLastError(err);
    return err == 0;
}

BOOL WINAPI DeleteFileW(LPCWSTR lpFileName)
{
    DWORD err = 0;
    char *bytes = qel_win32_path_bytes(lpFileName);
    struct stat st;
    if (!bytes)
        err = GetLastError();
    else if (lstat(bytes, &st) != 0)
        err = qel_win32_path_error(errno, bytes);
    else if (S_ISDIR(st.st_mode) || qel_win32_read_only(&st))
        err = ERROR_ACCESS_DENIED;
    else
        err = qel_win32_may_delete(bytes);
    if (err == 0 && unlink(bytes) != 0)
        err = qel_win32_path_error(errno, bytes);
    free(bytes);
    if (err)
        SetLastError(err);
    return err == 0;
}

// Renames without ever replacing an existing entry: renameat2 where the file system has it,
// else a hard link (which fails on an existing name) and the removal of the old name.
static DWORD rename_no_replace(const char *from, const char *to, const struct stat *fromSt)
{
    DWORD err = 0;
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno == EEXIST)
        return ERROR_ALREADY_EXISTS;
    if ((errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) && !S_ISDIR(fromSt->st_mode)) {
        if (link(from, to) != 0)
            err = errno == EEXIST ? (DWORD)ERROR_ALREADY_EXISTS : qel_win32_path_error(errno, to);
        else if (unlink(from) != 0)
            err = qel_win32_error_of_errno(errno);
        return err;
    }
    return errno == EXDEV ? (DWORD)ERROR_NOT_SAME_DEVICE : qel_win32_path_error(errno, to);
}

static DWORD move_file(const char *from, const char *to, DWORD flags)
{
    DWORD err = 0;
    struct stat fromSt;
    struct stat toSt;
    if (lstat(from, &fromSt) != 0)
        return qel_win32_path_error(errno, from);
    // A move onto its own name has nothing to do.
    if (strcmp(from, to) == 0)
        return 0;
    err = S_ISREG(fromSt.st_mode) ? qel_win32_may_delete(from) : 0;
    if (err)
        return err;
    if (flags & MOVEFILE_REPLACE_EXISTING) {
        // The platform replaces no folder, no read-only file and no file that anyone holds open.
        if (lstat(to, &toSt) == 0 && (S_ISDIR(toSt.st_mode) || qel_win32_read_only(&toSt) ||
                                      (S_ISREG(toSt.st_mode) && qel_win32_in_use(to))))
            err = ERROR_ACCESS_DENIED;
        else if (rename(from, to) != 0)
            err = errno == EXDEV ? (DWORD)ERROR_NOT_SAME_DEVICE : qel_win32_path_error(errno, to);
    } else {
        err = rename_no_replace(from, to, &fromSt);
    }
    if (err == ERROR_NOT_SAME_DEVICE && (flags & MOVEFILE_COPY_ALLOWED) && S_ISREG(fromSt.st_mode)) {
        err = copy_file(from, to, !(flags & MOVEFILE_REPLACE_EXISTING));
        if (err == ERROR_FILE_EXISTS)
            err = ERROR_ALREADY_EXISTS;
        if (err == 0 && unlink(from) != 0)
            err = qel_win32_error_of_errno(errno);
    }
    if (err == 0 && (flags & MOVEFILE_WRITE_THROUGH)) {
        sync_file(to);
        sync_folder_of(to);
        sync_folder_of(from);
    }
    return err;
}

BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags)
{
    DWORD err = 0;
    char *from = NULL;
    char *to = NULL;
    DWORD known = MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH;
    // Moves that wait for a restart are not offered.
    if (!lpNewFileName || (dwFlags & ~known)) {
        err = ERROR_INVALID_PARAMETER;
    } else {
        from = qel_win32_path_bytes(lpExistingFileName);
        to = from ? qel_win32_path_bytes(lpNewFileName) : NULL;
        err = (!from || !to) ? GetLastError() : move_file(from, to, dwFlags);
    }
    free(from);
    free(to);
    if (err)
        SetLastError(err);
    return err == 0;
}

// Gives the replacement the replaced file's owner and mode. Set-id bits stay only when the owner
// could be carried over as well.
static DWORD carry_mode(const char *replacement, const struct stat *replacedSt, int writeThrough)
{
    DWORD err = 0;
    int fd = open(replacement, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    mode_t mode = replacedSt->st_mode & 0777;
    if (fd < 0)
        return qel_win32_path_error(errno, replacement);
    if (fchown(fd, replacedSt->st_uid, replacedSt->st_gid) == 0)
        mode = replacedSt->st_mode & 07777;
    if (fchmod(fd, mode) != 0)
        err = qel_win32_error_of_errno(errno);
    if (err == 0 && writeThrough && fsync(fd) != 0)
        err = qel_win32_error_of_errno(errno);
    close(fd);
    return err;
}

// 1 when `path`, whose status is `st`, lies in a folder with the sticky bit that this account
// neither owns nor may override, and is not this account's own file: the file can then be neither
// renamed over nor unlinked, and a hard link to it (owned by its owner) could never be removed.
static int kept_by_sticky_folder(const char *path, const struct stat *st)
{
    struct stat folderSt;
    const uid_t self = geteuid();
    int kept = 0;
    if (self == 0 || st->st_uid == self)
        return 0;
    const char *slash = strrchr(path, '/');
    char *folder = NULL;
    if (!slash) {
        folder = strdup(".");
    } else if ((folder = (char *)malloc((size_t)(slash - path) + 2)) != NULL) {
        // "/game.exe" lies in "/".
        const size_t n = slash == path ? 1 : (size_t)(slash - path);
        memcpy(folder, path, n);
        folder[n] = 0;
    }
    if (folder && stat(folder, &folderSt) == 0)
        kept = (folderSt.st_mode & S_ISVTX) != 0 && folderSt.st_uid != self;
    free(folder);
    return kept;
}

static DWORD replace_file(const char *replaced, const char *replacement, const char *backup,
                          int writeThrough)
{
    DWORD err = 0;
    struct stat replacedSt;
    struct stat replacementSt;
    int made = 0;
    if (lstat(replaced, &replacedSt) != 0)
        return qel_win32_path_error(errno, replaced);
    if (lstat(replacement, &replacementSt) != 0)
        return qel_win32_path_error(errno, replacement);
    if (!S_ISREG(replacedSt.st_mode) || !S_ISREG(replacementSt.st_mode))
        return ERROR_ACCESS_DENIED;
    // The replaced file must allow its removal; the replacement is taken over whole, so no other
    // opener may hold it with any access.
    err = qel_win32_may_delete(replaced);
    if (err == 0)
        err = qel_win32_may_open(replacement, GENERIC_READ | GENERIC_WRITE | DELETE, 0);
    // Nothing is made or moved for a replace that cannot end well: the rename over the replaced
    // file would be refused, and the backup's link would stay for good.
    if (err == 0 && kept_by_sticky_folder(replaced, &replacedSt))
        err = ERROR_ACCESS_DENIED;
    if (err == 0)
        err = carry_mode(replacement, &replacedSt, writeThrough);
    if (err)
        return err;
    if (backup) {
        // The backup shares the replaced file's data by a hard link, so that the replaced name never
        // goes missing; a rename stands in where links are not possible.
        // A backup name that cannot be used at all (a folder stands there, its own folder is
        // missing) is reported as such, before anything moved, like the platform does.
        if (unlink(backup) != 0 && errno != ENOENT)
            return qel_win32_path_error(errno, backup);
        // Where the file system makes no links, the backup is a copy: the replaced name is never
        // moved aside, so that it holds a whole file at every instant, and the replace itself stays
        // one rename.
        if (link(replaced, backup) == 0)
            made = 1;
        else if (errno == ENOENT || errno == ENOTDIR)
            return qel_win32_path_error(errno, backup);
        else if (errno == EXDEV)
            return ERROR_UNABLE_TO_REMOVE_REPLACED;  // the platform moves no backup to another volume
        else if (copy_file(replaced, backup, 1) == 0)
            made = 1;
        else
            return ERROR_UNABLE_TO_REMOVE_REPLACED;
    }
    if (rename(replacement, replaced) != 0) {
        if (made)
            unlink(backup);
        return ERROR_UNABLE_TO_MOVE_REPLACEMENT;
    }
    // The new name is made as durable as the data a careful caller flushed before the replace.
    sync_folder_of(replaced);
    if (writeThrough && backup)
        sync_folder_of(backup);
    return 0;
}

BOOL WINAPI ReplaceFileW(LPCWSTR lpReplacedFileName, LPCWSTR lpReplacementFileName,
                         LPCWSTR lpBackupFileName, DWORD dwReplaceFlags, LPVOID lpExclude,
                         LPVOID lpReserved)
{
    DWORD err = 0;
    char *replaced = NULL;
    char *replacement = NULL;
    char *backup = NULL;
    DWORD known = REPLACEFILE_WRITE_THROUGH | REPLACEFILE_IGNORE_MERGE_ERRORS |
                  REPLACEFILE_IGNORE_ACL_ERRORS;
    if ((dwReplaceFlags & ~known) || lpExclude || lpReserved || !lpReplacedFileName ||
        !lpReplacementFileName) {
        err = ERROR_INVALID_PARAMETER;
    } else {
        replaced = qel_win32_path_bytes(lpReplacedFileName);
        replacement = replaced ? qel_win32_path_bytes(lpReplacementFileName) : NULL;
        backup = (replacement && lpBackupFileName) ? qel_win32_path_bytes(lpBackupFileName) : NULL;
        if (!replaced || !replacement || (lpBackupFileName && !backup))
            err = GetLastError();
        else
            err = replace_file(replaced, replacement, backup,
                               (dwReplaceFlags & REPLACEFILE_WRITE_THROUGH) != 0);
    }
    free(replaced);
    free(replacement);
    free(backup);
    if (err)
        SetLastError(err);
    return err == 0;
}

BOOL WINAPI CreateHardLinkW(LPCWSTR lpFileName, LPCWSTR lpExistingFileName,
                            LPSECURITY_ATTRIBUTES lpSecurityAttributes)
{
    DWORD err = 0;
    char *to = NULL;
    char *from = NULL;
    struct stat st;
    if (lpSecurityAttributes || !lpFileName || !lpExistingFileName) {
        err = ERROR_INVALID_PARAMETER;
    } else {
        to = qel_win32_path_bytes(lpFileName);
        from = to ? qel_win32_path_bytes(lpExistingFileName) : NULL;
        if (!to || !from)
            err = GetLastError();
        else if (lstat(from, &st) != 0)
            err = qel_win32_path_error(errno, from);
        else if (S_ISDIR(st.st_mode))
            err = ERROR_ACCESS_DENIED;  // the platform links no folder
        else if (kept_by_sticky_folder(to, &st))
            // The link would belong to the file's owner, in a folder where this account could never
            // remove it again: the platform has no such name, so none is made.
            err = ERROR_ACCESS_DENIED;
        else if (link(from, to) != 0)
            // A file system without links answers as the platform's do: the call is not supported.
            err = errno == EEXIST       ? (DWORD)ERROR_ALREADY_EXISTS
                  : errno == EPERM || errno == EOPNOTSUPP ? (DWORD)ERROR_NOT_SUPPORTED
                  : errno == EXDEV      ? (DWORD)ERROR_NOT_SAME_DEVICE
                  : errno == EMLINK     ? (DWORD)ERROR_TOO_MANY_LINKS
                                        : qel_win32_path_error(errno, to);
    }
    free(to);
    free(from);
    if (err)
        SetLastError(err);
    return err == 0;
}

// The name the descriptor's file has now, as bytes in a malloc'd block, or NULL with the error: a
// file whose names were all removed, or whose name now leads to another file, has none.
static char *name_of_descriptor(int fd, DWORD *err)
{
    char link[64];
    char *bytes = NULL;
    struct stat st;
    struct stat named;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    for (size_t room = 256; *err == 0 && !bytes; room *= 2) {
        char *buffer = (char *)malloc(room);
        ssize_t n = buffer ? readlink(link, buffer, room) : -1;
        if (!buffer)
            *err = ERROR_NOT_ENOUGH_MEMORY;
        else if (n < 0)
            *err = qel_win32_error_of_errno(errno);
        else if ((size_t)n < room) {
            buffer[n] = 0;
            bytes = buffer;
            buffer = NULL;
        } else if (room > 65536)
            *err = ERROR_FILENAME_EXCED_RANGE;
        free(buffer);
    }
    if (*err == 0 && (bytes[0] != '/' || fstat(fd, &st) != 0 || st.st_nlink == 0 || lstat(bytes, &named) != 0 ||
                      named.st_dev != st.st_dev || named.st_ino != st.st_ino))
        *err = ERROR_FILE_NOT_FOUND;
    if (*err != 0) {
        free(bytes);
        bytes = NULL;
    }
    return bytes;
}

// The new name of a rename through a handle: FileNameLength bytes, the system's "\??\" prefix
// taken off where it stands.
static char *rename_target(const FILE_RENAME_INFO *info, DWORD size, DWORD *err)
{
    const DWORD head = (DWORD)offsetof(FILE_RENAME_INFO, FileName);
    if (size < head || info->FileNameLength == 0 || (info->FileNameLength & 1) ||
        info->FileNameLength > size - head || info->RootDirectory) {
        *err = ERROR_INVALID_PARAMETER;
        return NULL;
    }
    const size_t chars = info->FileNameLength / sizeof(WCHAR);
    WCHAR *name = (WCHAR *)malloc((chars + 1) * sizeof(WCHAR));
    char *bytes = NULL;
    if (!name) {
        *err = ERROR_NOT_ENOUGH_MEMORY;
        return NULL;
    }
    memcpy(name, info->FileName, chars * sizeof(WCHAR));
    name[chars] = 0;
    const int prefixed = chars > 4 && name[0] == L'\\' && name[1] == L'?' && name[2] == L'?' && name[3] == L'\\';
    bytes = qel_win32_path_bytes(prefixed ? name + 4 : name);
    if (!bytes)
        *err = GetLastError();
    free(name);
    return bytes;
}

// The rename through the handle `fd`: one rename of the file's present name, never a step in two.
// Without POSIX semantics the platform replaces no file that anyone holds open; with them, one
// whose openers all let it be deleted.
static DWORD rename_by_handle(int fd, const FILE_RENAME_INFO *info, DWORD size, int extended)
{
    DWORD err = 0;
    struct stat toSt;
    const DWORD flags = extended ? info->Flags : (info->ReplaceIfExists ? FILE_RENAME_FLAG_REPLACE_IF_EXISTS : 0);
    if (flags & ~(FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS))
        return ERROR_INVALID_PARAMETER;
    char *to = rename_target(info, size, &err);
    char *from = to ? name_of_descriptor(fd, &err) : NULL;
    if (err == 0)
        err = qel_win32_may_delete(from);
    if (err == 0 && lstat(to, &toSt) == 0) {
        if (!(flags & FILE_RENAME_FLAG_REPLACE_IF_EXISTS))
            err = ERROR_ALREADY_EXISTS;
        else if (S_ISDIR(toSt.st_mode) || qel_win32_read_only(&toSt))
            err = ERROR_ACCESS_DENIED;
        else if (S_ISREG(toSt.st_mode) && !(flags & FILE_RENAME_FLAG_POSIX_SEMANTICS) && qel_win32_in_use(to))
            err = ERROR_ACCESS_DENIED;
        else if (S_ISREG(toSt.st_mode))
            err = qel_win32_may_delete(to);
    }
    if (err == 0 && rename(from, to) != 0)
        err = errno == EXDEV ? (DWORD)ERROR_NOT_SAME_DEVICE : qel_win32_path_error(errno, to);
    if (err == 0)
        sync_folder_of(to);
    free(to);
    free(from);
    return err;
}

// The attributes the host can keep (read-only, as the write bits) and the last access and write;
// a creation time cannot be set here and is taken and ignored, as a change time is.
static DWORD set_basic(int fd, const FILE_BASIC_INFO *info)
{
    struct stat st;
    struct timespec times[2];
    const long long kTicksPerSecond = 10000000LL;
    const long long kEpochTicks = 116444736000000000LL;  // 1601 to 1970 in 100-ns intervals
    if (fstat(fd, &st) != 0)
        return qel_win32_error_of_errno(errno);
    if (info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return ERROR_INVALID_PARAMETER;
    if (info->FileAttributes != 0 && S_ISREG(st.st_mode)) {
        const mode_t mode = (info->FileAttributes & FILE_ATTRIBUTE_READONLY) ? (st.st_mode & 07555)
                                                                              : (st.st_mode & 07777) | S_IWUSR;
        if (mode != (st.st_mode & 07777) && fchmod(fd, mode) != 0)
            return qel_win32_error_of_errno(errno);
    }
    const LONGLONG given[2] = {info->LastAccessTime.QuadPart, info->LastWriteTime.QuadPart};
    for (int i = 0; i < 2; ++i) {
        times[i].tv_sec = 0;
        times[i].tv_nsec = UTIME_OMIT;
        if (given[i] > kEpochTicks) {
            times[i].tv_sec = (time_t)((given[i] - kEpochTicks) / kTicksPerSecond);
            times[i].tv_nsec = (long)((given[i] - kEpochTicks) % kTicksPerSecond) * 100;
        }
    }
    if ((times[0].tv_nsec != UTIME_OMIT || times[1].tv_nsec != UTIME_OMIT) && futimens(fd, times) != 0)
        return qel_win32_error_of_errno(errno);
    return 0;
}

BOOL WINAPI SetFileInformationByHandle(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS FileInformationClass,
                                       LPVOID lpFileInformation, DWORD dwBufferSize)
{
    QelWin32Object *file = qel_win32_object(hFile, QEL_WIN32_FILE);
    DWORD err = 0;
    if (!file)
        return FALSE;
    if (!lpFileInformation)
        err = ERROR_INVALID_PARAMETER;
    else if (FileInformationClass == FileBasicInfo)
        err = dwBufferSize < sizeof(FILE_BASIC_INFO) ? (DWORD)ERROR_INVALID_PARAMETER
                                                     : set_basic(file->fd, (const FILE_BASIC_INFO *)lpFileInformation);
    else if (FileInformationClass == FileRenameInfo || FileInformationClass == FileRenameInfoEx)
        err = rename_by_handle(file->fd, (const FILE_RENAME_INFO *)lpFileInformation, dwBufferSize,
                               FileInformationClass == FileRenameInfoEx);
    else
        err = ERROR_INVALID_PARAMETER;
    if (err)
        SetLastError(err);
    return err == 0;
}

BOOL WINAPI GetFileInformationByHandleEx(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS FileInformationClass,
                                         LPVOID lpFileInformation, DWORD dwBufferSize)
{
    QelWin32Object *file = qel_win32_object(hFile, QEL_WIN32_FILE);
    struct stat st;
    if (!file)
        return FALSE;
    if (FileInformationClass != FileBasicInfo || !lpFileInformation || dwBufferSize < sizeof(FILE_BASIC_INFO)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (fstat(file->fd, &st) != 0) {
        qel_win32_fail_errno();
        return FALSE;
    }
    FILE_BASIC_INFO *info = (FILE_BASIC_INFO *)lpFileInformation;
    const FILETIME written = qel_win32_file_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    const FILETIME accessed = qel_win32_file_time(st.st_atim.tv_sec, st.st_atim.tv_nsec);
    const FILETIME changed = qel_win32_file_time(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    memset(info, 0, sizeof *info);
    info->CreationTime.QuadPart = (LONGLONG)(((ULONGLONG)written.dwHighDateTime << 32) | written.dwLowDateTime);
    info->LastWriteTime.QuadPart = info->CreationTime.QuadPart;
    info->LastAccessTime.QuadPart = (LONGLONG)(((ULONGLONG)accessed.dwHighDateTime << 32) | accessed.dwLowDateTime);
    info->ChangeTime.QuadPart = (LONGLONG)(((ULONGLONG)changed.dwHighDateTime << 32) | changed.dwLowDateTime);
    info->FileAttributes = qel_win32_attributes(&st, &st);
    return TRUE;
}
