// Finding a stamp: the one a program file carries, read through a reader without any loader (a
// build pipeline on Linux reads a Windows program's stamp), and the one a stamp resource's bytes
// hold. Compiled into the library itself: a game links the one archive.
#include "icon_stamp_program.h"
#include "icon_stamp_file.h"
#include "pe_format.h"

#include <cstdlib>
#include <cstring>

// The stamp in a stamp resource's bytes: the text before the first zero or line break.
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

// ---- the stamp inside a program file --------------------------------------------------------------

namespace {

// Tables are read a block at a time through a small window, so that walking a section table or a
// resource directory entry by entry costs a few reads, not one per entry.
enum { kWindowBytes = 4096 };

struct Window {
    const QelIconStampReader *file;
    uint64_t at;
    size_t held;
    int failed;
    unsigned char bytes[kWindowBytes];
};

// One section's bytes as the loader maps them: the raw data, no further than the virtual size.
struct Mapped {
    uint64_t fileAt;
    uint64_t fileEnd;
};

}  // namespace

// The `n` (at most kWindowBytes) bytes at `at`, which the caller has bounded by the file's size;
// null when the read fails.
static const unsigned char *window_get(Window *w, uint64_t at, size_t n)
{
    if (at >= w->at && at - w->at <= w->held && w->held - (at - w->at) >= n) return w->bytes + (at - w->at);
    const uint64_t left = w->file->size - at;
    const size_t want = left < kWindowBytes ? size_t(left) : size_t(kWindowBytes);
    w->held = 0;
    if (w->file->read(w->file->file, at, w->bytes, want) != 0) {
        w->failed = 1;
        return NULL;
    }
    w->at = at;
    w->held = want;
    return w->bytes;
}

namespace {

struct Program {
    Window window;
    uint64_t size;
    uint64_t table;     // file offset of the section table
    uint32_t sections;
    uint32_t resourceRva;
};

enum { kStepFound = 0, kStepNone = -1, kStepUnreadable = -2, kStepAmbiguous = -3 };

}  // namespace

// Finds the section whose mapped raw data holds the `n` bytes at `rva` of the image, as file
// offsets in `*where` (from the start of that section's mapped data to its end).
static int locate(Program *p, uint64_t rva, uint64_t n, Mapped *where, uint64_t *fileAt)
{
    for (uint32_t i = 0; i < p->sections; ++i) {
        const unsigned char *s =
            window_get(&p->window, p->table + kQelSectionHeaderSize * uint64_t(i), kQelSectionHeaderSize);
        if (!s) return kStepUnreadable;
        const uint64_t virtualSize = qel_rd32(s + kQelSectionVirtualSize);
        const uint64_t va = qel_rd32(s + kQelSectionVirtualAddress);
        const uint64_t rawSize = qel_rd32(s + kQelSectionRawSize);
        const uint64_t rawAt = qel_rd32(s + kQelSectionRawPointer);
        const uint64_t mapped = virtualSize != 0 && virtualSize < rawSize ? virtualSize : rawSize;
        if (rva < va || rva - va >= mapped || mapped - (rva - va) < n) continue;
        if (rawAt > p->size || p->size - rawAt < mapped) return kStepNone;
        where->fileAt = rawAt;
        where->fileEnd = rawAt + mapped;
        *fileAt = rawAt + (rva - va);
        return kStepFound;
    }
    return kStepNone;
}

// The `n` bytes at `at` lie inside the mapped data.
static int inside(const Mapped *m, uint64_t at, uint64_t n)
{
    return at >= m->fileAt && at <= m->fileEnd && m->fileEnd - at >= n;
}

// Where a name sorts against QEL_ICON_STAMP as the loader compares names: code unit by code unit,
// a name that begins another sorting first. The loader looks the name up in upper case, as the tool
// writes it; a stored name that differs from it only in letter case is found by no loader that
// compares exactly, and by any that does not.
enum NameOrder { kSortsBefore, kSortsSame, kSortsAfter, kSameButCase };

