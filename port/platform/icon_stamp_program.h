// The parsing behind qel_icon_stamp_read_file and qel_icon_stamp_should_run, on a program read
// through a reader, for the library's own calls, its tests and its fuzz target. Not installed: a
// game uses the calls of qel_icon_stamp.h.
#ifndef QEL_ICON_STAMP_PROGRAM_H
#define QEL_ICON_STAMP_PROGRAM_H

#include "icon_stamp_tool.h"

// The stamp's resource: RT_RCDATA under this name, as the tool writes it and every reader of ours
// looks it up, in the narrow form the library's own walk compares and the wide form of the system's
// calls.
static const char kQelStampResourceName[] = "QEL_ICON_STAMP";
static const wchar_t kQelStampResourceNameWide[] = L"QEL_ICON_STAMP";

// What a look at a program file found.
enum QelIconStampFound {
    kQelStampRead,        // the stamp, whole, in `out`
    kQelStampTooLong,     // a stamp that does not fit `out`
    kQelStampNone,        // a PE program without a stamp: no loader finds one
    kQelStampAmbiguous,   // a PE program whose stamp not every loader would find, or not with the
                          // same bytes: a name in other letter case, a table out of order, two
                          // entries for it, several languages but no neutral one, data outside the
                          // resource section's mapped raw data or over its tables; no stamp claimed
    kQelStampNotPe,       // not a PE program
    kQelStampUnreadable,  // a read failed: the reader keeps the cause
};

// What should_run and the tool's --read say of a program file that they cannot read or that is no
// program.
static const char kQelProgramUnreadable[] = "the program file cannot be read";
static const char kQelProgramNotPe[] = "the program file is not a PE program";

struct QelIconStampLook {
    QelIconStampFound found;
    int isSigned;        // the program has a certificate table (data directory 4 has a size)
    uint64_t stampSize;  // the stamp resource's length, when there is one
};

// Reads the headers, the section table and the resource directory of the program behind `file`
// (a block at a time, never the whole file) and the stamp resource, RT_RCDATA "QEL_ICON_STAMP" in
// the neutral language (or its only language), into `out`, as qel_icon_stamp_read reads it.
// Returns 0 with the stamp in `out`, or -1 with `out` emptied (nothing written when `out` is null
// or `size` is 0); `*look` says what was found either way.
int qel_icon_stamp_look(const QelIconStampReader *file, char *out, size_t size, QelIconStampLook *look);

// qel_icon_stamp_look on the file at `path`, opened as the game's calls open files; a file that
// cannot be opened (or a null path) is unreadable.
int qel_icon_stamp_look_at_file(const char *path, char *out, size_t size, QelIconStampLook *look);

#endif  // QEL_ICON_STAMP_PROGRAM_H
