/* The library's calls for the tool alone, in the static library and never installed: turning an
 * icon file into icon resources, planning what a stamp does to a program's icons, proving that a
 * stamped copy is still the same program, clearing a copy's COFF symbol pointer, composing refusal
 * lines; and the environment variable through which the game's launch names its process to the
 * tool. Conventions as in qel_icon_stamp.h. */
#ifndef QEL_ICON_STAMP_TOOL_H
#define QEL_ICON_STAMP_TOOL_H

#include "qel_icon_stamp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The environment variable through which qel_icon_stamp_launch names the game's process to the
 * tool: the handle's value in decimal, valid in the tool's own handle table. */
#define QEL_ICON_STAMP_GAME_PROCESS "QEL_ICON_STAMP_GAME_PROCESS"

/* ==== for the tool ============================================================================ */

/* One image of an icon file, as it is written as one RT_ICON resource. */
typedef struct QelIconStampImage {
    const unsigned char *data; /* first byte of the image, inside the caller's icon-file buffer */
    uint32_t size;             /* length in bytes, never 0 */
    uint16_t id;               /* RT_ICON id: position in the icon directory, from 1 */
    uint16_t width;            /* 0 in the file means 256 */
    uint16_t height;           /* 0 in the file means 256 */
    uint16_t bitCount;
    int png;                   /* 1 when the image is a PNG stream */
} QelIconStampImage;

/* Everything written as icon resources: the images and the RT_GROUP_ICON directory (id 1). */
typedef struct QelIconStampResources {
    int count;                      /* 1 to 32 after success, 0 after a refusal */
    QelIconStampImage image[32];
    unsigned char group[454];       /* 6 + 14 * 32 bytes at the most */
    size_t groupSize;               /* 6 + 14 * count after success, 0 after a refusal */
} QelIconStampResources;

/* Turns the `n` bytes of an ICO file into `*out`. The images point into `ico`, which must outlive
 * `*out`. Returns 0, or -1 with `*why` (when `why` is not null) set to the reason. */
int qel_icon_stamp_build(const void *ico, size_t n, QelIconStampResources *out, const char **why);

/* ---- which icon resources a stamp writes, moves and deletes ----------------------------------
 *
 * The program's application icon is its first RT_GROUP_ICON in the loader's order. The stamp
 * replaces group 1, the application icon, and every group that refers to exactly the same images
 * as one of these two (an earlier stamp wrote it): the new group is written, language neutral, as
 * group 1 and under the name of every other replaced group, and their other languages are deleted.
 * The new images are RT_ICON 1..n, language neutral, and no other language of those ids stays. An
 * image in 1..n that a kept group refers to moves, with its language, to a free id above every id
 * in use, and the kept group's entries follow it. Images that only replaced groups referred to are
 * deleted; images no group refers to are kept unless their id is in 1..n. */

/* One language of one RT_GROUP_ICON resource of the program. */
typedef struct QelIconStampGroup {
    const wchar_t *name;    /* the string name, zero-terminated, or null for an integer id */
    uint16_t id;            /* the integer id when `name` is null */
    uint16_t language;
    const uint16_t *image;  /* the RT_ICON ids its entries refer to, in entry order */
    size_t imageCount;
} QelIconStampGroup;

/* One RT_ICON resource of the program: its id and language. */
typedef struct QelIconStampIcon {
    uint16_t id;
    uint16_t language;
} QelIconStampIcon;

/* An image that moves out of the way of the new ones: RT_ICON `from` in `language` is written as
 * RT_ICON `to` in the same language, and its old place is left to the new image or deleted. Every
 * language of one old id moves to the same new id. */
typedef struct QelIconStampMove {
    uint16_t from;
    uint16_t to;
    uint16_t language;
} QelIconStampMove;

/* A C++ game may compile with -Wold-style-cast: the header spells its casts in the game's language. */
#ifdef __cplusplus
#define QEL_ICON_STAMP_NO_GROUP (static_cast<size_t>(-1))
#else
#define QEL_ICON_STAMP_NO_GROUP ((size_t)-1)
#endif

/* What a stamp of n images does to the program's icon resources. The caller points each array at
 * room for as many entries as the input it refers to (`replaced`, `write`, `groupDelete`, `follow`:
 * the number of groups; `move`, `iconDelete`: the number of icons); the plan fills them and their counts.
 * Group entries are indices into the caller's group list. */
typedef struct QelIconStampPlan {
    unsigned char *replaced;      /* per group: 1 when the stamp takes its name over, else 0 */
    size_t *write;                /* one group of each replaced name other than id 1: the new
                                     group is also written under that name, language neutral
                                     (it is always written as group 1) */
    size_t writeCount;
    size_t *groupDelete;          /* every non-neutral language of the replaced groups */
    size_t groupDeleteCount;
    size_t *follow;               /* kept groups whose entries refer to a moved image: written
                                     back under their own name and language, entries following
                                     `move` (qel_icon_stamp_group_follow) */
    size_t followCount;
    QelIconStampMove *move;       /* by old id ascending; the new ids count up from above every id
                                     in use */
    size_t moveCount;
    QelIconStampIcon *iconDelete; /* in the order of the icon list */
    size_t iconDeleteCount;
    size_t application;           /* the application icon, or QEL_ICON_STAMP_NO_GROUP */
} QelIconStampPlan;