static int stamp_name_order(Program *p, const Mapped *rsrc, uint64_t nameAt, NameOrder *order)
{
    const char *const name = kQelStampResourceName;
    const uint64_t length = sizeof kQelStampResourceName - 1;
    if (!inside(rsrc, nameAt, kQelRsrcStringUnits)) return kStepAmbiguous;
    const unsigned char *l = window_get(&p->window, nameAt, kQelRsrcStringUnits);
    if (!l) return kStepUnreadable;
    const uint64_t units = qel_rd16(l + kQelRsrcStringLength);
    if (!inside(rsrc, nameAt + kQelRsrcStringUnits, 2 * units)) return kStepAmbiguous;
    const uint64_t compared = units < length ? units : length;
    const unsigned char *text =
        compared > 0 ? window_get(&p->window, nameAt + kQelRsrcStringUnits, size_t(2 * compared)) : l;
    if (!text) return kStepUnreadable;
    int sign = 0;
    int sameButCase = units == length;
    for (uint64_t k = 0; k < compared; ++k) {
        const uint32_t c = qel_rd16(text + 2 * k);
        const uint32_t want = static_cast<unsigned char>(name[k]);
        if (sign == 0 && c != want) sign = c < want ? -1 : 1;
        if ((c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c) != want) sameButCase = 0;
    }
    if (sign == 0 && units != length) sign = units < length ? -1 : 1;
    *order = sign < 0 ? kSortsBefore : sign > 0 ? kSortsAfter : kSortsSame;
    if (sign != 0 && sameButCase) *order = kSameButCase;
    return kStepFound;
}

namespace {

// The bytes a resource table takes, for the test that the stamp's data overlaps none of them.
struct Span {
    uint64_t at;
    uint64_t n;
};

}  // namespace

// In the resource table at `tableAt`, the entry for the integer `id` (or, when `id` is negative,
// the one named QEL_ICON_STAMP), which must lead to a table (`wantTable`) or to a data entry (as
// the loader, which finds nothing where the kind differs); its target as a file offset in `*next`.
// The loader searches a table by halves, named entries first and integer ids after them, and reads
// an id as the field's low 16 bits; the entry is taken only where every such search finds it: the
// entries sort below it before it and above it after it, it is there once, and every field of the
// part searched is what that part says it is. Anything else is ambiguous.
static int find_entry(Program *p, const Mapped *rsrc, uint64_t tableAt, long id, int wantTable, uint64_t *next,
                      Span *table)
{
    if (!inside(rsrc, tableAt, kQelRsrcTableSize)) return kStepNone;
    const unsigned char *t = window_get(&p->window, tableAt, kQelRsrcTableSize);
    if (!t) return kStepUnreadable;
    const uint64_t named = qel_rd16(t + kQelRsrcTableNamedCount);
    const uint64_t entries = named + qel_rd16(t + kQelRsrcTableIdCount);
    if (!inside(rsrc, tableAt + kQelRsrcTableSize, kQelRsrcEntrySize * entries)) return kStepNone;
    table->at = tableAt;
    table->n = kQelRsrcTableSize + kQelRsrcEntrySize * entries;
    int found = 0;
    int ambiguous = 0;
    int last = kSortsBefore;
    uint32_t target = 0;
    // Only the part the loader searches: named entries for a name, the ids after them for an id.
    const uint64_t first = id < 0 ? 0 : named;
    const uint64_t end = id < 0 ? named : entries;
    for (uint64_t k = first; k < end && !ambiguous; ++k) {
        const unsigned char *e =
            window_get(&p->window, tableAt + kQelRsrcTableSize + kQelRsrcEntrySize * k, kQelRsrcEntrySize);
        if (!e) return kStepUnreadable;
        const uint32_t nameField = qel_rd32(e + kQelRsrcEntryName);
        const uint32_t entryTarget = qel_rd32(e + kQelRsrcEntryTarget);
        NameOrder order = kSortsBefore;
        if (id >= 0) {
            if (nameField > 0xFFFFu) ambiguous = 1;
            order = nameField < uint32_t(id) ? kSortsBefore : nameField == uint32_t(id) ? kSortsSame : kSortsAfter;
        } else if ((nameField & kQelRsrcStringName) == 0) {
            ambiguous = 1;
        } else {
            const int r = stamp_name_order(p, rsrc, rsrc->fileAt + (nameField & kQelRsrcOffsetMask), &order);
            if (r == kStepUnreadable) return r;
            if (r != kStepFound || order == kSameButCase) ambiguous = 1;
        }
        if (order < last || (order == kSortsSame && found)) ambiguous = 1;
        if (order == kSortsSame) {
            found = 1;
            target = entryTarget;
        }
        last = order;
    }
    if (ambiguous) return kStepAmbiguous;
    if (!found || ((target & kQelRsrcSubdirectory) != 0) != (wantTable != 0)) return kStepNone;
    *next = rsrc->fileAt + (target & kQelRsrcOffsetMask);
    return kStepFound;
}

