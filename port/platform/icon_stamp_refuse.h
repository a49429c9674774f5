// How a call of the library fails with a reason text, shared by its sources. Not installed.
#ifndef QEL_ICON_STAMP_REFUSE_H
#define QEL_ICON_STAMP_REFUSE_H

static inline int refuse(const char **why, const char *text)
{
    if (why) *why = text;
    return -1;
}

#endif
