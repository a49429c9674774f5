#include "icon_stamp.h"

#include <cstdio>
#include <cstring>

// File bytes are read only through the readers below, after the bound that covers them; every
// bound is an unsigned 64-bit sum of 16- and 32-bit fields, so no sum wraps on any host.

static uint32_t rd16(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}

static uint32_t rd32(const unsigned char *p)
{
    return rd16(p) | rd16(p + 2) << 16;
}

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
    return strncmp(at + sizeof marker - 1, head, size_t(r)) == 0 ? 1 : 0;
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

// ---- game side: stamp text, read-back, quoting -----------------------------------------------

int qel_icon_stamp_text(char *out, size_t size, const char *label, const char *disc)
{
    if (!out || size == 0) return -1;
    out[0] = 0;
    if (!disc || disc[0] == 0) return -1;
    const char *l = label && label[0] ? label : "dev";
    const int r = snprintf(out, size, "%s %s", l, disc);
    if (r < 0 || size_t(r) >= size) {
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

// The parsed headers of one PE image; it points into the bytes given to pe_parse.
struct Pe {
    const unsigned char *p;
    uint64_t n;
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
};

}  // namespace

// Directories that must not move: import, exception, TLS, import address table.
static const unsigned kept[4] = {1, 3, 9, 12};

static int pe_parse(const unsigned char *p, size_t size, Pe *pe)
{
    *pe = Pe();
    const uint64_t n = size;
    if (!p || n < 64 || p[0] != 0x4D || p[1] != 0x5A) return -1;
    const uint64_t at = rd32(p + 60);
    if (at > n || n - at < 24) return -1;
    if (p[at] != 0x50 || p[at + 1] != 0x45 || p[at + 2] != 0 || p[at + 3] != 0) return -1;

    pe->coff = p + at + 4;
    pe->machine = rd16(pe->coff);
    pe->sections = rd16(pe->coff + 2);
    pe->opt = pe->coff + 20;
    const uint64_t optSize = rd16(pe->coff + 16);
    if (at + 24 + optSize > n || optSize < 24) return -1;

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
        return -1;
    }
    pe->entry = rd32(pe->opt + 16);
    pe->sizeOfImage = rd32(pe->opt + 56);
    if (pe->dirs > 16 || optSize < dirAt + 8 * uint64_t(pe->dirs)) return -1;

    pe->sec = pe->opt + optSize;
    pe->dir = pe->opt + dirAt;
    if (at + 24 + optSize + 40 * uint64_t(pe->sections) > n || pe->sections == 0) return -1;
    pe->p = p;
    pe->n = n;
    return 0;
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
static uint64_t sec_image_end(const Pe *pe, uint32_t i)
{
    const uint64_t v = sec_virtual_size(pe, i);
    const uint64_t r = sec_raw_size(pe, i);
    return sec_va(pe, i) + (v > r ? v : r);
}

int qel_icon_stamp_pe_check(const void *aBytes, size_t an, const void *bBytes, size_t bn, const char **why)
{
    const unsigned char *a = static_cast<const unsigned char *>(aBytes);
    const unsigned char *b = static_cast<const unsigned char *>(bBytes);
    Pe x;
    Pe y;
    if (pe_parse(a, an, &x) != 0) return refuse(why, "the program is not a PE file");
    if (pe_parse(b, bn, &y) != 0) return refuse(why, "the stamped copy is not a PE file");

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

    const uint64_t copySize = bn;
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

    const uint64_t programSize = an;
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
        if (memcmp(a + ptr, b + sec_raw_pointer(&y, i), size_t(raw)) != 0)
            return refuse(why, "a section before the resources changed its bytes");
    }
    return 0;
}