/* Plans a stamp of `imageCount` (1 to 32) images. `group` lists the program's RT_GROUP_ICON
 * resources, one entry per name and language, in the order of the program's resource directory
 * (named groups first; the first named one is the application icon, else the lowest id); `icon`
 * lists its RT_ICON resources. Returns 0 with `*plan` filled, or -1 with `*why` (when `why` is not
 * null) set to the reason and the counts 0. */
int qel_icon_stamp_plan(const QelIconStampGroup *group, size_t groupCount, const QelIconStampIcon *icon,
                        size_t iconCount, int imageCount, QelIconStampPlan *plan, const char **why);

/* The RT_ICON ids the entries of the `n` bytes of an RT_GROUP_ICON directory refer to, in entry
 * order, into `ids` (room for `room`). Returns 0 with `*count` set, or -1 when the bytes are not a
 * whole directory or `ids` is too small (`*count` then holds the entry count, or 0). */
int qel_icon_stamp_group_ids(const void *group, size_t n, uint16_t *ids, size_t room, size_t *count);

/* Rewrites, in the `n` bytes of an RT_GROUP_ICON directory, each entry's id that one of the
 * `moveCount` moves took from its place to that move's new id. Returns 0, or -1 (nothing changed)
 * when the bytes are not a whole directory. */
int qel_icon_stamp_group_follow(void *group, size_t n, const QelIconStampMove *move, size_t moveCount);

/* Checks that the stamped copy `b` is the same program as the program file `a`. Returns 0, or -1
 * with `*why` (when `why` is not null) set to the reason of the first check that failed. */
int qel_icon_stamp_pe_check(const void *a, size_t an, const void *b, size_t bn, const char **why);

/* A file that the check reads in pieces rather than holds whole: `read` copies the `n` bytes at
 * offset `at` of `file` to `to` and returns 0, or -1 when it cannot give all of them (the reader
 * keeps the cause). The check asks only for bytes inside `size`. */
typedef struct QelIconStampReader {
    int (*read)(void *file, uint64_t at, void *to, size_t n);
    void *file;
    uint64_t size; /* the file's length */
} QelIconStampReader;

/* The bytes that the headers of both files take when qel_icon_stamp_pe_check_read reads them, in
 * `*room`. Returns 0, or -1 when a read failed. */
int qel_icon_stamp_pe_check_room(const QelIconStampReader *a, const QelIconStampReader *b, size_t *room);

/* qel_icon_stamp_pe_check on two files read through readers, with the same results and reasons,
 * in `work`: `workSize` bytes, at least the headers' room and more for the two blocks the bytes
 * are compared in (the larger, the fewer reads). Memory stays the same whatever the files' length.
 * A read that fails ends the check with -1 and the reason "the program could not be read" or
 * "the stamped copy could not be read"; too little work room, with "the room given for the check
 * is too small". */
int qel_icon_stamp_pe_check_read(const QelIconStampReader *a, const QelIconStampReader *b, void *work,
                                 size_t workSize, const char **why);

/* Sets the COFF PointerToSymbolTable and NumberOfSymbols to 0 in the first `n` bytes of a PE file.
 * Returns 0, or -1 (nothing changed) when `head` does not hold the MZ header, PE signature and COFF
 * file header. */
int qel_icon_stamp_clear_symbols(void *head, size_t n);

/* 1 when the first `n` bytes of a PE file hold its headers and they give it a certificate table
 * (data directory 4 has a size): the program is signed. 0 otherwise, also when `head` does not hold
 * the headers as far as that directory. */
int qel_icon_stamp_signed(const void *head, size_t n);

/* What the tool does to a stamped copy: in `head`, the first `n` bytes of a PE file of `fileSize`
 * bytes, clears the COFF PointerToSymbolTable and NumberOfSymbols as qel_icon_stamp_clear_symbols
 * does, unless the pointer leads to whole symbol records after the sections' raw data inside the
 * file (what the same-program check accepts), which are kept with the string table behind them.
 * When it clears them, a CheckSum that was valid is adjusted to stay valid. Returns 0 (cleared or
 * kept), or -1 (nothing changed) when `head` does not hold the MZ header, PE signature and COFF
 * file header. */
int qel_icon_stamp_clear_stale_symbols(void *head, size_t n, uint64_t fileSize);

/* Composes the refusal head "refused stamp \"<stamp>\":" into `out`. Returns 0 when the whole head
 * fits, else -1 with `out` emptied (nothing written when `out` is null or `size` is 0). */
int qel_icon_stamp_refusal(char *out, size_t size, const char *stamp);

#ifdef __cplusplus
}
#endif

#endif