// The stamp's language in the table at `tableAt`: the neutral one, which every loader tries first
// when asked for neutral, else the table's only one, which it falls back to. A table of other
// languages without the neutral one leaves the choice to the player's language settings: ambiguous.
static int find_language(Program *p, const Mapped *rsrc, uint64_t tableAt, uint64_t *next, Span *table)
{
    if (!inside(rsrc, tableAt, kQelRsrcTableSize)) return kStepNone;
    const unsigned char *t = window_get(&p->window, tableAt, kQelRsrcTableSize);
    if (!t) return kStepUnreadable;
    const uint64_t named = qel_rd16(t + kQelRsrcTableNamedCount);
    const uint64_t entries = named + qel_rd16(t + kQelRsrcTableIdCount);
    if (named > 0) return kStepAmbiguous;
    if (entries == 1) {
        if (!inside(rsrc, tableAt + kQelRsrcTableSize, kQelRsrcEntrySize)) return kStepNone;
        const unsigned char *e = window_get(&p->window, tableAt + kQelRsrcTableSize, kQelRsrcEntrySize);
        if (!e) return kStepUnreadable;
        if (qel_rd32(e + kQelRsrcEntryName) > 0xFFFFu) return kStepAmbiguous;
        if ((qel_rd32(e + kQelRsrcEntryTarget) & kQelRsrcSubdirectory) != 0) return kStepNone;
        table->at = tableAt;
        table->n = kQelRsrcTableSize + kQelRsrcEntrySize;
        *next = rsrc->fileAt + qel_rd32(e + kQelRsrcEntryTarget);
        return kStepFound;
    }
    const int r = find_entry(p, rsrc, tableAt, 0, 0, next, table);
    return r == kStepNone && entries > 1 ? int(kStepAmbiguous) : r;
}

static int overlaps(uint64_t at, uint64_t n, const Span *span)
{
    return at < span->at + span->n && span->at < at + n;
}

// The stamp's data entry: RT_RCDATA (10) / "QEL_ICON_STAMP" / its language, three levels from the
// resource directory's table, whose offsets count from the start of the resource data. The data
// is taken only where every loader reads the same bytes for it: inside the raw data of the resource
// section, no further than its virtual size, and apart from the tables that lead to it.
static int find_stamp(Program *p, uint64_t *dataAt, uint64_t *dataSize)
{
    Mapped rsrc;
    uint64_t rootAt = 0;
    int r = locate(p, p->resourceRva, kQelRsrcTableSize, &rsrc, &rootAt);
    if (r != kStepFound) return r;
    const Mapped section = rsrc;
    // Offsets in the tree are relative to the directory's own start.
    rsrc.fileAt = rootAt;
    uint64_t names = 0;
    uint64_t languages = 0;
    uint64_t entryAt = 0;
    Span used[4];
    if ((r = find_entry(p, &rsrc, rootAt, 10, 1, &names, &used[0])) != kStepFound) return r;
    if ((r = find_entry(p, &rsrc, names, -1, 1, &languages, &used[1])) != kStepFound) return r;
    if ((r = find_language(p, &rsrc, languages, &entryAt, &used[2])) != kStepFound) return r;
    if (!inside(&rsrc, entryAt, kQelRsrcDataEntrySize)) return kStepNone;
    used[3].at = entryAt;
    used[3].n = kQelRsrcDataEntrySize;
    const unsigned char *e = window_get(&p->window, entryAt, kQelRsrcDataEntrySize);
    if (!e) return kStepUnreadable;
    const uint64_t rva = qel_rd32(e + kQelRsrcDataRva);
    const uint64_t size = qel_rd32(e + kQelRsrcDataSize);
    if (size == 0) return kStepNone;
    // Elsewhere a loader may read other bytes than the file's: zeros past the raw data, the next
    // section, headers, or what it writes into the image itself (imports, relocations).
    Mapped data;
    r = locate(p, rva, size, &data, dataAt);
    if (r == kStepUnreadable) return r;
    if (r != kStepFound || data.fileAt != section.fileAt || data.fileEnd != section.fileEnd) return kStepAmbiguous;
    for (size_t k = 0; k < sizeof used / sizeof used[0]; ++k)
        if (overlaps(*dataAt, size, &used[k])) return kStepAmbiguous;
    *dataSize = size;
    return kStepFound;
}

