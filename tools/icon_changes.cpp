#include "icon_changes.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "icon_stamp_program.h"
#include "retry.h"

namespace qel_tool {

// One language of one RT_GROUP_ICON the program carries, with its own directory bytes.
struct FoundGroup {
    wchar_t *name;          // the string name (heap), or NULL for an integer id
    WORD id;
    WORD language;
    unsigned char *bytes;   // the group directory (heap copy)
    DWORD size;
    uint16_t *ids;          // the image ids its entries refer to (heap), or NULL
    size_t idCount;
};

void free_icon_work(IconWork *w)
{
    if (w->module)
        FreeLibrary(w->module);
    for (size_t i = 0; i < w->foundCount; ++i) {
        free(w->found[i].name);
        free(w->found[i].bytes);
        free(w->found[i].ids);
    }
    for (size_t i = 0; w->moved && i < w->plan.moveCount; ++i)
        free(w->moved[i]);
    free(w->found);
    free(w->icon);
    free(w->group);
    free(w->replaced);
    free(w->write);
    free(w->groupDelete);
    free(w->follow);
    free(w->move);
    free(w->iconDelete);
    free(w->moved);
    free(w->movedSize);
    free(w->change);
    memset(w, 0, sizeof *w);
}

// Makes room for one more entry of `size` bytes in a growing heap array; 0 when memory runs out.
static int grow(void **array, size_t count, size_t *room, size_t size)
{
    if (count < *room)
        return 1;
    size_t more = *room ? *room * 2 : 16;
    if (more > SIZE_MAX / size)
        return 0;
    void *bigger = realloc(*array, more * size);
    if (!bigger)
        return 0;
    *array = bigger;
    *room = more;
    return 1;
}

// A copy of the bytes of one resource of the surveyed copy, in one language.
static DWORD resource_copy(HMODULE m, LPCWSTR type, LPCWSTR name, WORD language, unsigned char **out,
                           DWORD *size)
{
    DWORD err = 0;
    *out = NULL;
    *size = 0;
    HRSRC r = FindResourceExW(m, type, name, language);
    HGLOBAL loaded = r ? LoadResource(m, r) : NULL;
    const void *p = loaded ? LockResource(loaded) : NULL;
    DWORD n = r ? SizeofResource(m, r) : 0;
    if (!p) {
        err = GetLastError();
        if (err == 0)
            err = ERROR_INVALID_DATA;
    } else if (!(*out = (unsigned char *)malloc(n ? n : 1))) {
        err = ERROR_NOT_ENOUGH_MEMORY;
    } else {
        memcpy(*out, p, n);
        *size = n;
    }
    return err;
}

static BOOL CALLBACK group_language(HMODULE m, LPCWSTR type, LPCWSTR name, WORD language, LONG_PTR param)
{
    IconWork *w = (IconWork *)param;
    if (!grow((void **)&w->found, w->foundCount, &w->foundRoom, sizeof *w->found)) {
        w->err = ERROR_NOT_ENOUGH_MEMORY;
        return FALSE;
    }
    FoundGroup *g = &w->found[w->foundCount++];
    memset(g, 0, sizeof *g);
    g->language = language;
    if (IS_INTRESOURCE(name)) {
        g->id = (WORD)(ULONG_PTR)name;
    } else if ((g->name = (wchar_t *)malloc((wcslen(name) + 1) * sizeof(wchar_t))) != NULL) {
        wcscpy(g->name, name);
    } else {
        w->err = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (w->err == 0)
        w->err = resource_copy(m, type, name, language, &g->bytes, &g->size);
    // A directory that is not whole refers to no image the stamp could keep consistent.
    size_t entries = g->size >= 6 ? (size_t)(g->bytes[4] | g->bytes[5] << 8) : 0;
    if (w->err == 0 && entries > 0) {
        if (!(g->ids = (uint16_t *)malloc(entries * sizeof *g->ids)))
            w->err = ERROR_NOT_ENOUGH_MEMORY;
        else if (qel_icon_stamp_group_ids(g->bytes, g->size, g->ids, entries, &g->idCount) != 0)
            g->idCount = 0;
    }
    return w->err == 0;
}

static BOOL CALLBACK group_name(HMODULE m, LPCWSTR type, LPWSTR name, LONG_PTR param)
{
    IconWork *w = (IconWork *)param;
    if (!EnumResourceLanguagesW(m, type, name, group_language, param) && w->err == 0) {
        w->err = GetLastError();
        if (w->err == 0)
            w->err = ERROR_INVALID_DATA;
    }
    return w->err == 0;
}

static BOOL CALLBACK icon_language(HMODULE, LPCWSTR, LPCWSTR name, WORD language, LONG_PTR param)
{
    IconWork *w = (IconWork *)param;
    if (!grow((void **)&w->icon, w->iconCount, &w->iconRoom, sizeof *w->icon)) {
        w->err = ERROR_NOT_ENOUGH_MEMORY;
        return FALSE;
    }
    w->icon[w->iconCount].id = (uint16_t)(ULONG_PTR)name;
    w->icon[w->iconCount].language = language;
    ++w->iconCount;
    return TRUE;
}

static BOOL CALLBACK icon_name(HMODULE m, LPCWSTR type, LPWSTR name, LONG_PTR param)
{
    IconWork *w = (IconWork *)param;
    // A group refers to images by id only: an image with a string name is none of the stamp's business.
    if (IS_INTRESOURCE(name) && !EnumResourceLanguagesW(m, type, name, icon_language, param) && w->err == 0) {
        w->err = GetLastError();
        if (w->err == 0)
            w->err = ERROR_INVALID_DATA;
    }
    return w->err == 0;
}

// Every name and language of one resource type; a program without that type has none.
static DWORD survey(IconWork *w, LPCWSTR type, ENUMRESNAMEPROCW names)
{
    DWORD err = 0;
    if (!EnumResourceNamesW(w->module, type, names, (LONG_PTR)w)) {
        err = w->err ? w->err : GetLastError();
        if (err == ERROR_RESOURCE_TYPE_NOT_FOUND || err == ERROR_RESOURCE_DATA_NOT_FOUND)
            err = 0;
        else if (err == 0)
            err = ERROR_INVALID_DATA;
    }
    return err;
}

static LPCWSTR group_name_of(const IconWork *w, size_t i)
{
    return w->found[i].name ? w->found[i].name : MAKEINTRESOURCEW(w->found[i].id);
}

LPCWSTR application_name(const IconWork *w)
{
    return w->plan.application == QEL_ICON_STAMP_NO_GROUP ? NULL : group_name_of(w, w->plan.application);
}

static DWORD plan_stamp(IconWork *w, int imageCount)
{
    const size_t groups = w->foundCount ? w->foundCount : 1;
    const size_t icons = w->iconCount ? w->iconCount : 1;
    const char *why = NULL;
    w->group = (QelIconStampGroup *)calloc(groups, sizeof *w->group);
    w->replaced = (unsigned char *)calloc(groups, 1);
    w->write = (size_t *)calloc(groups, sizeof(size_t));
    w->groupDelete = (size_t *)calloc(groups, sizeof(size_t));
    w->follow = (size_t *)calloc(groups, sizeof(size_t));
    w->move = (QelIconStampMove *)calloc(icons, sizeof *w->move);
    w->iconDelete = (QelIconStampIcon *)calloc(icons, sizeof *w->iconDelete);
    w->moved = (unsigned char **)calloc(icons, sizeof *w->moved);
    w->movedSize = (DWORD *)calloc(icons, sizeof *w->movedSize);
    if (!w->group || !w->replaced || !w->write || !w->groupDelete || !w->follow || !w->move ||
        !w->iconDelete || !w->moved || !w->movedSize)
        return ERROR_NOT_ENOUGH_MEMORY;
    for (size_t i = 0; i < w->foundCount; ++i) {
        w->group[i].name = w->found[i].name;
        w->group[i].id = w->found[i].id;
        w->group[i].language = w->found[i].language;
        w->group[i].image = w->found[i].ids;
        w->group[i].imageCount = w->found[i].idCount;
    }
    w->plan.replaced = w->replaced;
    w->plan.write = w->write;
    w->plan.groupDelete = w->groupDelete;
    w->plan.follow = w->follow;
    w->plan.move = w->move;
    w->plan.iconDelete = w->iconDelete;
    if (qel_icon_stamp_plan(w->group, w->foundCount, w->icon, w->iconCount, imageCount, &w->plan, &why) != 0)
        return ERROR_INVALID_DATA;
    DWORD err = 0;
    for (size_t i = 0; err == 0 && i < w->plan.moveCount; ++i)
        err = resource_copy(w->module, RT_ICON, MAKEINTRESOURCEW(w->move[i].from), w->move[i].language,
                            &w->moved[i], &w->movedSize[i]);
    // The kept groups' own bytes, their entries following the moved images.
    for (size_t i = 0; err == 0 && i < w->plan.followCount; ++i) {
        FoundGroup *g = &w->found[w->follow[i]];
        if (qel_icon_stamp_group_follow(g->bytes, g->size, w->move, w->plan.moveCount) != 0)
            err = ERROR_INVALID_DATA;
    }
    return err;
}

// Every write to the list is within its room, which grows as the list does.
static DWORD add_change(IconWork *w, LPCWSTR type, LPCWSTR name, WORD language, const void *data, DWORD size)
{
    if (!grow((void **)&w->change, w->changeCount, &w->changeRoom, sizeof *w->change))
        return ERROR_NOT_ENOUGH_MEMORY;
    ResourceChange *c = &w->change[w->changeCount++];
    c->type = type;
    c->name = name;
    c->language = language;
    c->data = data;
    c->size = size;
    return 0;
}

// The whole update in order: the program's moved images in their new places, the deletions, the
// new images and group (as group 1 and under every other replaced group's name), the kept groups
// that follow a move, and the stamp.
static DWORD list_changes(IconWork *w, const QelIconStampResources *r, const char *stamp, size_t stampN)
{
    const WORD lang = 0;  // neutral: the one language the game's read-back asks for
    const QelIconStampPlan *p = &w->plan;
    DWORD err = 0;
    for (size_t i = 0; err == 0 && i < p->moveCount; ++i)
        err = add_change(w, RT_ICON, MAKEINTRESOURCEW(p->move[i].to), p->move[i].language, w->moved[i],
                         w->movedSize[i]);
    for (size_t i = 0; err == 0 && i < p->iconDeleteCount; ++i)
        err = add_change(w, RT_ICON, MAKEINTRESOURCEW(p->iconDelete[i].id), p->iconDelete[i].language, NULL, 0);
    for (size_t i = 0; err == 0 && i < p->groupDeleteCount; ++i)
        err = add_change(w, RT_GROUP_ICON, group_name_of(w, p->groupDelete[i]),
                         w->found[p->groupDelete[i]].language, NULL, 0);
    for (int i = 0; err == 0 && i < r->count; ++i)
        err = add_change(w, RT_ICON, MAKEINTRESOURCEW(r->image[i].id), lang, r->image[i].data, r->image[i].size);
    if (err == 0)
        err = add_change(w, RT_GROUP_ICON, MAKEINTRESOURCEW(1), lang, r->group, (DWORD)r->groupSize);
    for (size_t i = 0; err == 0 && i < p->writeCount; ++i)
        err = add_change(w, RT_GROUP_ICON, group_name_of(w, p->write[i]), lang, r->group, (DWORD)r->groupSize);
    for (size_t i = 0; err == 0 && i < p->followCount; ++i) {
        const FoundGroup *g = &w->found[p->follow[i]];
        err = add_change(w, RT_GROUP_ICON, group_name_of(w, p->follow[i]), g->language, g->bytes, g->size);
    }
    if (err == 0)
        err = add_change(w, RT_RCDATA, kQelStampResourceNameWide, lang, stamp, (DWORD)stampN);
    return err;
}

// Surveys the copy's own icon resources through the platform's enumeration, plans the stamp over
// them and lists the changes for the update. The copy is loaded only while it is surveyed, and as a
// plain data file: the survey reads no more than the resource tree, and loading a program as an
// image resource lays out all of its sections first, which for a large program costs more than
// the rest of the run (the read-back after the update does that, as it must).
DWORD survey_icons(const wchar_t *copy, const QelIconStampResources *r, const char *stamp, size_t stampN,
                   IconWork *w, RetryBudget *budget)
{
    DWORD err = 0;
    retried(budget, kRetryOwnFile, [&] {
        w->module = LoadLibraryExW(copy, NULL, LOAD_LIBRARY_AS_DATAFILE);
        return w->module ? 0 : GetLastError();
    });
    if (!w->module) {
        err = GetLastError();
        if (err == 0)
            err = ERROR_BAD_EXE_FORMAT;
    }
    if (err == 0)
        err = survey(w, RT_GROUP_ICON, group_name);
    if (err == 0)
        err = survey(w, RT_ICON, icon_name);
    if (err == 0)
        err = plan_stamp(w, r->count);
    if (w->module)
        FreeLibrary(w->module);
    w->module = NULL;
    if (err == 0)
        err = list_changes(w, r, stamp, stampN);
    return err;
}

}  // namespace qel_tool
