// The tool's side of the library: an icon file turned into icon resources, and which of the
// program's icon resources a stamp writes, moves and deletes.
#include "icon_stamp_tool.h"
#include "icon_stamp_reason.h"
#include "pe_format.h"

#include <cstring>
#include <cwchar>

// ---- icon file to icon resources -------------------------------------------------------------

static const unsigned char pngSig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

int qel_icon_stamp_build(const void *icoBytes, size_t n, QelIconStampResources *out, const char **why)
{
    const unsigned char *ico = static_cast<const unsigned char *>(icoBytes);
    if (!out) return fail_with(why, "no output");
    *out = QelIconStampResources();
    if (!ico || n < 6) return fail_with(why, "shorter than an icon directory");
    if (qel_rd16(ico) != 0 || qel_rd16(ico + 2) != 1) return fail_with(why, "not an icon file (reserved 0, type 1)");

    const uint32_t count = qel_rd16(ico + 4);
    if (count == 0) return fail_with(why, "no images");
    if (count > 32) return fail_with(why, "more images than an exe's icon takes here (32)");
    const uint64_t size = n;
    const uint64_t dirEnd = 6 + 16 * uint64_t(count);
    if (size < dirEnd) return fail_with(why, "the directory runs past the file's end");

    memcpy(out->group, ico, 6);
    for (uint32_t i = 0; i < count; ++i) {
        const unsigned char *e = ico + 6 + 16 * i;
        const uint64_t bytes = qel_rd32(e + 8);
        const uint64_t at = qel_rd32(e + 12);
        if (bytes == 0) return fail_with(why, "an empty image");
        // Images may lie anywhere after the directory, overlap or share bytes; only their bounds
        // matter. The order of the tests keeps the subtraction from wrapping.
        if (at < dirEnd || at > size || size - at < bytes) return fail_with(why, "an image runs past the file's end");

        QelIconStampImage *img = &out->image[i];
        img->data = ico + at;
        img->size = static_cast<uint32_t>(bytes);
        img->id = static_cast<uint16_t>(i + 1);
        img->width = static_cast<uint16_t>(e[0] ? e[0] : 256);
        img->height = static_cast<uint16_t>(e[1] ? e[1] : 256);
        img->bitCount = static_cast<uint16_t>(qel_rd16(e + 6));
        img->png = bytes >= 8 && memcmp(img->data, pngSig, 8) == 0 ? 1 : 0;

        // The group entry is the directory entry with its 4-byte file offset replaced by the
        // 2-byte resource id; a width or height of 0 (256) stays 0 here.
        unsigned char *g = out->group + 6 + 14 * i;
        memcpy(g, e, 12);
        qel_wr16(g + 12, img->id);
    }
    out->count = static_cast<int>(count);
    out->groupSize = 6 + 14 * size_t(count);
    return 0;
}

// ---- which icon resources a stamp writes, moves and deletes ---------------------------------

static int same_name(const QelIconStampGroup *a, const QelIconStampGroup *b)
{
    if (!a->name || !b->name) return !a->name && !b->name && a->id == b->id;
    // Languages of one name come from the same directory entry, so the texts are equal as stored.
    return wcscmp(a->name, b->name) == 0;
}

static int refers_to(const QelIconStampGroup *g, uint16_t id)
{
    for (size_t i = 0; i < g->imageCount; ++i)
        if (g->image[i] == id) return 1;
    return 0;
}

static int images_within(const QelIconStampGroup *a, const QelIconStampGroup *b)
{
    for (size_t i = 0; i < a->imageCount; ++i)
        if (!refers_to(b, a->image[i])) return 0;
    return 1;
}

// Compared as sets: an earlier stamp's copy under another name lists the same ids in the same
// order, but the order carries no meaning to the loader.
static int same_images(const QelIconStampGroup *a, const QelIconStampGroup *b)
{
    return a->imageCount > 0 && b->imageCount > 0 && images_within(a, b) && images_within(b, a);
}

