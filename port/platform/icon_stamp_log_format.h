// The tool's log as the tool writes it and the library reads it: one table of the line's parts, the
// prefixes of its messages and the refusal texts. Not installed; C++98, like the rest of the library.
//
// A line: "YYYY-MM-DD HH:MM:SS qel_icon_stamp: <message> | exe <path> | icon <path>" CR LF, where the
// message begins with one of the prefixes below. A refusal is the head `refused stamp "<stamp>":`,
// one blank, one of the refusal texts, what the tool found, and the refusal's tail. The head alone
// cannot say which stamp a line refuses: a stamp is written into it as it is, so the head of
// `nightly` is the start of the head of `nightly": beta`. Only a line whose head is followed by one
// of the tool's own refusal texts refuses the stamp it names.
#ifndef QEL_ICON_STAMP_LOG_FORMAT_H
#define QEL_ICON_STAMP_LOG_FORMAT_H

// ---- the parts of a line --------------------------------------------------------------------------
static const char kQelLogMarker[] = "qel_icon_stamp: ";  // after the date and time and one blank
static const char kQelLogExeField[] = " | exe ";
static const char kQelLogIconField[] = " | icon ";
static const char kQelLogLineEnd[] = "\r\n";
enum { kQelLogClockLength = 19 };  // "YYYY-MM-DD HH:MM:SS" with a four-digit year

// ---- the prefixes of a message ----------------------------------------------------------------------
static const char kQelLogStamped[] = "stamped:";
static const char kQelLogNotStamped[] = "not stamped:";
static const char kQelLogRefused[] = "refused:";
static const char kQelLogNote[] = "note:";
static const char kQelLogFailed[] = "FAILED:";  // the program file is gone: the line says where it is

// ---- the input the tool refuses before it does anything ------------------------------------------
// The usage line, whole: a command line that does not have four arguments, or an empty EXE or ICO.
static const char kQelLogUsage[] =
    "usage: qel_icon_stamp EXE ICO STAMP LOG (it is started by the game as it exits)";
// After "refused:" and one blank. The game's calls give the same texts as their reasons, so that a
// game that is told why the tool was not started reads what the tool would have written.
static const char kQelLogStampUnusable[] = "the stamp text is empty or too long";
static const char kQelLogStampLineBreak[] = "the stamp text holds a line break";
static const char kQelLogIconUnreadable[] = "the icon file could not be read";  // then " (ERROR)"
// The largest icon file the tool reads: 16 MiB, a file of exactly this size included.
enum { kQelIconFileLimit = 0x1000000 };

// ---- refusals ------------------------------------------------------------------------------------------
// The head, around the stamp as it is; it fits QEL_ICON_STAMP_REFUSAL_SIZE for any stamp the tool
// takes (255 bytes of stamp).
static const char kQelLogRefusalHeadOpen[] = "refused stamp \"";
static const char kQelLogRefusalHeadClose[] = "\":";
// What ends every refusal line's message.
static const char kQelLogRefusalTail[] = "; the game does not try this icon again";

// Each follows the head after one blank; the tool writes no other refusal texts.
enum {
    kQelRefusalIconUnusable = 0,
    kQelRefusalNotReadBack = 1,
    kQelRefusalNotSameProgram = 2,
    kQelRefusalTextCount = 3
};
static const char *const kQelLogRefusalTexts[kQelRefusalTextCount] = {
    "the icon file is not usable",
    "the copy's resources did not read back as written",
    "the stamped copy is not the same program",
};

#endif
