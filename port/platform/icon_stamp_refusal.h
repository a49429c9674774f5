// What follows the refusal head in the tool's refusal lines, shared by the library's two readers of
// the log. Not installed. The head alone cannot say which stamp a line refuses: a stamp is written
// into it as it is, so the head of `nightly` is the start of the head of `nightly": beta`. Only a
// line whose head is followed by one of the tool's own refusal texts refuses the stamp it names.
#ifndef QEL_ICON_STAMP_REFUSAL_H
#define QEL_ICON_STAMP_REFUSAL_H

// Each follows the head after one blank; the tool writes no other refusal texts.
static const char *const kQelIconStampRefusalTexts[] = {
    "the icon file is not usable",
    "the copy's resources did not read back as written",
    "the stamped copy is not the same program",
};
enum { kQelIconStampRefusalTextCount = 3 };

#endif
