// The game's calls that take a path: the stamp a program file carries, the log's refusals, and
// whether starting the tool can do anything. Compiled into the library itself: a game links the one
// archive, and a build pipeline on Linux reads a Windows program's stamp without any loader.
#include "icon_stamp_tool.h"
#include "icon_stamp_bytes.h"
#include "icon_stamp_join.h"
#include "icon_stamp_utf8.h"
#include "icon_stamp_program.h"
#include "icon_stamp_refusal.h"
#include "icon_stamp_run_checks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif
#endif

// ---- files by UTF-8 path ------------------------------------------------------------------------

namespace {

struct File {
#ifdef _WIN32
    HANDLE handle;
#else
    int fd;
#endif
    uint64_t size;
};

enum OpenResult { kOpened, kMissing, kOpenFailed };

}  // namespace

#ifdef _WIN32

// The path is UTF-8 whatever the system's code page, so it is opened through the wide calls: a
// folder named in any script works. Sharing read, write and delete never stands in the way of a
// tool appending to the log, or of the swap that replaces the program. Only a disk file is taken:
// a read from a pipe without a writer, or from a serial port, waits for ever.
static OpenResult file_open(const char *path, File *f)
{
    OpenResult result = kOpenFailed;
    wchar_t *wide = NULL;
    f->handle = INVALID_HANDLE_VALUE;
    f->size = 0;
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, NULL, 0);
    if (units > 0 && (wide = static_cast<wchar_t *>(malloc(sizeof(wchar_t) * size_t(units)))) != NULL &&
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, units) == units) {
        f->handle = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
        LARGE_INTEGER size;
        if (f->handle == INVALID_HANDLE_VALUE) {
            const DWORD e = GetLastError();
            if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) result = kMissing;
        } else if (GetFileType(f->handle) == FILE_TYPE_DISK && GetFileSizeEx(f->handle, &size) &&
                   size.QuadPart >= 0) {
            f->size = uint64_t(size.QuadPart);
            result = kOpened;
        } else {
            CloseHandle(f->handle);
            f->handle = INVALID_HANDLE_VALUE;
        }
    }
    free(wide);
    return result;
}

static void file_close(File *f)
{
    if (f->handle != INVALID_HANDLE_VALUE) CloseHandle(f->handle);
    f->handle = INVALID_HANDLE_VALUE;
}

// The next bytes in file order: the count read, 0 at the end, -1 when the read fails.
static int file_read_at(void *file, uint64_t at, void *to, size_t n)
{
    File *f = static_cast<File *>(file);
    unsigned char *p = static_cast<unsigned char *>(to);
    while (n > 0) {
        OVERLAPPED where;
        memset(&where, 0, sizeof where);
        where.Offset = DWORD(at & 0xFFFFFFFFu);
        where.OffsetHigh = DWORD(at >> 32);
        const DWORD ask = n > 0x10000000u ? 0x10000000u : DWORD(n);
        DWORD got = 0;
        if (!ReadFile(f->handle, p, ask, &got, &where) || got == 0) return -1;
        p += got;
        at += got;
        n -= got;
    }
    return 0;
}

#else

// Files on these give a size that says nothing of what a read returns, and some block in the read.
static int on_pseudo_file_system(int fd)
{
#ifdef __linux__
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return 1;
    const unsigned long type = static_cast<unsigned long>(fs.f_type);
    return type == 0x9FA0ul /* proc */ || type == 0x62656572ul /* sysfs */;
#else
    (void)fd;
    return 0;
#endif
}

// Only a disk file is taken, and its open never waits: a FIFO without a writer would block the
// open, and a FIFO, a device, a socket or a proc or sysfs file would block a read or never end.
static OpenResult file_open(const char *path, File *f)
{
    f->size = 0;
    f->fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (f->fd < 0) return errno == ENOENT || errno == ENOTDIR ? kMissing : kOpenFailed;
    struct stat st;
    if (fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 || on_pseudo_file_system(f->fd)) {
        close(f->fd);
        f->fd = -1;
        return kOpenFailed;
    }
    f->size = uint64_t(st.st_size);
    return kOpened;
}

