/* The library that the stamping tool shares with the game: turning an icon file into icon
 * resources, proving that a stamped copy is still the same program, clearing a copy's COFF symbol
 * pointer, composing and recognising refusal lines, and the game's side around the tool (stamp
 * text, stamp read-back, command-line quoting).
 *
 * Plain functions on caller-owned bytes: nothing here allocates, keeps state or calls the platform.
 * Functions that can fail return 0 on success and -1 on failure; reason texts handed out through a
 * `why` argument are fixed texts with static lifetime. This header compiles as C and as C++. */
#ifndef QEL_ICON_STAMP_H
#define QEL_ICON_STAMP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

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

/* Checks that the stamped copy `b` is the same program as the program file `a`. Returns 0, or -1
 * with `*why` (when `why` is not null) set to the reason of the first check that failed. */
int qel_icon_stamp_pe_check(const void *a, size_t an, const void *b, size_t bn, const char **why);

/* Sets the COFF PointerToSymbolTable and NumberOfSymbols to 0 in the first `n` bytes of a PE file.
 * Returns 0, or -1 (nothing changed) when `head` does not hold the MZ header, PE signature and COFF
 * file header. */
int qel_icon_stamp_clear_symbols(void *head, size_t n);

/* Composes the refusal head "refused stamp \"<stamp>\":" into `out`. Returns 0 when the whole head
 * fits, else -1 with `out` emptied (nothing written when `out` is null or `size` is 0). */
int qel_icon_stamp_refusal(char *out, size_t size, const char *stamp);

/* 1 when the log line `line` refuses `stamp`, 0 otherwise. */
int qel_icon_stamp_refused(const char *line, const char *stamp);

/* Composes the stamp text "<label> <disc>" ("dev" when `label` is null or empty). Returns 0, or -1
 * with `out` emptied. */
int qel_icon_stamp_text(char *out, size_t size, const char *label, const char *disc);

/* Reads the stamp text back from the `n` bytes of the program's stamp resource: the bytes before
 * the first zero, line feed or carriage return. Returns 0, or -1 with `out` emptied. */
int qel_icon_stamp_read(char *out, size_t size, const void *data, size_t n);

/* Appends `arg`, quoted for the platform's command-line splitting, to the command line of `*used`
 * bytes in `out`. Returns 0 and updates `*used`, or -1 with the command line cut back to its old
 * length and `*used` unchanged. */
int qel_icon_stamp_quote(char *out, size_t size, size_t *used, const char *arg);

#ifdef __cplusplus
}
#endif

#endif