// Reads the headers as far as the section table and the resource and certificate directories.
static QelIconStampFound read_headers(Program *p, int *isSigned)
{
    // The DOS header is kept: the window moves on to the PE signature.
    unsigned char dos[kQelDosHeaderSize] = {0};
    uint64_t dosHeld = 0;
    const unsigned char *nt = NULL;
    uint64_t ntHeld = 0;
    QelPeHeadersFound found;
    int r;
    while ((r = qel_pe_find_headers(p->size, dos, dosHeld, nt, ntHeld, &found)) == kQelPeNeedMore) {
        const unsigned char *got = window_get(&p->window, found.needAt, size_t(found.needSize));
        if (!got) return kQelStampUnreadable;
        if (dosHeld == 0) {
            memcpy(dos, got, sizeof dos);
            dosHeld = sizeof dos;
        } else {
            nt = got;
            ntHeld = found.needSize;
        }
    }
    if (r != kQelPeFound) return kQelStampNotPe;
    const uint64_t opt = found.optionalOffset;
    const uint64_t dirAt = found.directoryOffset - opt;
    const uint64_t dirs = found.directoryCount;
    // The directories as far as the certificate table; those the header does not hold are empty.
    enum { kUsed = kQelDirSecurity + 1 };
    unsigned char dir[kUsed * kQelDirectoryEntrySize];
    memset(dir, 0, sizeof dir);
    const uint64_t used = dirs < uint64_t(kUsed) ? dirs : uint64_t(kUsed);
    if (used > 0) {
        const unsigned char *d = window_get(&p->window, opt + dirAt, size_t(kQelDirectoryEntrySize * used));
        if (!d) return kQelStampUnreadable;
        memcpy(dir, d, size_t(kQelDirectoryEntrySize * used));
    }
    *isSigned = qel_rd32(dir + kQelDirSecurity * kQelDirectoryEntrySize + kQelDirectorySize) != 0 ? 1 : 0;
    p->resourceRva = qel_rd32(dir + kQelDirResource * kQelDirectoryEntrySize + kQelDirectoryRva);
    p->table = found.sectionTableOffset;
    p->sections = uint32_t(found.sectionCount);
    return kQelStampRead;
}

int qel_icon_stamp_look(const QelIconStampReader *file, char *out, size_t size, QelIconStampLook *look)
{
    Program *p = static_cast<Program *>(malloc(sizeof(Program)));
    QelIconStampLook found;
    found.found = kQelStampUnreadable;
    found.isSigned = 0;
    found.stampSize = 0;
    if (out && size > 0) out[0] = 0;
    if (p && file && file->read) {
        memset(p, 0, sizeof *p);
        p->window.file = file;
        p->size = file->size;
        found.found = read_headers(p, &found.isSigned);
        uint64_t dataAt = 0;
        uint64_t dataSize = 0;
        if (found.found == kQelStampRead) {
            const int r = p->resourceRva == 0 ? int(kStepNone) : find_stamp(p, &dataAt, &dataSize);
            found.found = r == kStepFound       ? kQelStampRead
                          : r == kStepNone      ? kQelStampNone
                          : r == kStepAmbiguous ? kQelStampAmbiguous
                                                : kQelStampUnreadable;
        }
        if (found.found == kQelStampRead) {
            found.stampSize = dataSize;
            // Only as much as `out` can hold is read: a longer stamp must stop within it.
            const size_t want = out && size > 0 ? (dataSize < size ? size_t(dataSize) : size) : 0;
            if (want > 0 && file->read(file->file, dataAt, out, want) != 0) {
                found.found = kQelStampUnreadable;
            } else {
                size_t len = 0;
                while (len < want && out[len] != 0 && out[len] != 10 && out[len] != 13) ++len;
                if (want == 0 || len >= size) {
                    found.found = kQelStampTooLong;
                } else {
                    out[len] = 0;
                }
            }
        }
    }
    if (found.found != kQelStampRead && out && size > 0) out[0] = 0;
    free(p);
    if (look) *look = found;
    return found.found == kQelStampRead ? 0 : -1;
}

int qel_icon_stamp_look_at_file(const char *path, char *out, size_t size, QelIconStampLook *look)
{
    QelIconStampFile f;
    int r = -1;
    look->found = kQelStampUnreadable;
    look->isSigned = 0;
    look->stampSize = 0;
    if (out && size > 0) out[0] = 0;
    if (path && qel_icon_stamp_file_open(path, &f) == kQelFileOpened) {
        QelIconStampReader reader;
        reader.read = qel_icon_stamp_file_read_at;
        reader.file = &f;
        reader.size = f.size;
        r = qel_icon_stamp_look(&reader, out, size, look);
        qel_icon_stamp_file_close(&f);
    }
    return r;
}

int qel_icon_stamp_read_file(char *out, size_t size, const char *exePath)
{
    QelIconStampLook look;
    if (!out || size == 0) return -1;
    return qel_icon_stamp_look_at_file(exePath, out, size, &look);
}
