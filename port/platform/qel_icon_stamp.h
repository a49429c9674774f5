/* The game's calls of qel_icon_stamp's library: compose the stamp text, ask whether starting the
 * tool can do anything (the program already carries the stamp, the log shows it refused, the
 * program is signed, this account cannot write its place, the last runs kept failing), read a
 * program's stamp back, find a refusal in the log, and on Windows start the tool so that it
 * outlives the game. Texts and paths are UTF-8 on every platform.
 *
 * Functions that can fail return 0 on success and -1 on failure; reason texts handed out through a
 * `why` argument are fixed texts with static lifetime, and each call says when it sets `*why`
 * (qel_icon_stamp_should_run only on 0; qel_icon_stamp_at_exit always, null on 1). Only the calls that take a path touch files
 * (and on Windows the process); everything else works on caller-owned bytes, and nothing keeps
 * state. This header compiles as C and as C++.
 *
 * The game's calls are a plain C interface: they take char, void, size_t and unsigned long pointers
 * and size_t values, and return an int (the version, a static text); the caller owns every buffer.
 * On Windows they are also exported by name from qel_icon_stamp.dll, for games built with any
 * compiler and for other languages, and on Linux from libqel_icon_stamp.so (the Windows-only calls
 * aside). Nothing needs defining to call them, from the static library or through the DLL's import
 * library; a game that defines QEL_ICON_STAMP_DLL calls them through dllimport, one jump fewer, and
 * must then link the import library. Every call
 * is cdecl on Windows whatever the game's default convention (MSVC's /Gz, for one), with names
 * undecorated on x64 (x86 C names carry the platform's leading underscore, which import libraries
 * and loaders take as the plain name); elsewhere it is the C convention of the platform. */
#ifndef QEL_ICON_STAMP_H
#define QEL_ICON_STAMP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define QEL_ICON_STAMP_CALL __cdecl
#else
#define QEL_ICON_STAMP_CALL
#endif
#if defined(_WIN32) && defined(QEL_ICON_STAMP_DLL)
#define QEL_ICON_STAMP_API __declspec(dllimport)
#else
#define QEL_ICON_STAMP_API
#endif

/* ==== for the game ============================================================================ */

/* The library's version, as the header knows it; the two calls give the version of the library
 * the game runs with (a DLL may be newer than the header the game was built with). */
#define QEL_ICON_STAMP_VERSION_MAJOR 1
#define QEL_ICON_STAMP_VERSION_MINOR 4
#define QEL_ICON_STAMP_VERSION_PATCH 0
#define QEL_ICON_STAMP_VERSION_NUMBER 10400 /* major * 10000 + minor * 100 + patch */

/* "major.minor.patch", a static text. */
QEL_ICON_STAMP_API const char *QEL_ICON_STAMP_CALL qel_icon_stamp_version(void);

/* major * 10000 + minor * 100 + patch, as QEL_ICON_STAMP_VERSION_NUMBER. */
QEL_ICON_STAMP_API int QEL_ICON_STAMP_CALL qel_icon_stamp_version_number(void);

/* Room to reserve, in bytes, terminating zero included. */
#define QEL_ICON_STAMP_TEXT_SIZE 256          /* a stamp text: the tool takes 1 to 255 bytes */
#define QEL_ICON_STAMP_READ_SIZE 256          /* a stamp read back: any stamp the tool writes */
#define QEL_ICON_STAMP_REFUSAL_SIZE 300       /* a refusal head for any stamp the tool takes */
#define QEL_ICON_STAMP_COMMAND_LINE_SIZE 98304 /* the tool's command line: 32767 UTF-16 units at
                                                  3 UTF-8 bytes each, the platform's limit */
#define QEL_ICON_STAMP_PATH_SIZE 98304        /* a path in UTF-8: 32767 UTF-16 units at 3 bytes */
#define QEL_ICON_STAMP_REASON_SIZE 128        /* any reason qel_icon_stamp_should_run_reason gives */

/* The same sizes as enum constants, for bindings made from this header that do not see macros. */
enum QelIconStampSize {
    QelIconStampTextSize = QEL_ICON_STAMP_TEXT_SIZE,
    QelIconStampReadSize = QEL_ICON_STAMP_READ_SIZE,
    QelIconStampRefusalSize = QEL_ICON_STAMP_REFUSAL_SIZE,
    QelIconStampCommandLineSize = QEL_ICON_STAMP_COMMAND_LINE_SIZE,
    QelIconStampPathSize = QEL_ICON_STAMP_PATH_SIZE,
    QelIconStampReasonSize = QEL_ICON_STAMP_REASON_SIZE
};