static void file_close(File *f)
{
    if (f->fd >= 0) close(f->fd);
    f->fd = -1;
}

static int file_read_at(void *file, uint64_t at, void *to, size_t n)
{
    File *f = static_cast<File *>(file);
    unsigned char *p = static_cast<unsigned char *>(to);
    while (n > 0) {
        const ssize_t got = pread(f->fd, p, n, off_t(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return -1;
        p += got;
        at += uint64_t(got);
        n -= size_t(got);
    }
    return 0;
}

#endif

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
        const unsigned char *s = window_get(&p->window, p->table + 40 * uint64_t(i), 40);
        if (!s) return kStepUnreadable;
        const uint64_t virtualSize = rd32(s + 8);
        const uint64_t va = rd32(s + 12);
        const uint64_t rawSize = rd32(s + 16);
        const uint64_t rawAt = rd32(s + 20);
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
    static const char name[] = "QEL_ICON_STAMP";
    const uint64_t length = sizeof name - 1;
    if (!inside(rsrc, nameAt, 2)) return kStepAmbiguous;
    const unsigned char *l = window_get(&p->window, nameAt, 2);
    if (!l) return kStepUnreadable;
    const uint64_t units = rd16(l);
    if (!inside(rsrc, nameAt + 2, 2 * units)) return kStepAmbiguous;
    const uint64_t compared = units < length ? units : length;
    const unsigned char *text = compared > 0 ? window_get(&p->window, nameAt + 2, size_t(2 * compared)) : l;
    if (!text) return kStepUnreadable;
    int sign = 0;
    int sameButCase = units == length;
    for (uint64_t k = 0; k < compared; ++k) {
        const uint32_t c = rd16(text + 2 * k);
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
    if (!inside(rsrc, tableAt, 16)) return kStepNone;
    const unsigned char *t = window_get(&p->window, tableAt, 16);
    if (!t) return kStepUnreadable;
    const uint64_t named = rd16(t + 12);
    const uint64_t entries = named + rd16(t + 14);
    if (!inside(rsrc, tableAt + 16, 8 * entries)) return kStepNone;
    table->at = tableAt;
    table->n = 16 + 8 * entries;
    int found = 0;
    int ambiguous = 0;
    int last = kSortsBefore;
    uint32_t target = 0;
    // Only the part the loader searches: named entries for a name, the ids after them for an id.
    const uint64_t first = id < 0 ? 0 : named;
    const uint64_t end = id < 0 ? named : entries;
    for (uint64_t k = first; k < end && !ambiguous; ++k) {
        const unsigned char *e = window_get(&p->window, tableAt + 16 + 8 * k, 8);
        if (!e) return kStepUnreadable;
        const uint32_t nameField = rd32(e);
        const uint32_t entryTarget = rd32(e + 4);
        NameOrder order = kSortsBefore;
        if (id >= 0) {
            if (nameField > 0xFFFFu) ambiguous = 1;
            order = nameField < uint32_t(id) ? kSortsBefore : nameField == uint32_t(id) ? kSortsSame : kSortsAfter;
        } else if ((nameField & 0x80000000u) == 0) {
            ambiguous = 1;
        } else {
            const int r = stamp_name_order(p, rsrc, rsrc->fileAt + (nameField & 0x7FFFFFFFu), &order);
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
    if (!found || ((target & 0x80000000u) != 0) != (wantTable != 0)) return kStepNone;
    *next = rsrc->fileAt + (target & 0x7FFFFFFFu);
    return kStepFound;
}

// The stamp's language in the table at `tableAt`: the neutral one, which every loader tries first
// when asked for neutral, else the table's only one, which it falls back to. A table of other
// languages without the neutral one leaves the choice to the player's language settings: ambiguous.
static int find_language(Program *p, const Mapped *rsrc, uint64_t tableAt, uint64_t *next, Span *table)
{
    if (!inside(rsrc, tableAt, 16)) return kStepNone;
    const unsigned char *t = window_get(&p->window, tableAt, 16);
    if (!t) return kStepUnreadable;
    const uint64_t named = rd16(t + 12);
    const uint64_t entries = named + rd16(t + 14);
    if (named > 0) return kStepAmbiguous;
    if (entries == 1) {
        if (!inside(rsrc, tableAt + 16, 8)) return kStepNone;
        const unsigned char *e = window_get(&p->window, tableAt + 16, 8);
        if (!e) return kStepUnreadable;
        if (rd32(e) > 0xFFFFu) return kStepAmbiguous;
        if ((rd32(e + 4) & 0x80000000u) != 0) return kStepNone;
        table->at = tableAt;
        table->n = 24;
        *next = rsrc->fileAt + rd32(e + 4);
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
    int r = locate(p, p->resourceRva, 16, &rsrc, &rootAt);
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
    if (!inside(&rsrc, entryAt, 16)) return kStepNone;
    used[3].at = entryAt;
    used[3].n = 16;
    const unsigned char *e = window_get(&p->window, entryAt, 16);
    if (!e) return kStepUnreadable;
    const uint64_t rva = rd32(e);
    const uint64_t size = rd32(e + 4);
    if (size == 0) return kStepNone;
    // Elsewhere a loader may read other bytes than the file's: zeros past the raw data, the next
    // section, headers, or what it writes into the image itself (imports, relocations).
    Mapped data;
    r = locate(p, rva, size, &data, dataAt);
    if (r == kStepUnreadable) return r;
    if (r != kStepFound || data.fileAt != section.fileAt || data.fileEnd != section.fileEnd) return kStepAmbiguous;
    for (const Span &span : used)
        if (overlaps(*dataAt, size, &span)) return kStepAmbiguous;
    *dataSize = size;
    return kStepFound;
}

// Reads the headers as far as the section table and the resource and certificate directories.
static QelIconStampFound read_headers(Program *p, int *isSigned)
{
    const uint64_t n = p->size;
    if (n < 64) return kQelStampNotPe;
    const unsigned char *dos = window_get(&p->window, 0, 64);
    if (!dos) return kQelStampUnreadable;
    if (dos[0] != 0x4D || dos[1] != 0x5A) return kQelStampNotPe;
    const uint64_t at = rd32(dos + 60);
    if (at > n || n - at < 24) return kQelStampNotPe;
    const unsigned char *coff = window_get(&p->window, at, 24);
    if (!coff) return kQelStampUnreadable;
    if (coff[0] != 0x50 || coff[1] != 0x45 || coff[2] != 0 || coff[3] != 0) return kQelStampNotPe;
    const uint64_t sections = rd16(coff + 6);
    const uint64_t optSize = rd16(coff + 20);
    const uint64_t opt = at + 24;
    if (sections == 0 || optSize < 2 || opt + optSize + 40 * sections > n) return kQelStampNotPe;
    const unsigned char *magicAt = window_get(&p->window, opt, 2);
    if (!magicAt) return kQelStampUnreadable;
    const uint32_t magic = rd16(magicAt);
    // The directory count sits 4 bytes before the directories in both forms.
    const uint64_t dirAt = magic == 0x20B ? 112 : magic == 0x10B ? 96 : 0;
    if (dirAt == 0 || optSize < dirAt) return kQelStampNotPe;
    const unsigned char *count = window_get(&p->window, opt + dirAt - 4, 4);
    if (!count) return kQelStampUnreadable;
    const uint64_t dirs = rd32(count);
    if (dirs > 16 || optSize < dirAt + 8 * dirs) return kQelStampNotPe;
    unsigned char dir[5 * 8];
    memset(dir, 0, sizeof dir);
    const uint64_t used = dirs < 5 ? dirs : 5;
    if (used > 0) {
        const unsigned char *d = window_get(&p->window, opt + dirAt, size_t(8 * used));
        if (!d) return kQelStampUnreadable;
        memcpy(dir, d, size_t(8 * used));
    }
    *isSigned = rd32(dir + 4 * 8 + 4) != 0 ? 1 : 0;
    p->resourceRva = rd32(dir + 2 * 8);
    p->table = opt + optSize;
    p->sections = uint32_t(sections);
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

// Opens `path` and looks at it as a program; a file that cannot be opened is unreadable.
static int look_at_file(const char *path, char *out, size_t size, QelIconStampLook *look)
{
    File f;
    int r = -1;
    look->found = kQelStampUnreadable;
    look->isSigned = 0;
    look->stampSize = 0;
    if (out && size > 0) out[0] = 0;
    if (path && file_open(path, &f) == kOpened) {
        QelIconStampReader reader;
        reader.read = file_read_at;
        reader.file = &f;
        reader.size = f.size;
        r = qel_icon_stamp_look(&reader, out, size, look);
        file_close(&f);
    }
    return r;
}

int qel_icon_stamp_read_file(char *out, size_t size, const char *exePath)
{
    QelIconStampLook look;
    if (!out || size == 0) return -1;
    return look_at_file(exePath, out, size, &look);
}

// ---- refusals in the log ------------------------------------------------------------------------

namespace {

enum { kLogBlockBytes = 16384 };

// qel_icon_stamp_refused on each line, fed a byte at a time: the first marker of the line, then
// the head right after it. A line may be any length; only the state of the match is kept.
struct LineMatch {
    const char *head;
    size_t headLength;
    size_t marker;   // bytes of the marker matched so far
    size_t matched;  // bytes of the head matched after the marker, then of what follows it
    unsigned alive;  // the refusal texts that what follows the head still matches, one bit each
    int phase;       // 0 looking for the marker, 1 comparing the head, 2 waiting for the line's end,
                     // 3 comparing the blank and a refusal text after the head
};

const char kMarker[] = "qel_icon_stamp: ";

}  // namespace

// 1 as soon as the line being fed refuses the stamp.
static int feed(LineMatch *m, unsigned char c)
{
    if (c == 10 || c == 13) {
        m->phase = 0;
        m->marker = 0;
        return 0;
    }
    // A zero byte ends the text that a line-by-line reader's string comparison would see.
    if (c == 0) {
        m->phase = 2;
        return 0;
    }
    if (m->phase == 0) {
        // The marker's first byte occurs in it only once, so a failed match restarts at this byte.
        if (c == static_cast<unsigned char>(kMarker[m->marker])) {
            m->marker += 1;
        } else {
            m->marker = c == static_cast<unsigned char>(kMarker[0]) ? 1 : 0;
        }
        if (m->marker == sizeof kMarker - 1) {
            m->phase = 1;
            m->matched = 0;
        }
        return 0;
    }
    if (m->phase == 1) {
        if (c != static_cast<unsigned char>(m->head[m->matched])) {
            m->phase = 2;
            return 0;
        }
        m->matched += 1;
        if (m->matched == m->headLength) {
            m->phase = 3;
            m->matched = 0;
            m->alive = (1u << kQelIconStampRefusalTextCount) - 1;
        }
        return 0;
    }
    if (m->phase == 3) {
        // A blank first, then the texts side by side: a byte that one of them does not have
        // drops it.
        if (m->matched == 0) {
            m->matched = 1;
            if (c != ' ') m->phase = 2;
            return 0;
        }
        for (unsigned t = 0; t < kQelIconStampRefusalTextCount; ++t) {
            if (!(m->alive & (1u << t))) continue;
            const char *text = kQelIconStampRefusalTexts[t];
            if (c != static_cast<unsigned char>(text[m->matched - 1])) {
                m->alive &= ~(1u << t);
            } else if (text[m->matched] == 0) {
                return 1;
            }
        }
        m->matched += 1;
        if (m->alive == 0) m->phase = 2;
        return 0;
    }
    return 0;
}

// The refusal head of `stamp` in `head`, ready to be matched: 0, or -1 for a stamp that no line can
// refuse (none, empty, with a line break, or without a head of its own).
static int refusal_match(const char *stamp, char *head, size_t size, LineMatch *m)
{
    if (!stamp || stamp[0] == 0 || strchr(stamp, 10) || strchr(stamp, 13) ||
        qel_icon_stamp_refusal(head, size, stamp) != 0)
        return -1;
    m->head = head;
    m->headLength = strlen(head);
    m->marker = 0;
    m->matched = 0;
    m->alive = 0;
    m->phase = 0;
    return 0;
}

// The line held in `line` (`n` bytes, its line feed not among them) ends: its word about the program.
static void line_ends(const unsigned char *line, size_t n, const char *exePath, QelIconStampLogScan *out)
{
    if (n > 0 && line[n - 1] == 13) --n;
    QelIconStampClock t;
    const int kind = qel_icon_stamp_line_about(line, n, exePath, &t);
    if (kind == kQelLineFailed) {
        out->failures += 1;
        out->last = t;
    } else if (kind == kQelLineOutcome) {
        out->failures = 0;
    }
}

int qel_icon_stamp_scan_log(const QelIconStampReader *log, const char *stamp, const char *exePath, unsigned char *work,
                            size_t workSize, QelIconStampLogScan *out)
{
    char head[QEL_ICON_STAMP_REFUSAL_SIZE];
    LineMatch m;
    memset(out, 0, sizeof *out);
    if (!log || !log->read || !work || workSize < kLogBlockBytes + 64) return -1;
    const int matching = refusal_match(stamp, head, sizeof head, &m) == 0;
    const int following = exePath && exePath[0];
    // The work room holds the block being read, then the line being gathered.
    unsigned char *block = work;
    unsigned char *line = work + kLogBlockBytes;
    const size_t lineRoom = workSize - kLogBlockBytes;
    size_t held = 0;
    int tooLong = 0;
    int result = 0;
    for (uint64_t at = 0; at < log->size && result == 0 && !out->refused;) {
        const size_t n = log->size - at < kLogBlockBytes ? size_t(log->size - at) : size_t(kLogBlockBytes);
        if (log->read(log->file, at, block, n) != 0) {
            result = -1;
            break;
        }
        at += n;
        for (size_t k = 0; k < n && !out->refused; ++k) {
            const unsigned char c = block[k];
            if (matching && feed(&m, c)) out->refused = 1;
            if (!following) continue;
            if (c == 10) {
                if (!tooLong) line_ends(line, held, exePath, out);
                held = 0;
                tooLong = 0;
            } else if (held < lineRoom) {
                line[held++] = c;
            } else {
                tooLong = 1;
            }
        }
    }
    // The last line needs no line feed of its own.
    if (result == 0 && following && !out->refused && !tooLong && held > 0) line_ends(line, held, exePath, out);
    if (result != 0) memset(out, 0, sizeof *out);
    return result;
}

// The log at `logPath` read once into `*scan`, in a work room of its own: 0; 1 when there is no log;
// -1 when it could not be read.
static int scan_log_file(const char *logPath, const char *stamp, const char *exePath, QelIconStampLogScan *scan)
{
    File f;
    int result = 0;
    memset(scan, 0, sizeof *scan);
    if (!logPath) return 1;
    const OpenResult opened = file_open(logPath, &f);
    if (opened == kMissing) return 1;
    if (opened != kOpened) return -1;
    const size_t room = kLogBlockBytes + kQelIconStampLineRoom;
    unsigned char *work = static_cast<unsigned char *>(malloc(room));
    QelIconStampReader reader;
    reader.read = file_read_at;
    reader.file = &f;
    reader.size = f.size;
    result = work ? qel_icon_stamp_scan_log(&reader, stamp, exePath, work, room, scan) : -1;
    free(work);
    file_close(&f);
    return result;
}

int qel_icon_stamp_refused_in_log(const char *logPath, const char *stamp)
{
    char head[QEL_ICON_STAMP_REFUSAL_SIZE];
    LineMatch m;
    QelIconStampLogScan scan;
    if (!logPath || refusal_match(stamp, head, sizeof head, &m) != 0) return 0;
    const int r = scan_log_file(logPath, stamp, NULL, &scan);
    return r < 0 ? -1 : scan.refused;
}

// ---- runs that cannot stamp here ----------------------------------------------------------------

namespace {

const char kUnwritable[] = "the program file or its folder cannot be written by this account";
const char kBackedOff[] = "the last runs could not stamp the program; the next try is a day after the last of them";
const char kBackedOffUntil[] = "the last runs could not stamp the program; the next try is after ";

}  // namespace

// 1 when the log's lines say that the last three runs on `exePath` could not stamp it, not a day
// ago, and the program has not been written since; the time of the next try in `*until`.
static int backed_off(const char *exePath, const QelIconStampLogScan *scan, QelIconStampClock *until)
{
    if (scan->failures < 3) return 0;
    QelIconStampClock now;
    QelIconStampClock written;
    qel_icon_stamp_clock_now(&now);
    const int known = qel_icon_stamp_clock_written(exePath, &written) == 0;
    return qel_icon_stamp_backed_off(&scan->last, &now, known ? &written : NULL, until);
}

// ---- should the tool run -------------------------------------------------------------------------

// should_run's rules, with the time of the next try in `*until` when the back-off holds the tool
// off. The log is read once, for its refusals and its lines about the program together.
static const char *reason_not_to_run(const char *exePath, const char *stamp, const char *logPath,
                                     QelIconStampClock *until)
{
    static const char kStampUnusable[] = "the stamp text is empty or too long";
    static const char kStampLineBreak[] = "the stamp text holds a line break";
    static const char kStampNotText[] = "the stamp text is not one the tool takes";
    static const char kUnreadable[] = "the program file cannot be read";
    static const char kNotPe[] = "the program file is not a PE program";
    static const char kStamped[] = "the program already carries this stamp";
    static const char kSigned[] = "the program is signed, and a stamp would break its signature";
    static const char kRefused[] = "the log shows this stamp refused";
    const char *reason = NULL;
    char carried[QEL_ICON_STAMP_READ_SIZE];
    QelIconStampLook look;
    QelIconStampLogScan scan;
    const size_t length = stamp ? strlen(stamp) : 0;
    if (length == 0 || length >= QEL_ICON_STAMP_TEXT_SIZE) {
        reason = kStampUnusable;
    } else if (strchr(stamp, 10) || strchr(stamp, 13)) {
        reason = kStampLineBreak;
    } else if (!qel_icon_stamp_is_utf8(stamp)) {
        reason = kStampNotText;
    } else {
        look_at_file(exePath, carried, sizeof carried, &look);
        if (look.found == kQelStampUnreadable) {
            reason = kUnreadable;
        } else if (look.found == kQelStampNotPe) {
            reason = kNotPe;
        } else if (look.found == kQelStampRead && look.stampSize == length && strcmp(carried, stamp) == 0) {
            reason = kStamped;
        } else if (look.isSigned) {
            reason = kSigned;
        } else {
            // A log that cannot be read holds nothing back.
            if (scan_log_file(logPath, stamp, exePath, &scan) != 0) memset(&scan, 0, sizeof scan);
            if (scan.refused) {
                reason = kRefused;
            } else if (qel_icon_stamp_unwritable(exePath)) {
                reason = kUnwritable;
            } else if (backed_off(exePath, &scan, until)) {
                reason = kBackedOff;
            }
        }
    }
    return reason;
}

int qel_icon_stamp_should_run(const char *exePath, const char *stamp, const char *logPath, const char **why)
{
    QelIconStampClock until;
    const char *reason = reason_not_to_run(exePath, stamp, logPath, &until);
    if (reason && why) *why = reason;
    return reason ? 0 : 1;
}

int qel_icon_stamp_should_run_reason(char *out, size_t size, const char *exePath, const char *stamp,
                                     const char *logPath)
{
    QelIconStampClock until;
    const char *why = reason_not_to_run(exePath, stamp, logPath, &until);
    const int run = why ? 0 : 1;
    if (out && size > 0) {
        out[0] = 0;
        if (why == kBackedOff) {
            char next[kQelIconStampClockText];
            qel_icon_stamp_clock_text(next, sizeof next, &until);
            const char *const parts[] = {kBackedOffUntil, next};
            qel_icon_stamp_join(out, size, QEL_ICON_STAMP_REASON_SIZE, parts, 2, 1);
        } else if (why) {
            qel_icon_stamp_join(out, size, QEL_ICON_STAMP_REASON_SIZE, &why, 1, 1);
        }
    }
    return run;
}
