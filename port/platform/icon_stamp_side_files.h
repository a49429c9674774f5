// The names the tool gives the files it makes beside a program, for the library's sources, in the
// characters of either host's file names. Not installed; C++98.
//
// Beside the program PROGRAM a run makes its stamped copy `PROGRAM.stamp-PID.tmp` and, during the
// swap, the backup `PROGRAM.stamp-old-PID`, PID being the run's process id in decimal.
#ifndef QEL_ICON_STAMP_SIDE_FILES_H
#define QEL_ICON_STAMP_SIDE_FILES_H

// 1 when `rest`, what follows the program's own name in a file name, makes the name one of a side
// file's: ".stamp-" then digits and ".tmp", or ".stamp-old-" then digits, up to ten of them (any
// 32-bit process id), and nothing after.
template <typename Char>
inline int qel_icon_stamp_side_file_rest(const Char *rest)
{
    static const char kStamp[] = ".stamp-";
    static const char kOld[] = "old-";
    static const char kCopyEnd[] = ".tmp";
    const Char *p = rest;
    for (const char *s = kStamp; *s; ++s, ++p)
        if (*p != Char(*s)) return 0;
    int backup = 1;
    for (const char *s = kOld; *s && backup; ++s)
        if (p[s - kOld] != Char(*s)) backup = 0;
    if (backup) p += sizeof kOld - 1;
    const Char *digits = p;
    while (*p >= Char('0') && *p <= Char('9')) ++p;
    if (p == digits || p - digits > 10) return 0;
    if (backup) return *p == 0;
    for (const char *s = kCopyEnd; *s; ++s, ++p)
        if (*p != Char(*s)) return 0;
    return *p == 0;
}

#endif