/* Composes the stamp text "<label> <disc>" ("dev" when `label` is null or empty). Returns 0, or -1
 * with `out` emptied, also when the text is not UTF-8 (the tool takes no such stamp). */
QEL_ICON_STAMP_API int QEL_ICON_STAMP_CALL qel_icon_stamp_text(char *out, size_t size, const char *label,
                                                               const char *disc);

/* 1 when starting the tool for `stamp` on the program file `exePath` can do something. 0 with `*why`
 * (when `why` is not null) set to the reason when it cannot or need not: the stamp text is not one
 * the tool takes (empty, too long, a line break, not UTF-8), the program file cannot be read or is
 * not a PE program, it already carries exactly this stamp, it is signed (the tool never stamps a
 * signed program), the log `logPath` (may be null) holds a refusal of this stamp, this account
 * certainly cannot write or rename the program file or create a file in its folder (judged as the
 * system would, nothing is written), or the last three of the log's lines that end a run on this
 * program are "not stamped:" lines less than a day old and the program has not been written since
 * the last of them. Where nothing is at `exePath` but a side file of the tool's stands beside it (a
 * run was ended inside its swap), the reason points to docs/game.md, which says how to put the
 * program back. A log that cannot be read counts as neither a refusal nor a failure. It reads the
 * program's headers and resource directory, not the whole file, and the log once, from its start
 * as far as it reached when opened. On 0 `*why` is one of the fixed reason texts, never null; on 1
 * it is left as it was (a binding sets it before the call). */
QEL_ICON_STAMP_API int QEL_ICON_STAMP_CALL qel_icon_stamp_should_run(const char *exePath, const char *stamp,
                                                                     const char *logPath, const char **why);

/* qel_icon_stamp_should_run with the reason composed into `out` (emptied when the answer is 1; cut
 * to `size` and terminated; nothing written when `out` is null or `size` is 0). The texts are the
 * same as `why` gets, except that for runs that keep failing it names the time of the next try in
 * the log's own form: "the last runs could not stamp the program; the next try is after
 * 2026-12-15 09:30:00". */
QEL_ICON_STAMP_API int QEL_ICON_STAMP_CALL qel_icon_stamp_should_run_reason(char *out, size_t size,
                                                                            const char *exePath,
                                                                            const char *stamp,
                                                                            const char *logPath);

/* The stamp the program file `exePath` carries (RT_RCDATA "QEL_ICON_STAMP", language neutral),
 * read by the library itself on every platform, without loading the program. Returns 0 with the
 * text in `out`, or -1 with `out` emptied when the file cannot be read or is not a disk file, is
 * not a PE file, carries no stamp or the stamp does not fit `size` (QEL_ICON_STAMP_READ_SIZE holds
 * any stamp). A stamp is claimed only where any loader finds that same stamp: the name in upper
 * case as the tool writes it, every table on the way in order with one entry for it, the neutral
 * language or the only one, the data inside the resource section's raw data and virtual size and
 * apart from its tables; anything else gives -1. */
QEL_ICON_STAMP_API int QEL_ICON_STAMP_CALL qel_icon_stamp_read_file(char *out, size_t size, const char *exePath);

/* 1 when the log file `logPath` holds a line that refuses `stamp` (qel_icon_stamp_refused on each
 * line), 0 when it holds none or does not exist, -1 when it exists but cannot be read or is not a
 * disk file (a pipe, a device). It reads the file in blocks, as far as it reached when opened, so
 * a long log costs no more memory than a short one; on Windows it shares the file with a tool
 * appending to it at that moment. */
QEL_ICON_STAMP_API int QEL_ICON_STAMP_CALL qel_icon_stamp_refused_in_log(const char *logPath, const char *stamp);

/* 1 when the log line `line` refuses `stamp`: the line's first "qel_icon_stamp: " is followed by
 * the refusal head of `stamp`, one blank and one of the tool's refusal texts. 0 otherwise. */
QEL_ICON_STAMP_API int QEL_ICON_STAMP_CALL qel_icon_stamp_refused(const char *line, const char *stamp);

/* Reads the stamp text back from the `n` bytes of the program's stamp resource: the bytes before
 * the first zero, line feed or carriage return. Returns 0, or -1 with `out` emptied. */
QEL_ICON_STAMP_API int QEL_ICON_STAMP_CALL qel_icon_stamp_read(char *out, size_t size, const void *data, size_t n);

/* Appends `arg`, quoted for the platform's command-line splitting, to the command line of `*used`
 * bytes in `out`. Returns 0 and updates `*used`, or -1 with the command line cut back to its old
 * length and `*used` unchanged. */
