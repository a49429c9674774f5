#include "icon_stamp.h"
#include "icon_stamp_bytes.h"
#include "icon_stamp_refusal.h"
#include "icon_stamp_utf8.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

static uint64_t rd64(const unsigned char *p)
{
    return uint64_t(rd32(p)) | uint64_t(rd32(p + 4)) << 32;
}

static void le16(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}

static int refuse(const char **why, const char *text)
{
    if (why) *why = text;
    return -1;
}

// ---- icon file to icon resources -------------------------------------------------------------

static const unsigned char pngSig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

int qel_icon_stamp_build(const void *icoBytes, size_t n, QelIconStampResources *out, const char **why)
{
    const unsigned char *ico = static_cast<const unsigned char *>(icoBytes);
    if (!out) return refuse(why, "no output");
    *out = QelIconStampResources();
    if (!ico || n < 6) return refuse(why, "shorter than an icon directory");
    if (rd16(ico) != 0 || rd16(ico + 2) != 1) return refuse(why, "not an icon file (reserved 0, type 1)");

    const uint32_t count = rd16(ico + 4);
    if (count == 0) return refuse(why, "no images");
    if (count > 32) return refuse(why, "more images than an exe's icon takes here (32)");
    const uint64_t size = n;
    const uint64_t dirEnd = 6 + 16 * uint64_t(count);
    if (size < dirEnd) return refuse(why, "the directory runs past the file's end");

    memcpy(out->group, ico, 6);
    for (uint32_t i = 0; i < count; ++i) {
        const unsigned char *e = ico + 6 + 16 * i;
        const uint64_t bytes = rd32(e + 8);
        const uint64_t at = rd32(e + 12);
        if (bytes == 0) return refuse(why, "an empty image");
        // Images may lie anywhere after the directory, overlap or share bytes; only their bounds
        // matter. The order of the tests keeps the subtraction from wrapping.
        if (at < dirEnd || at > size || size - at < bytes) return refuse(why, "an image runs past the file's end");

        QelIconStampImage *img = &out->image[i];
        img->data = ico + at;
        img->size = static_cast<uint32_t>(bytes);
        img->id = static_cast<uint16_t>(i + 1);
        img->width = static_cast<uint16_t>(e[0] ? e[0] : 256);
        img->height = static_cast<uint16_t>(e[1] ? e[1] : 256);
        img->bitCount = static_cast<uint16_t>(rd16(e + 6));
        img->png = bytes >= 8 && memcmp(img->data, pngSig, 8) == 0 ? 1 : 0;

        // The group entry is the directory entry with its 4-byte file offset replaced by the
        // 2-byte resource id; a width or height of 0 (256) stays 0 here.
        unsigned char *g = out->group + 6 + 14 * i;
        memcpy(g, e, 12);
        le16(g + 12, img->id);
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
    if (!plan) return refuse(why, "no plan");
    clear_plan(plan);
    if (imageCount < 1 || imageCount > 32) return refuse(why, "the stamp's image count is not 1 to 32");
    if ((groupCount > 0 && !group) || (iconCount > 0 && !icon)) return refuse(why, "a group or icon list is missing");
    if (!plan_arrays_given(plan, groupCount, iconCount)) return refuse(why, "the plan has no room for its lists");
    for (size_t g = 0; g < groupCount; ++g)
        if (group[g].imageCount > 0 && !group[g].image) return refuse(why, "a group's image list is missing");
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
                return refuse(why, "no free icon id above the program's own");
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
    const uint32_t entries = rd16(group + 4);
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
    for (uint32_t i = 0; i < entries; ++i) ids[i] = uint16_t(rd16(group + 6 + 14 * i + 12));
    return 0;
}

int qel_icon_stamp_group_follow(void *groupBytes, size_t n, const QelIconStampMove *move, size_t moveCount)
{
    unsigned char *group = static_cast<unsigned char *>(groupBytes);
    uint32_t entries = 0;
    if (group_entries(group, n, &entries) != 0 || (moveCount > 0 && !move)) return -1;
    for (uint32_t i = 0; i < entries; ++i) {
        unsigned char *at = group + 6 + 14 * i + 12;
        const uint32_t id = rd16(at);
        for (size_t m = 0; m < moveCount; ++m) {
            if (move[m].from != id) continue;
            le16(at, move[m].to);
            break;
        }
    }
    return 0;
}

// ---- refusal head ----------------------------------------------------------------------------

int qel_icon_stamp_refusal(char *out, size_t size, const char *stamp)
{
    if (!out || size == 0) return -1;
    if (!stamp) {
        out[0] = 0;
        return -1;
    }
    const int r = snprintf(out, size, "refused stamp \"%s\":", stamp);
    if (stamp[0] == 0 || r < 0 || size_t(r) >= size) {
        out[0] = 0;
        return -1;
    }
    return 0;
}

int qel_icon_stamp_refused(const char *line, const char *stamp)
{
    static const char marker[] = "qel_icon_stamp: ";
    if (!line) return 0;
    if (!stamp || stamp[0] == 0) return 0;
    char head[300];
    const int r = snprintf(head, sizeof head, "refused stamp \"%s\":", stamp);
    if (r < 0 || r > 299) return 0;
    const char *at = strstr(line, marker);
    if (!at) return 0;
    // strncmp stops at the line's end, so a line shorter than the head never matches.
    if (strncmp(at + sizeof marker - 1, head, size_t(r)) != 0) return 0;
    const char *after = at + sizeof marker - 1 + r;
    if (after[0] != ' ') return 0;
    for (const char *text : kQelIconStampRefusalTexts)
        if (strncmp(after + 1, text, strlen(text)) == 0) return 1;
    return 0;
}

// ---- COFF symbol pointer ---------------------------------------------------------------------

int qel_icon_stamp_clear_symbols(void *headBytes, size_t n)
{
    unsigned char *head = static_cast<unsigned char *>(headBytes);
    if (!head || n < 64) return -1;
    if (head[0] != 0x4D || head[1] != 0x5A) return -1;
    const uint64_t size = n;
    const uint64_t at = rd32(head + 60);
    if (at > size || size - at < 24) return -1;
    if (rd32(head + at) != 0x00004550) return -1;
    // PointerToSymbolTable and NumberOfSymbols, COFF header offsets 8 and 12.
    memset(head + at + 12, 0, 8);
    return 0;
}

// ---- certificate table ------------------------------------------------------------------------

int qel_icon_stamp_signed(const void *headBytes, size_t n)
{
    const unsigned char *head = static_cast<const unsigned char *>(headBytes);
    if (!head || n < 64 || head[0] != 0x4D || head[1] != 0x5A) return 0;
    const uint64_t size = n;
    const uint64_t at = rd32(head + 60);
    if (at > size || size - at < 24 || rd32(head + at) != 0x00004550) return 0;
    const uint64_t opt = at + 24;
    const uint64_t optSize = rd16(head + at + 20);
    if (opt + 2 > size || optSize < 2) return 0;
    const uint32_t magic = rd16(head + opt);
    // The directory count sits 16 bytes before the directories in both forms.
    const uint64_t dirAt = magic == 0x20B ? 112 : magic == 0x10B ? 96 : 0;
    if (dirAt == 0 || optSize < dirAt + 5 * 8 || opt + dirAt + 5 * 8 > size) return 0;
    if (rd32(head + opt + dirAt - 4) < 5) return 0;
    return rd32(head + opt + dirAt + 4 * 8 + 4) != 0 ? 1 : 0;
}

// ---- game side: stamp text, read-back, quoting -----------------------------------------------

int qel_icon_stamp_text(char *out, size_t size, const char *label, const char *disc)
{
    if (!out || size == 0) return -1;
    out[0] = 0;
    if (!disc || disc[0] == 0) return -1;
    const char *l = label && label[0] ? label : "dev";
    const int r = snprintf(out, size, "%s %s", l, disc);
    // A text the tool would refuse as its stamp is none the game can start it with.
    if (r < 0 || size_t(r) >= size || !qel_icon_stamp_is_utf8(out)) {
        out[0] = 0;
        return -1;
    }
    return 0;
}

int qel_icon_stamp_read(char *out, size_t size, const void *dataBytes, size_t n)
{
    const unsigned char *data = static_cast<const unsigned char *>(dataBytes);
    if (!out || size == 0) return -1;
    out[0] = 0;
    if (!data || n == 0) return -1;
    size_t len = 0;
    while (len < n && data[len] != 0 && data[len] != 10 && data[len] != 13) ++len;
    if (len >= size) return -1;
    memcpy(out, data, len);
    out[len] = 0;
    return 0;
}

// Appends one byte, keeping the last byte of `out` free for the terminating zero.
static int put(char *out, size_t size, size_t *at, char c)
{
    if (*at + 1 >= size) return 0;
    out[*at] = c;
    *at += 1;
    return 1;
}

// The inverse of CommandLineToArgvW's splitting: inside double quotes blanks do not split; 2n
// backslashes before a double quote give n backslashes and toggle quoting, 2n + 1 give n and a
// literal double quote; backslashes before anything else are literal. So every backslash run
// before a double quote or the closing quote is doubled and every double quote is escaped.
int qel_icon_stamp_quote(char *out, size_t size, size_t *used, const char *arg)
{
    if (!out || !used || !arg || *used >= size) return -1;
    size_t at = *used;
    int ok = 1;
    if (at > 0) ok = put(out, size, &at, ' ');
    if (ok) ok = put(out, size, &at, '"');
    const char *p = arg;
    while (ok) {
        size_t slashes = 0;
        while (p[slashes] == '\\') ++slashes;
        const char next = p[slashes];
        const size_t copies = next == 0 || next == '"' ? 2 * slashes : slashes;
        for (size_t k = 0; k < copies && ok; ++k) ok = put(out, size, &at, '\\');
        if (!ok || next == 0) break;
        if (next == '"') ok = put(out, size, &at, '\\');
        if (ok) ok = put(out, size, &at, next);
        p += slashes + 1;
    }
    if (ok) ok = put(out, size, &at, '"');
    if (!ok) {
        out[*used] = 0;
        return -1;
    }
    out[at] = 0;
    *used = at;
    return 0;
}

// ---- PE reader and same-program check --------------------------------------------------------

namespace {

// The parsed headers of one PE image; it points into the image's headers wherever they are held.
struct Pe {
    uint64_t n;         // the image's length
    uint64_t tableEnd;  // file offset just past the section table
    uint64_t headN;     // bytes from the PE signature to the end of the section table
    uint32_t machine;
    uint32_t sections;
    const unsigned char *opt;
    const unsigned char *sec;
    uint32_t dirs;
    const unsigned char *dir;
    const unsigned char *coff;
    uint64_t imageBase;
    uint32_t entry;
    uint32_t sizeOfImage;
    uint32_t sectionAlignment;
};

// One of the two images the check looks at: held whole in memory, or read in pieces through the
// caller's reader, its headers into `head` and the bytes it compares block by block into `block`.
struct PeSource {
    const unsigned char *bytes;  // the whole image, or null when it is read
    const QelIconStampReader *reader;
    uint64_t n;
    unsigned char *head;
    size_t headRoom;
    unsigned char *block;
    size_t blockSize;
    unsigned char dos[64];
    unsigned char fileHeader[24];
    int unreadable;  // a read of this image failed: the reader holds the cause
};

// What pe_parse finds besides an image: not a PE file, a read that failed, too little room for
// the headers (the caller learns from `headN` how much they need).
enum { kNotPe = -1, kUnreadable = -2, kNoRoom = -3 };

}  // namespace

// Directories that must not move: import, exception, TLS, import address table.
static const unsigned kept[4] = {1, 3, 9, 12};

static PeSource source_of_bytes(const unsigned char *p, uint64_t n)
{
    PeSource s = PeSource();
    s.bytes = p;
    s.n = p ? n : 0;
    return s;
}

static PeSource source_of_reader(const QelIconStampReader *reader)
{
    PeSource s = PeSource();
    s.reader = reader;
    s.n = reader->size;
    return s;
}

// Points `*out` at the `count` bytes at `at`, which the caller has bounded by the image's length:
// in place when the image is held whole, else read into `to`.
static int fetch(PeSource *s, uint64_t at, size_t count, unsigned char *to, const unsigned char **out)
{
    if (s->bytes) {
        *out = s->bytes + at;
        return 0;
    }
    if (s->reader->read(s->reader->file, at, to, count) != 0) {
        s->unreadable = 1;
        return kUnreadable;
    }
    *out = to;
    return 0;
}

static int pe_parse(PeSource *s, Pe *pe)
{
    *pe = Pe();
    const uint64_t n = s->n;
    const unsigned char *dos;
    const unsigned char *sig;
    const unsigned char *head;
    if (n < 64) return kNotPe;
    if (fetch(s, 0, sizeof s->dos, s->dos, &dos) != 0) return kUnreadable;
    if (dos[0] != 0x4D || dos[1] != 0x5A) return kNotPe;
    const uint64_t at = rd32(dos + 60);
    if (at > n || n - at < 24) return kNotPe;
    if (fetch(s, at, sizeof s->fileHeader, s->fileHeader, &sig) != 0) return kUnreadable;
    if (sig[0] != 0x50 || sig[1] != 0x45 || sig[2] != 0 || sig[3] != 0) return kNotPe;
    const uint64_t sections = rd16(sig + 6);
    const uint64_t optSize = rd16(sig + 20);
    if (at + 24 + optSize > n || optSize < 24) return kNotPe;
    // The section table must lie inside the image.
    if (at + 24 + optSize + 40 * sections > n || sections == 0) return kNotPe;
    pe->headN = 24 + optSize + 40 * sections;
    if (!s->bytes && pe->headN > s->headRoom) return kNoRoom;
    if (fetch(s, at, size_t(pe->headN), s->head, &head) != 0) return kUnreadable;

    pe->coff = head + 4;
    pe->machine = rd16(pe->coff);
    pe->sections = uint32_t(sections);
    pe->opt = pe->coff + 20;
    const uint32_t magic = rd16(pe->opt);
    uint64_t dirAt;
    if (magic == 0x20B && optSize >= 112) {
        pe->imageBase = rd64(pe->opt + 24);
        pe->dirs = rd32(pe->opt + 108);
        dirAt = 112;
    } else if (magic == 0x10B && optSize >= 96) {
        pe->imageBase = rd32(pe->opt + 28);
        pe->dirs = rd32(pe->opt + 92);
        dirAt = 96;
    } else {
        return kNotPe;
    }
    pe->entry = rd32(pe->opt + 16);
    pe->sizeOfImage = rd32(pe->opt + 56);
    pe->sectionAlignment = rd32(pe->opt + 32);
    if (pe->dirs > 16 || optSize < dirAt + 8 * uint64_t(pe->dirs)) return kNotPe;

    pe->sec = pe->opt + optSize;
    pe->dir = pe->opt + dirAt;
    pe->tableEnd = at + pe->headN;
    pe->n = n;
    return 0;
}

static int pe_parse_bytes(const unsigned char *p, size_t n, Pe *pe)
{
    PeSource s = source_of_bytes(p, n);
    return pe_parse(&s, pe);
}

static void pe_dir(const Pe *pe, unsigned i, uint32_t *rva, uint32_t *size)
{
    *rva = 0;
    *size = 0;
    if (i >= pe->dirs) return;
    *rva = rd32(pe->dir + 8 * i);
    *size = rd32(pe->dir + 8 * i + 4);
}

static const unsigned char *sec_header(const Pe *pe, uint32_t i) { return pe->sec + 40 * uint64_t(i); }
static uint32_t sec_virtual_size(const Pe *pe, uint32_t i) { return rd32(sec_header(pe, i) + 8); }
static uint32_t sec_va(const Pe *pe, uint32_t i) { return rd32(sec_header(pe, i) + 12); }
static uint32_t sec_raw_size(const Pe *pe, uint32_t i) { return rd32(sec_header(pe, i) + 16); }
static uint32_t sec_raw_pointer(const Pe *pe, uint32_t i) { return rd32(sec_header(pe, i) + 20); }
static uint32_t sec_flags(const Pe *pe, uint32_t i) { return rd32(sec_header(pe, i) + 36); }

// The addresses a section covers, for order and relocations: a VirtualSize of 0 means the raw size.
static uint64_t sec_span(const Pe *pe, uint32_t i)
{
    const uint32_t v = sec_virtual_size(pe, i);
    return v ? v : sec_raw_size(pe, i);
}

// The image bound takes the larger of the two sizes, since the loader maps whichever is larger.
static uint64_t round_up(uint64_t v, uint64_t alignment)
{
    return alignment ? (v + alignment - 1) / alignment * alignment : v;
}

static uint64_t sec_image_end(const Pe *pe, uint32_t i)
{
    const uint64_t v = sec_virtual_size(pe, i);
    const uint64_t r = sec_raw_size(pe, i);
    return sec_va(pe, i) + (v > r ? v : r);
}

// Where the image's appended data begins: after its sections' raw data, and never inside its
// headers (an image whose sections have no raw data at all appends after its section table).
static uint64_t appended_start(const Pe *pe, uint64_t rawEnd)
{
    const uint64_t start = rawEnd > pe->tableEnd ? rawEnd : pe->tableEnd;
    return start < pe->n ? start : pe->n;
}

// Where the image's appended data ends: at a certificate table (directory 4 holds a file offset)
// that ends the file, since a signature is the one thing a writer may drop; otherwise at the end.
static uint64_t appended_end(const Pe *pe, uint64_t start)
{
    uint32_t certAt, certSize;
    pe_dir(pe, 4, &certAt, &certSize);
    if (certSize != 0 && certAt >= start && uint64_t(certAt) + certSize == pe->n) return certAt;
    return pe->n;
}

static uint64_t raw_end(const Pe *pe)
{
    uint64_t end = 0;
    for (uint32_t i = 0; i < pe->sections; ++i) {
        const uint64_t raw = sec_raw_size(pe, i);
        if (raw != 0 && sec_raw_pointer(pe, i) + raw > end) end = sec_raw_pointer(pe, i) + raw;
    }
    return end;
}

// 1 when the `n` bytes at `atX` of x equal the `n` bytes at `atY` of y, both bounded by the
// caller; 0 when they differ; kUnreadable when a read failed. An image that is read is compared
// a block at a time, so its length never decides how much memory the check takes.
static int same_bytes(PeSource *x, uint64_t atX, PeSource *y, uint64_t atY, uint64_t n)
{
    if (x->bytes && y->bytes) return memcmp(x->bytes + atX, y->bytes + atY, size_t(n)) == 0 ? 1 : 0;
    uint64_t step = n;
    if (!x->bytes && x->blockSize < step) step = x->blockSize;
    if (!y->bytes && y->blockSize < step) step = y->blockSize;
    for (uint64_t done = 0; done < n; done += step) {
        const size_t count = size_t(n - done < step ? n - done : step);
        const unsigned char *p;
        const unsigned char *q;
        if (fetch(x, atX + done, count, x->block, &p) != 0 || fetch(y, atY + done, count, y->block, &q) != 0)
            return kUnreadable;
        if (memcmp(p, q, count) != 0) return 0;
    }
    return 1;
}

static int unreadable(const char **why, const PeSource *a)
{
    return refuse(why, a->unreadable ? "the program could not be read" : "the stamped copy could not be read");
}

static int pe_check(PeSource *a, PeSource *b, const char **why)
{
    Pe x;
    Pe y;
    const int parsedA = pe_parse(a, &x);
    if (parsedA == kUnreadable) return unreadable(why, a);
    if (parsedA != 0) return refuse(why, "the program is not a PE file");
    const int parsedB = pe_parse(b, &y);
    if (parsedB == kUnreadable) return unreadable(why, a);
    if (parsedB != 0) return refuse(why, "the stamped copy is not a PE file");

    if (x.machine != y.machine || x.imageBase != y.imageBase || x.entry != y.entry)
        return refuse(why, "the machine, image base or entry point changed");

    uint32_t rsrcA, sizeA, rsrcB, sizeB;
    pe_dir(&x, 2, &rsrcA, &sizeA);
    pe_dir(&y, 2, &rsrcB, &sizeB);
    if (rsrcB == 0 || sizeB == 0) return refuse(why, "the stamped copy has no resources");

    for (unsigned k = 0; k < 4; ++k) {
        uint32_t rvaX, sizeX, rvaY, sizeY;
        pe_dir(&x, kept[k], &rvaX, &sizeX);
        pe_dir(&y, kept[k], &rvaY, &sizeY);
        if (rvaX != rvaY || sizeX != sizeY) return refuse(why, "an import, exception or TLS directory moved");
    }

    const uint64_t copySize = y.n;
    for (uint32_t i = 0; i < y.sections; ++i) {
        const uint64_t raw = sec_raw_size(&y, i);
        const uint64_t ptr = sec_raw_pointer(&y, i);
        if (raw != 0 && (ptr > copySize || raw > copySize - ptr))
            return refuse(why, "a section of the stamped copy lies outside the file or the image");
        if (sec_image_end(&y, i) > y.sizeOfImage)
            return refuse(why, "a section of the stamped copy lies outside the file or the image");
    }

    uint64_t rawEnd = 0;
    for (uint32_t i = 0; i < y.sections; ++i) {
        if (i + 1 < y.sections && sec_va(&y, i + 1) < sec_va(&y, i) + sec_span(&y, i))
            return refuse(why, "the stamped copy's sections overlap or are out of order");
        const uint64_t raw = sec_raw_size(&y, i);
        if (raw != 0 && sec_raw_pointer(&y, i) + raw > rawEnd) rawEnd = sec_raw_pointer(&y, i) + raw;
    }
    // The loader maps each section right where the one before ends, rounded up to the section
    // alignment, and refuses an image that leaves room between them. Sections in order first:
    // a gap is only told apart from disorder once none overlap.
    for (uint32_t i = 0; i + 1 < y.sections; ++i)
        if (sec_va(&y, i + 1) > round_up(sec_va(&y, i) + sec_span(&y, i), y.sectionAlignment))
            return refuse(why, "the stamped copy's sections leave a gap in its image");

    uint32_t relocRva, relocSize;
    pe_dir(&y, 5, &relocRva, &relocSize);
    if (relocRva != 0 || relocSize != 0) {
        const uint64_t relocEnd = uint64_t(relocRva) + relocSize;
        int inside = 0;
        for (uint32_t i = 0; i < y.sections && !inside; ++i)
            inside = sec_va(&y, i) <= relocRva && relocEnd <= sec_va(&y, i) + sec_span(&y, i);
        if (!inside) return refuse(why, "the stamped copy's relocations lie outside its sections");
    }

    const uint64_t symAt = rd32(y.coff + 8);
    const uint64_t symN = rd32(y.coff + 12);
    if (symAt != 0 && (symAt < rawEnd || symAt > copySize || copySize - symAt < 18 * symN))
        return refuse(why, "the stamped copy's symbol table pointer lies inside its sections or past its end");

    const uint64_t programSize = x.n;
    for (uint32_t i = 0; i < x.sections; ++i) {
        if (rsrcA != 0 && sec_va(&x, i) >= rsrcA) continue;
        if (i >= y.sections) return refuse(why, "a section before the resources is missing");
        if (memcmp(sec_header(&x, i), sec_header(&y, i), 8) != 0 ||
            sec_virtual_size(&x, i) != sec_virtual_size(&y, i) || sec_va(&x, i) != sec_va(&y, i) ||
            sec_raw_size(&x, i) != sec_raw_size(&y, i) || sec_flags(&x, i) != sec_flags(&y, i))
            return refuse(why, "a section before the resources changed its name, place or flags");
        const uint64_t raw = sec_raw_size(&x, i);
        if (raw == 0) continue;
        const uint64_t ptr = sec_raw_pointer(&x, i);
        if (ptr > programSize || raw > programSize - ptr)
            return refuse(why, "a section of the program lies outside its file");
        // The copy's range needs no bound here: its raw data was bounded above, and the sizes are equal.
        const int same = same_bytes(a, ptr, b, sec_raw_pointer(&y, i), raw);
        if (same == kUnreadable) return unreadable(why, a);
        if (!same) return refuse(why, "a section before the resources changed its bytes");
    }

    // Installers, self-extracting archives and games that carry their data behind the program read
    // it back from the end of the program file, so the program's appended data must end the copy as
    // it was. COFF symbols are part of it: the writer moves them, and only their pointer changes.
    const uint64_t fromA = appended_start(&x, raw_end(&x));
    const uint64_t keptN = appended_end(&x, fromA) - fromA;
    const uint64_t fromB = appended_start(&y, rawEnd);
    const uint64_t toB = appended_end(&y, fromB);
    const char *changed = "the data appended after the program's sections is missing or changed";
    if (toB - fromB < keptN) return refuse(why, changed);
    const int same = same_bytes(a, fromA, b, toB - keptN, keptN);
    if (same == kUnreadable) return unreadable(why, a);
    if (!same) return refuse(why, changed);
    return 0;
}

int qel_icon_stamp_pe_check(const void *a, size_t an, const void *b, size_t bn, const char **why)
{
    PeSource x = source_of_bytes(static_cast<const unsigned char *>(a), an);
    PeSource y = source_of_bytes(static_cast<const unsigned char *>(b), bn);
    return pe_check(&x, &y, why);
}

// The room an image's headers take when read: nothing for one that turns out not to be a PE file
// before its headers are read (the check says so without them). -1 when a read failed.
static int head_room(const QelIconStampReader *reader, uint64_t *room)
{
    PeSource s = source_of_reader(reader);
    Pe pe;
    const int parsed = pe_parse(&s, &pe);
    *room = parsed == kNoRoom ? pe.headN : 0;
    return parsed == kUnreadable ? -1 : 0;
}

int qel_icon_stamp_pe_check_room(const QelIconStampReader *a, const QelIconStampReader *b, size_t *room)
{
    uint64_t roomA = 0, roomB = 0;
    *room = 0;
    if (head_room(a, &roomA) != 0 || head_room(b, &roomB) != 0) return -1;
    // Each is at most 24 + 65535 + 40 * 65535 bytes, so the sum fits in a size_t on every host.
    *room = size_t(roomA + roomB);
    return 0;
}

int qel_icon_stamp_pe_check_read(const QelIconStampReader *a, const QelIconStampReader *b, void *work,
                                 size_t workSize, const char **why)
{
    uint64_t roomA = 0, roomB = 0;
    PeSource x = source_of_reader(a);
    PeSource y = source_of_reader(b);
    if (head_room(a, &roomA) != 0) return refuse(why, "the program could not be read");
    if (head_room(b, &roomB) != 0) return refuse(why, "the stamped copy could not be read");
    const uint64_t heads = roomA + roomB;
    if (!work || workSize < heads || (workSize - heads) / 2 == 0)
        return refuse(why, "the room given for the check is too small");
    unsigned char *w = static_cast<unsigned char *>(work);
    const size_t blockSize = size_t((workSize - heads) / 2);
    x.head = w;
    x.headRoom = size_t(roomA);
    y.head = w + roomA;
    y.headRoom = size_t(roomB);
    x.block = w + heads;
    x.blockSize = blockSize;
    y.block = x.block + blockSize;
    y.blockSize = blockSize;
    return pe_check(&x, &y, why);
}

// The PE checksum is the file's 16-bit words summed with end-around carry, plus the file's length:
// the sum of the words less the cleared ones follows from the old checksum alone. A checksum that
// does not fit the file's length was not valid, and is left as it is.
static void checksum_less(unsigned char *head, size_t n, uint64_t fileSize, uint64_t from, const unsigned char *old,
                          size_t count)
{
    const uint64_t at = rd32(head + 60);
    const uint64_t opt = at + 24;
    if (opt + 68 > n || rd16(head + at + 20) < 68) return;
    const uint32_t checksum = rd32(head + opt + 64);
    const uint32_t sum = checksum - uint32_t(fileSize);
    if (checksum == 0 || sum > 0xFFFF) return;
    uint32_t removed = 0;
    for (size_t i = 0; i < count; ++i) removed += uint32_t(old[i]) << (8 * ((from + i) & 1));
    while (removed >> 16) removed = (removed & 0xFFFF) + (removed >> 16);
    // Subtracting in one's complement is adding the complement.
    uint32_t left = sum + (0xFFFF - removed);
    while (left >> 16) left = (left & 0xFFFF) + (left >> 16);
    const uint32_t value = left + uint32_t(fileSize);
    le16(head + opt + 64, value & 0xFFFF);
    le16(head + opt + 66, value >> 16);
}

int qel_icon_stamp_clear_stale_symbols(void *headBytes, size_t n, uint64_t fileSize)
{
    unsigned char *head = static_cast<unsigned char *>(headBytes);
    Pe pe;
    if (pe_parse_bytes(head, n, &pe) == 0) {
        const uint64_t symAt = rd32(pe.coff + 8), symN = rd32(pe.coff + 12);
        uint64_t rawEnd = 0;
        for (uint32_t i = 0; i < pe.sections; ++i) {
            const uint64_t raw = sec_raw_size(&pe, i);
            if (raw != 0 && sec_raw_pointer(&pe, i) + raw > rawEnd) rawEnd = sec_raw_pointer(&pe, i) + raw;
        }
        // What the same-program check accepts is kept: with the pointer go the string table behind
        // the symbols and the long section names (DWARF sections) that it holds.
        if (symAt != 0 && symAt >= rawEnd && symAt <= fileSize && fileSize - symAt >= 18 * symN) return 0;
    }
    const uint64_t at = head && n >= 64 ? rd32(head + 60) : 0;
    unsigned char old[8] = {0};
    if (head && n >= 64 && at <= n && n - at >= 24) memcpy(old, head + at + 12, 8);
    const int result = qel_icon_stamp_clear_symbols(head, n);
    if (result == 0) checksum_less(head, n, fileSize, at + 12, old, sizeof old);
    return result;
}
