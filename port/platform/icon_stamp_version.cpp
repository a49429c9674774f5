// The library's version, from the header's numbers: a game that loads the DLL learns which library
// it runs with, whatever header it was built against.
#include "qel_icon_stamp.h"

#define QEL_ICON_STAMP_TEXT_OF(x) #x
#define QEL_ICON_STAMP_VERSION_TEXT(major, minor, patch) \
    QEL_ICON_STAMP_TEXT_OF(major) "." QEL_ICON_STAMP_TEXT_OF(minor) "." QEL_ICON_STAMP_TEXT_OF(patch)

const char *qel_icon_stamp_version(void)
{
    return QEL_ICON_STAMP_VERSION_TEXT(QEL_ICON_STAMP_VERSION_MAJOR, QEL_ICON_STAMP_VERSION_MINOR,
                                       QEL_ICON_STAMP_VERSION_PATCH);
}

int qel_icon_stamp_version_number(void)
{
    return QEL_ICON_STAMP_VERSION_NUMBER;
}