// The loader's first group: the directory holds named groups first, in an order that depends on
// the platform's case mapping, so the first named one is taken as listed; ids by value.
static size_t application_icon(const QelIconStampGroup *group, size_t groupCount)
{
    size_t lowest = QEL_ICON_STAMP_NO_GROUP;
    for (size_t i = 0; i < groupCount; ++i) {
        if (group[i].name) return i;
        if (lowest == QEL_ICON_STAMP_NO_GROUP || group[i].id < group[lowest].id) lowest = i;
    }
    return lowest;
}

static int is_group_one(const QelIconStampGroup *g)
{
    return !g->name && g->id == 1;
}

// A group whose name the stamp takes over: group 1, the application icon, or a group with exactly
// the images of one language of either.
static int replaced(const QelIconStampGroup *group, size_t groupCount, size_t application, size_t i)
{
    const QelIconStampGroup *g = &group[i];
    const QelIconStampGroup *app = application == QEL_ICON_STAMP_NO_GROUP ? NULL : &group[application];
    if (is_group_one(g) || (app && same_name(g, app))) return 1;
    for (size_t j = 0; j < groupCount; ++j) {
        const QelIconStampGroup *r = &group[j];
        if ((is_group_one(r) || (app && same_name(r, app))) && same_images(g, r)) return 1;
    }
    return 0;
}

static int name_replaced(const QelIconStampGroup *group, size_t groupCount, size_t application, size_t i)
{
    for (size_t j = 0; j < groupCount; ++j)
        if (same_name(&group[j], &group[i]) && replaced(group, groupCount, application, j)) return 1;
    return 0;
}

static int referred_by(const QelIconStampGroup *group, size_t groupCount, const unsigned char *isReplaced,
                       int wantReplaced, uint16_t id)
{
    for (size_t j = 0; j < groupCount; ++j)
        if ((isReplaced[j] != 0) == (wantReplaced != 0) && refers_to(&group[j], id)) return 1;
    return 0;
}

static void clear_plan(QelIconStampPlan *plan)
{
    plan->writeCount = 0;
    plan->groupDeleteCount = 0;
    plan->followCount = 0;
    plan->moveCount = 0;
    plan->iconDeleteCount = 0;
    plan->application = QEL_ICON_STAMP_NO_GROUP;
}
static int plan_arrays_given(const QelIconStampPlan *plan, size_t groupCount, size_t iconCount)
{
    if (groupCount > 0 && (!plan->replaced || !plan->write || !plan->groupDelete || !plan->follow)) return 0;
    if (iconCount > 0 && (!plan->move || !plan->iconDelete)) return 0;
    return 1;
}

static uint32_t highest_id_in_use(const QelIconStampGroup *group, size_t groupCount, const QelIconStampIcon *icon,
                                  size_t iconCount, uint32_t imageCount)
{
    uint32_t top = imageCount;
    for (size_t i = 0; i < iconCount; ++i)
        if (icon[i].id > top) top = icon[i].id;
    // An id a group names without an image behind it is kept free too: a moved image must not
    // give such an entry a meaning it never had.
    for (size_t g = 0; g < groupCount; ++g)
        for (size_t k = 0; k < group[g].imageCount; ++k)
            if (group[g].image[k] > top) top = group[g].image[k];
    return top;
}

static int follows_a_move(const QelIconStampGroup *g, const QelIconStampPlan *plan)
{
    for (size_t m = 0; m < plan->moveCount; ++m)
        if (refers_to(g, plan->move[m].from)) return 1;
    return 0;
}

