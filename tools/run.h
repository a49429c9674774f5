// The run's record: what the command line gave, the icon, the files the run works on and what it
// has waited. One run per process, on one thread; the run (qel_icon_stamp.cpp) holds the one record
// and hands each stage a pointer to it.
#ifndef QEL_TOOL_RUN_H
#define QEL_TOOL_RUN_H

#include <windows.h>

#include <stddef.h>

#include "icon_stamp_tool.h"
#include "path_forms.h"
#include "retry.h"

namespace qel_tool {

// The exit status; the run's last line says which.
enum ExitStatus {
    kExitStamped = 0,     // also --help and --version
    kExitNotStamped = 1,  // the program file is unchanged, or a FAILED: line says where it is
    kExitRefused = 2,     // the input was refused before anything was done beside the program
};

// A stage of the copy's answer besides 0 (and kFound, proof.h): the run is to end with the line in
// `Run::ending`, which the run writes once it has removed the copy (side_files.h), so that a note
// about a copy that could not be removed comes before it.
constexpr int kStageEnded = 4;

// Room for that line's message: its text and an error's (kErrorTextBytes, log.h).
constexpr size_t kEndingBytes = 1024;

// A path not known yet (a bad command line): the log shows it so.
inline constexpr wchar_t kUnsetPath[] = L"?";

struct Run {
    // LOG as given (NULL: lines go to the standard error), and as the file calls take it.
    const wchar_t *logPath;
    const wchar_t *logFile;
    // The program's path takes five forms, each named for what it is:
    //   exeGiven          EXE as the command line gave it: what the lines and the shell are told
    //   exeForFiles       EXE as the file calls take it (in exeForFilesRoom, or exeGiven itself)
    //   program           the program file itself, where EXE leads when it is a link: what is
    //                     stamped, in the form the file calls take
    //   programForLoader  the program file as the loader takes it (the read-back's comparison)
    // and the stamped copy beside it two: copy (for the file calls) and copyForLoader.
    const wchar_t *exeGiven;
    const wchar_t *exeForFiles;
    // ICO as given, for the lines, and as the file calls take it.
    const wchar_t *ico;
    const wchar_t *icoFile;
    char stamp[QEL_ICON_STAMP_TEXT_SIZE];  // the stamp text in UTF-8
    size_t stampN;
    QelIconStampResources res;  // the new icon; points into the icon file's block
    DWORD gameWaitMs;           // waited for the game that started the tool
    DWORD waitedMs;             // waited for the run's turn and for the program file
    RetryBudget retries;        // waited and worked in the retried steps, against the run's bound
    BY_HANDLE_FILE_INFORMATION copied;  // the program's state the copy was made from
    HANDLE backupHeld;          // the deleted backup, held open to the run's end (see side_files.h)
    // The checked copy, held from before its read-back to its rename: others may read it, none may
    // write it (see hold.h); INVALID_HANDLE_VALUE while there is no hold.
    HANDLE copyHeld;
    BY_HANDLE_FILE_INFORMATION heldInfo;  // the held copy's identity and size when it was taken
    LARGE_INTEGER heldChange;             // and its change time
    char ending[kEndingBytes];            // with kStageEnded, the "not stamped:" line's message
    // Each name may take the platform's longest path.
    wchar_t exeForFilesRoom[kPathChars];  // room for the forms the file calls take
    wchar_t icoRoom[kPathChars];
    wchar_t logRoom[kPathChars];
    wchar_t program[kPathChars];  // the program file itself: where EXE leads when it is a link
    wchar_t copy[kPathChars];     // the stamped copy beside it
    wchar_t backup[kPathChars];   // the old program, while the swap needs it
    wchar_t copyForLoader[kPathChars];  // the copy and the program as the loader takes them
    wchar_t programForLoader[kPathChars];
};

}  // namespace qel_tool

#endif
