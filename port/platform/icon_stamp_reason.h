// How a call of the library fails with a reason text, shared by its sources. Not installed.
#ifndef QEL_ICON_STAMP_REASON_H
#define QEL_ICON_STAMP_REASON_H

static inline int fail_with(const char **why, const char *text)
{
    if (why) *why = text;
    return -1;
}

#endif
