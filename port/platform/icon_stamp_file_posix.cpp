// The game's files on hosts other than Windows.
#include "icon_stamp_file.h"

#ifndef _WIN32

#include "icon_stamp_side_files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif

// Files on these give a size that says nothing of what a read returns, and some block in the read.
static int on_pseudo_file_system(int fd)
{
#ifdef __linux__
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return 1;
    const unsigned long type = static_cast<unsigned long>(fs.f_type);
    return type == 0x9FA0ul /* proc */ || type == 0x62656572ul /* sysfs */;
#else
    (void)fd;
    return 0;
#endif
}

// Only a disk file is taken, and its open never waits: a FIFO without a writer would block the
// open, and a FIFO, a device, a socket or a proc or sysfs file would block a read or never end.
QelIconStampOpened qel_icon_stamp_file_open(const char *path, QelIconStampFile *f)
{
    f->handle = NULL;
    f->size = 0;
    f->fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (f->fd < 0) return errno == ENOENT || errno == ENOTDIR ? kQelFileMissing : kQelFileOpenFailed;
    struct stat st;
    if (fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 || on_pseudo_file_system(f->fd)) {
        close(f->fd);
        f->fd = -1;
        return kQelFileOpenFailed;
    }
    f->size = uint64_t(st.st_size);
    return kQelFileOpened;
}

void qel_icon_stamp_file_close(QelIconStampFile *f)
{
    if (f->fd >= 0) close(f->fd);
    f->fd = -1;
}

int qel_icon_stamp_file_read_at(void *file, uint64_t at, void *to, size_t n)
{
    const QelIconStampFile *f = static_cast<const QelIconStampFile *>(file);
    unsigned char *p = static_cast<unsigned char *>(to);
    while (n > 0) {
        const ssize_t got = pread(f->fd, p, n, off_t(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return -1;
        p += got;
        at += uint64_t(got);
        n -= size_t(got);
    }
    return 0;
}

// The folder is read name by name: a run's side files are the only names in it that begin with the
// program's and go on as the tool's do. A backslash is part of a name here, as in the tool.
int qel_icon_stamp_side_files_left(const char *path, QelSideFilesWhere where)
{
    struct stat st;
    if (!path || path[0] == 0) return 0;
    if (where == kQelSideFilesProgramGone && (lstat(path, &st) == 0 || errno != ENOENT)) return 0;
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    const size_t nameLength = strlen(name);
    if (nameLength == 0) return 0;
    int found = 0;
    char *folder = NULL;
    DIR *listing = NULL;
    if (!slash) {
        listing = opendir(".");
    } else if ((folder = static_cast<char *>(malloc(size_t(slash - path) + 2))) != NULL) {
        // "/game.exe" lies in the root folder.
        const size_t folderLength = slash == path ? 1 : size_t(slash - path);
        memcpy(folder, path, folderLength);
        folder[folderLength] = 0;
        listing = opendir(folder);
    }
    if (listing) {
        const struct dirent *entry;
        while (!found && (entry = readdir(listing)) != NULL)
            found = entry->d_type != DT_DIR && strncmp(entry->d_name, name, nameLength) == 0 &&
                    qel_icon_stamp_side_file_rest(entry->d_name + nameLength);
        closedir(listing);
    }
    free(folder);
    return found;
}

#endif
