// The game's files by UTF-8 path, read-only, on either host: what finding a stamp and reading the
// log open. Only a disk file is taken, and opening it never waits. Not installed; C++98.
#ifndef QEL_ICON_STAMP_FILE_H
#define QEL_ICON_STAMP_FILE_H

#include <stddef.h>
#include <stdint.h>

struct QelIconStampFile {
    void *handle;   // Windows: the file's HANDLE
    int fd;         // elsewhere: the file descriptor
    uint64_t size;  // the length when it was opened; reads stay inside it
};

enum QelIconStampOpened { kQelFileOpened, kQelFileMissing, kQelFileOpenFailed, kQelFileBusy };

// Opens `path` for reading, sharing it with any writer, renamer or deleter: kQelFileMissing when
// neither it nor its folder exists, kQelFileBusy (Windows) when another process holds it open and
// shares no reading with others, which passes, kQelFileOpenFailed for anything else that is not a
// disk file this account may read.
QelIconStampOpened qel_icon_stamp_file_open(const char *path, QelIconStampFile *f);

void qel_icon_stamp_file_close(QelIconStampFile *f);

// All `n` bytes at `at` of the file behind `file` (a QelIconStampFile) into `to`: 0, or -1 when a
// read fails or ends early. A QelIconStampReader's read.
int qel_icon_stamp_file_read_at(void *file, uint64_t at, void *to, size_t n);

// Whether the program at `path` must be gone for the side files to count.
enum QelSideFilesWhere {
    kQelSideFilesBeside = 0,       // wherever the program is: a run ended early left them
    kQelSideFilesProgramGone = 1,  // nothing is at `path` (no file, no link; its folder exists)
};

// 1 when a file that the tool makes beside the program of that name (icon_stamp_side_files.h)
// stands in the folder of `path`, and, for kQelSideFilesProgramGone, nothing is at `path`: a run was
// ended inside its swap, and the program is one of those files. 0 otherwise, also when that cannot
// be told. Only names are read.
int qel_icon_stamp_side_files_left(const char *path, QelSideFilesWhere where);

#endif
