// The program's own icons and the list of resource changes that stamps it: the survey of the
// copy's icon groups and images, the library's plan over them, and every write and deletion the
// update applies, in order.
#ifndef QEL_TOOL_ICON_CHANGES_H
#define QEL_TOOL_ICON_CHANGES_H

#include <windows.h>

#include <stddef.h>

#include "icon_stamp_tool.h"
#include "retry.h"

namespace qel_tool {

// One language of one RT_GROUP_ICON the program carries (see icon_changes.cpp).
struct FoundGroup;

// One resource the update writes (`data` not NULL) or deletes.
struct ResourceChange {
    LPCWSTR type;
    LPCWSTR name;
    WORD language;
    const void *data;
    DWORD size;
};

// What the stamp finds among the program's icons, what the library plans for them, and the list of
// changes the update applies. Everything in it is on the heap and released by free_icon_work.
struct IconWork {
    HMODULE module;         // the copy as a data file, while it is surveyed
    DWORD err;              // the first failure met inside an enumeration callback
    FoundGroup *found;
    size_t foundCount, foundRoom;
    QelIconStampIcon *icon;
    size_t iconCount, iconRoom;
    QelIconStampGroup *group;
    unsigned char *replaced;
    size_t *write, *groupDelete, *follow;
    QelIconStampMove *move;
    QelIconStampIcon *iconDelete;
    unsigned char **moved;  // the bytes of each moved image (heap copies)
    DWORD *movedSize;
    QelIconStampPlan plan;
    ResourceChange *change;
    size_t changeCount, changeRoom;
};

// Surveys the icons of `copy`, plans the stamp of the icon `r` and the stamp text over them and
// lists the changes in `w` (zeroed by the caller); the copy's loading is a retried step counted into
// `budget`. 0, or the error code.
DWORD survey_icons(const wchar_t *copy, const QelIconStampResources *r, const char *stamp, size_t stampN,
                   IconWork *w, RetryBudget *budget);

// The application icon's name, to read back; NULL when the program had no icon group.
LPCWSTR application_name(const IconWork *w);

void free_icon_work(IconWork *w);

}  // namespace qel_tool

#endif