QEL_ICON_STAMP_API int QEL_ICON_STAMP_CALL qel_icon_stamp_quote(char *out, size_t size, size_t *used, const char *arg);

#ifdef _WIN32
/* The running program's own stamp, through its module, as the loader finds it; a size that
 * reaches past the module's image gives -1. Results as qel_icon_stamp_read_file. */
QEL_ICON_STAMP_API int QEL_ICON_STAMP_CALL qel_icon_stamp_read_own(char *out, size_t size);

/* The tool's usual path: the running program's folder and qel_icon_stamp.exe, in UTF-8. Returns 0,
 * or -1 with `out` emptied (QEL_ICON_STAMP_PATH_SIZE holds any path). */
QEL_ICON_STAMP_API int QEL_ICON_STAMP_CALL qel_icon_stamp_tool_path(char *out, size_t size);

/* Starts the tool `toolPath` on EXE ICO STAMP LOG and does not wait for it: only a program image
 * (anything else, a batch file whatever its name, gives -1 with error 193), no window, no handle
 * but the game's process, below-normal priority, and out of the game's job object where the job
 * lets it break away, so that a launcher that ends the job with the game does not end the tool.
 * The tool gets a handle of the game's process that can only wait for it and ask which process it
 * is, named in its environment (QEL_ICON_STAMP_GAME_PROCESS), and waits for the game to end
 * before it takes its turn (up to two minutes); no other handle of the game, not even its standard
 * streams, reaches it. Returns 0 when
 * the tool started outside the game's job (or the game is in none), 1 when it had to start inside
 * it (it ends when the job does), -1 when it did not start. `*error` (when `error` is not null) is
 * 0 on 0 and 1, and on -1 the system's error code, never 0. */
QEL_ICON_STAMP_API int QEL_ICON_STAMP_CALL qel_icon_stamp_launch(const char *toolPath, const char *exePath,
                                                                 const char *icoPath, const char *stamp,
                                                                 const char *logPath, unsigned long *error);
#endif

/* The running program's own path, in UTF-8: on Windows its module's file name, as the system gives
 * it in UTF-16; on Linux the file /proc/self/exe names. Returns 0, or -1 with `out` emptied
 * (nothing written when `out` is null or `size` is 0; QEL_ICON_STAMP_PATH_SIZE holds any path).
 * Any size larger than the path gives the whole path, past 4 GiB too, and only the path and its
 * zero are written; a path cut to fit is never given. */
QEL_ICON_STAMP_API int QEL_ICON_STAMP_CALL qel_icon_stamp_own_path(char *out, size_t size);

/* The game's one call at exit: stamps the running program with the icon file `ico` and the stamp
 * text `stamp`, the tool's lines going to the log `log`. Relative `ico` and `log` paths are taken
 * from the program's folder, not the working folder (a shortcut or a launcher may start the game
 * elsewhere). It finds the program's own path (qel_icon_stamp_own_path) and the tool beside it
 * (qel_icon_stamp_tool_path), asks qel_icon_stamp_should_run, and when that answers 1 starts the
 * tool with qel_icon_stamp_launch. Before that it asks what the tool itself would refuse at every
 * start, so that such input costs no tool start and no log line at each exit: an empty `ico` or
 * `log` ("the icon file's or the log's path is empty"), a stamp text the tool does not take
 * (qel_icon_stamp_should_run's reasons for it), an icon file that is missing, no disk file,
 * unreadable, empty or larger than 16 MiB ("the icon file could not be read", the tool's own
 * reason). An icon file that can be read goes to the tool whatever it holds: the tool's refusal
 * line then keeps it from being tried again. Returns 1 when the tool was started (inside or outside
 * the game's job); 0 when it need not or cannot run, with the reason in `*why`: one of those, one of
 * qel_icon_stamp_should_run's, "the program's own path could not be found", or on any system but
 * Windows "the tool is started on Windows only"; -1 when the start failed, with `*why` "the tool
 * could not be started" and the system's error code in `*error` (never 0; a null `ico` or `log`
 * gives 87, a path past the platform's limit 206). `*why` (when `why` is not null) is set on every
 * answer: a fixed text on 0 and -1, null on 1. `*error` (when `error` is not null) is 0 on 0 and 1. */
QEL_ICON_STAMP_API int QEL_ICON_STAMP_CALL qel_icon_stamp_at_exit(const char *ico, const char *stamp,
                                                                  const char *log, const char **why,
                                                                  unsigned long *error);

#ifdef __cplusplus
}
#endif

#endif