int qel_icon_stamp_plan(const QelIconStampGroup *group, size_t groupCount, const QelIconStampIcon *icon,
                        size_t iconCount, int imageCount, QelIconStampPlan *plan, const char **why)
{
    if (!plan) return fail_with(why, "no plan");
    clear_plan(plan);
    if (imageCount < 1 || imageCount > 32) return fail_with(why, "the stamp's image count is not 1 to 32");
    if ((groupCount > 0 && !group) || (iconCount > 0 && !icon)) return fail_with(why, "a group or icon list is missing");
    if (!plan_arrays_given(plan, groupCount, iconCount)) return fail_with(why, "the plan has no room for its lists");
    for (size_t g = 0; g < groupCount; ++g)
        if (group[g].imageCount > 0 && !group[g].image) return fail_with(why, "a group's image list is missing");
    const uint32_t n = uint32_t(imageCount);

    const size_t application = application_icon(group, groupCount);
    for (size_t g = 0; g < groupCount; ++g)
        plan->replaced[g] = static_cast<unsigned char>(name_replaced(group, groupCount, application, g));

    uint32_t next = highest_id_in_use(group, groupCount, icon, iconCount, n) + 1;
    size_t moves = 0;
    for (uint32_t id = 1; id <= n; ++id) {
        if (!referred_by(group, groupCount, plan->replaced, 0, uint16_t(id))) continue;
        int taken = 0;
        for (size_t i = 0; i < iconCount; ++i) {
            if (icon[i].id != id) continue;
            if (next > 0xFFFF) {
                clear_plan(plan);
                return fail_with(why, "no free icon id above the program's own");
            }
            plan->move[moves].from = uint16_t(id);
            plan->move[moves].to = uint16_t(next);
            plan->move[moves].language = icon[i].language;
            ++moves;
            taken = 1;
        }
        next += uint32_t(taken);
    }
    plan->moveCount = moves;

    for (size_t g = 0; g < groupCount; ++g) {
        if (plan->replaced[g]) {
            int first = !is_group_one(&group[g]);
            for (size_t j = 0; j < g && first; ++j)
                if (same_name(&group[j], &group[g])) first = 0;
            if (first) plan->write[plan->writeCount++] = g;
            if (group[g].language != 0) plan->groupDelete[plan->groupDeleteCount++] = g;
        } else if (follows_a_move(&group[g], plan)) {
            plan->follow[plan->followCount++] = g;
        }
    }

    for (size_t i = 0; i < iconCount; ++i) {
        const uint16_t id = icon[i].id;
        // Ids 1..n: the new neutral image overwrites its place, a moved image already has a copy
        // at its new id, and any other language would be shown in place of the new image.
        const int gone = id >= 1 && id <= n
                             ? icon[i].language != 0
                             : referred_by(group, groupCount, plan->replaced, 1, id) &&
                                   !referred_by(group, groupCount, plan->replaced, 0, id);
        if (gone) plan->iconDelete[plan->iconDeleteCount++] = icon[i];
    }
    plan->application = application;
    return 0;
}

// Group directory: a 6-byte header (reserved, type, count) and 14-byte entries whose last two
// bytes are the image's RT_ICON id.
static int group_entries(const unsigned char *group, size_t n, uint32_t *count)
{
    *count = 0;
    if (!group || n < 6) return -1;
    const uint32_t entries = qel_rd16(group + 4);
    if (uint64_t(n) < 6 + 14 * uint64_t(entries)) return -1;
    *count = entries;
    return 0;
}

int qel_icon_stamp_group_ids(const void *groupBytes, size_t n, uint16_t *ids, size_t room, size_t *count)
{
    const unsigned char *group = static_cast<const unsigned char *>(groupBytes);
    uint32_t entries = 0;
    if (count) *count = 0;
    if (!count || group_entries(group, n, &entries) != 0) return -1;
    *count = entries;
    if (entries > room || (entries > 0 && !ids)) return -1;
    for (uint32_t i = 0; i < entries; ++i) ids[i] = uint16_t(qel_rd16(group + 6 + 14 * i + 12));
    return 0;
}

int qel_icon_stamp_group_follow(void *groupBytes, size_t n, const QelIconStampMove *move, size_t moveCount)
{
    unsigned char *group = static_cast<unsigned char *>(groupBytes);
    uint32_t entries = 0;
    if (group_entries(group, n, &entries) != 0 || (moveCount > 0 && !move)) return -1;
    for (uint32_t i = 0; i < entries; ++i) {
        unsigned char *at = group + 6 + 14 * i + 12;
        const uint32_t id = qel_rd16(at);
        for (size_t m = 0; m < moveCount; ++m) {
            if (move[m].from != id) continue;
            qel_wr16(at, move[m].to);
            break;
        }
    }
    return 0;
}
