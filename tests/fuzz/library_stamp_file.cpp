// The reading behind qel_icon_stamp_read_file over arbitrary files: raw input, or a small stamped
// program with the input written over its bytes at a place the input picks. The file is read
// through a reader that asks for nothing outside it, into an output of a size the input picks;
// nothing is written past that size, a result of 0 is a whole stamp without a stop byte, -1 leaves
// the output empty, and a reader that fails from some read on gives an unreadable file or, when
// the failing read was never needed, the same result. A stamp it claims is the one that two models of
// a loader find (searching tables by halves or in turn, with either of two player languages); the
// crafted programs of the library's tests seed it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "icon_stamp_tool.h"
#include "icon_stamp_program.h"
#include "pe_builder.h"
#include "stamp_fixtures.h"
#include "memory_file.h"

using namespace qel_test;

namespace {

// RT_RCDATA / "QEL_ICON_STAMP" / language 0 holding "dev blue", for a section at `rva`.
std::vector<uint8_t> stamp_tree(uint32_t rva)
{
    std::vector<uint8_t> t(0xA0, 0);
    put16(t, 0x0E, 1);                   // root: one id entry
    put32(t, 0x10, 10);
    put32(t, 0x14, 0x80000018u);
    put16(t, 0x18 + 0x0C, 1);            // names: one named entry
    put32(t, 0x28, 0x80000068u);
    put32(t, 0x2C, 0x80000030u);
    put16(t, 0x30 + 0x0E, 1);            // languages: one id entry
    put32(t, 0x40, 0);
    put32(t, 0x44, 0x48);
    put32(t, 0x48, rva + 0x90);          // data entry
    put32(t, 0x4C, 8);
    const char name[] = "QEL_ICON_STAMP";
    put16(t, 0x68, 14);
    for (int k = 0; k < 14; ++k) put16(t, 0x6A + 2 * size_t(k), uint8_t(name[k]));
    std::memcpy(t.data() + 0x90, "dev blue", 8);
    return t;
}

const std::vector<uint8_t> &stamped_program(bool pe32plus)
{
    static std::vector<uint8_t> built[2];
    std::vector<uint8_t> &b = built[pe32plus ? 1 : 0];
    if (b.empty()) {
        PeImage image = minimal_program(pe32plus);
        PeSection &rsrc = image.sections[size_t(section_index(image, ".rsrc"))];
        rsrc.bytes = stamp_tree(rsrc.virtualAddress);
        rsrc.virtualSize = uint32_t(rsrc.bytes.size());
        image.dirSize[kDirResource] = rsrc.virtualSize;
        b = build_pe(image);
    }
    return b;
}

int look(const std::vector<uint8_t> &file, size_t outSize, int failFrom, std::vector<char> &out, QelIconStampLook *l,
         int *reads)
{
    MemoryFile m = {file.data(), file.size(), 0, failFrom};
    QelIconStampReader reader;
    reader.read = memory_read;
    reader.file = &m;
    reader.size = file.size();
    out.assign(outSize + 1, 'x');
    const int r = qel_icon_stamp_look(&reader, outSize ? out.data() : nullptr, outSize, l);
    if (out[outSize] != 'x') std::abort();  // written past the size given
    if (reads) *reads = m.reads;
    return r;
}

// ---- two loaders, as models of what a program's loader finds ----------------------------------

// The image as a loader maps it: the headers, then each section over its virtual size rounded up
// to the section alignment, its raw data first and zeros after it. A place two sections claim has
// no answer any two loaders agree on (and no loader maps such a program to run it).
struct Image {
    const std::vector<uint8_t> *file = nullptr;
    uint64_t headers = 0;
    uint64_t alignment = 1;
    uint64_t table = 0;
    uint32_t sections = 0;
    uint32_t resourceRva = 0;
    mutable bool undefined = false;
};

enum { kOutside = -1, kTwoSections = -3 };

uint32_t file16(const std::vector<uint8_t> &f, uint64_t at) { return at + 2 <= f.size() ? get16(f, size_t(at)) : 0; }
uint32_t file32(const std::vector<uint8_t> &f, uint64_t at) { return at + 4 <= f.size() ? get32(f, size_t(at)) : 0; }

bool image_of(const std::vector<uint8_t> &f, Image *image)
{
    if (f.size() < 64 || f[0] != 'M' || f[1] != 'Z') return false;
    const uint64_t nt = file32(f, 60);
    if (nt + 24 > f.size() || file32(f, nt) != 0x4550) return false;
    const uint64_t opt = nt + 24;
    const uint32_t magic = file16(f, opt);
    const uint64_t dirs = opt + (magic == 0x20B ? 112 : 96);
    image->file = &f;
    image->headers = file32(f, opt + 60);
    image->alignment = file32(f, opt + 32) ? file32(f, opt + 32) : 1;
    image->table = opt + file16(f, nt + 20);
    image->sections = file16(f, nt + 6);
    image->resourceRva = file32(f, dirs - 4) > 2 ? file32(f, dirs + 16) : 0;
    return true;
}

int image_byte(const Image &image, uint64_t rva)
{
    const std::vector<uint8_t> &f = *image.file;
    int found = kOutside;
    for (uint32_t i = 0; i < image.sections; ++i) {
        const uint64_t s = image.table + 40 * uint64_t(i);
        const uint64_t virtualSize = file32(f, s + 8), va = file32(f, s + 12), raw = file32(f, s + 16),
                       rawAt = file32(f, s + 20);
        const uint64_t size = virtualSize ? virtualSize : raw;
        const uint64_t extent = (size + image.alignment - 1) / image.alignment * image.alignment;
        if (rva < va || rva - va >= extent) continue;
        if (found != kOutside) return kTwoSections;
        const uint64_t off = rva - va;
        found = off < raw && rawAt + off < f.size() ? f[size_t(rawAt + off)] : 0;
    }
    if (found != kOutside) return found;
    return rva < image.headers && rva < f.size() ? f[size_t(rva)] : kOutside;
}

// Whether all `n` bytes at `rva` were read; a place of two sections marks the image undefined.
bool image_read(const Image &image, uint64_t rva, size_t n, uint8_t *to)
{
    for (size_t k = 0; k < n; ++k) {
        const int b = image_byte(image, rva + k);
        if (b == kTwoSections) image.undefined = true;
        if (b < 0) return false;
        to[k] = uint8_t(b);
    }
    return true;
}

bool image32(const Image &image, uint64_t rva, uint32_t *v)
{
    uint8_t b[4];
    if (!image_read(image, rva, 4, b)) return false;
    *v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
}

const char16_t kStampName[] = u"QEL_ICON_STAMP";
const uint32_t kStampNameLength = 14;

// Where a resource name at `at` sorts against QEL_ICON_STAMP: the name of the query compared unit
// by unit with the stored one up to its length, as wcsncmp does. `folded`: compared without letter
// case. -2 when the name cannot be read.
int name_order(const Image &image, uint64_t at, bool folded)
{
    uint8_t b[2];
    if (!image_read(image, at, 2, b)) return -2;
    const uint32_t length = uint32_t(b[0]) | uint32_t(b[1]) << 8;
    for (uint32_t k = 0; k < length; ++k) {
        uint8_t c[2];
        if (!image_read(image, at + 2 + 2 * uint64_t(k), 2, c)) return -2;
        uint32_t stored = uint32_t(c[0]) | uint32_t(c[1]) << 8;
        const uint32_t query = k < kStampNameLength ? uint32_t(kStampName[k]) : 0;
        if (folded && stored >= 'a' && stored <= 'z') stored -= 'a' - 'A';
        if (query != stored) return query < stored ? -1 : 1;
        if (query == 0) break;
    }
    return length == kStampNameLength ? 0 : kStampNameLength < length ? -1 : 1;
}

// One level of the tree: the target of the entry found, as an offset from the root, or false.
// By halves (the loader that searches sorted tables, the id read as 16 bits), or in turn (a loader
// that takes the first match, names without letter case, ids as the whole field).
bool find_level(const Image &image, uint64_t root, uint64_t table, long id, bool wantTable, bool byHalves,
                uint32_t *target)
{
    uint8_t head[16];
    if (!image_read(image, table, 16, head)) return false;
    const uint32_t named = uint32_t(head[12]) | uint32_t(head[13]) << 8;
    const uint32_t ids = uint32_t(head[14]) | uint32_t(head[15]) << 8;
    const auto entry = [&](uint32_t k, uint32_t *nameField, uint32_t *to) {
        return image32(image, table + 16 + 8 * uint64_t(k), nameField) && image32(image, table + 20 + 8 * uint64_t(k), to);
    };
    const auto take = [&](uint32_t to) {
        if (((to & 0x80000000u) != 0) != wantTable) return false;
        *target = to & 0x7FFFFFFFu;
        return true;
    };
    if (byHalves) {
        long lo = id < 0 ? 0 : long(named);
        long hi = id < 0 ? long(named) - 1 : long(named) + long(ids) - 1;
        while (lo <= hi) {
            const long pos = (lo + hi) / 2;
            uint32_t nameField = 0, to = 0;
            if (!entry(uint32_t(pos), &nameField, &to)) return false;
            int order = 0;
            if (id >= 0) {
                const uint32_t have = nameField & 0xFFFFu;
                order = uint32_t(id) == have ? 0 : uint32_t(id) < have ? -1 : 1;
            } else {
                order = name_order(image, root + (nameField & 0x7FFFFFFFu), false);
                if (order == -2) return false;
            }
            if (order == 0) return take(to);
            if (order < 0) hi = pos - 1;
            else lo = pos + 1;
        }
        return false;
    }
    for (uint32_t k = 0; k < named + ids; ++k) {
        uint32_t nameField = 0, to = 0;
        if (!entry(k, &nameField, &to)) return false;
        const bool isNamed = (nameField & 0x80000000u) != 0;
        if (id >= 0 && !isNamed && nameField == uint32_t(id)) return take(to);
        if (id < 0 && isNamed && name_order(image, root + (nameField & 0x7FFFFFFFu), true) == 0) return take(to);
    }
    return false;
}

// The language: neutral first, then the player's, then the table's first data entry.
bool find_language(const Image &image, uint64_t root, uint64_t table, uint32_t player, bool byHalves, uint32_t *target)
{
    if (find_level(image, root, table, 0, false, byHalves, target)) return true;
    if (find_level(image, root, table, long(player), false, byHalves, target)) return true;
    uint8_t head[16];
    if (!image_read(image, table, 16, head)) return false;
    const uint32_t entries = (uint32_t(head[12]) | uint32_t(head[13]) << 8) + (uint32_t(head[14]) | uint32_t(head[15]) << 8);
    for (uint32_t k = 0; k < entries; ++k) {
        uint32_t to = 0;
        if (!image32(image, table + 20 + 8 * uint64_t(k), &to)) return false;
        if ((to & 0x80000000u) == 0) {
            *target = to;
            return true;
        }
    }
    return false;
}

int loader_stamp_in(const Image &image, bool byHalves, uint32_t player, char *out);

// What a loader gives through qel_icon_stamp_read into `out` (room for QEL_ICON_STAMP_READ_SIZE):
// 0 with the text, -1 when the text does not fit, -2 when it finds no stamp, -3 when the image
// has places that two sections claim.
int loader_stamp(const std::vector<uint8_t> &file, bool byHalves, uint32_t player, char *out)
{
    Image image;
    if (!image_of(file, &image)) return -2;
    const int r = loader_stamp_in(image, byHalves, player, out);
    return image.undefined ? -3 : r;
}

int loader_stamp_in(const Image &image, bool byHalves, uint32_t player, char *out)
{
    if (image.resourceRva == 0) return -2;
    const uint64_t root = image.resourceRva;
    uint32_t names = 0, languages = 0, entry = 0, rva = 0, size = 0;
    if (!find_level(image, root, root, 10, true, byHalves, &names)) return -2;
    if (!find_level(image, root, root + names, -1, true, byHalves, &languages)) return -2;
    if (!find_language(image, root, root + languages, player, byHalves, &entry)) return -2;
    if (!image32(image, root + entry, &rva) || !image32(image, root + entry + 4, &size) || size == 0) return -2;
    // Enough of the data to know the text and whether it fits.
    const size_t n = size < QEL_ICON_STAMP_READ_SIZE + 1 ? size_t(size) : size_t(QEL_ICON_STAMP_READ_SIZE + 1);
    std::vector<uint8_t> bytes(n);
    if (!image_read(image, rva, n, bytes.data())) return -2;
    return qel_icon_stamp_read(out, QEL_ICON_STAMP_READ_SIZE, bytes.data(), n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4) return 0;
    const unsigned mode = data[0];
    const size_t outSize = data[1];
    const int failAt = data[2];
    std::vector<uint8_t> file;
    if (mode & 8) {
        // Over one of the crafted programs, at an offset the input picks.
        static const std::vector<StampFixture> fixtures = stamp_fixtures();
        file = fixtures[size_t(data[3]) % fixtures.size()].program;
        const size_t at = (size_t(data[2]) * 8 + 0x400) % file.size();
        for (size_t k = 4; k < size && at + k - 4 < file.size(); ++k) file[at + k - 4] = data[k];
    } else if (mode & 1) {
        // Over a stamped program, at an offset the input picks.
        file = stamped_program((mode & 2) != 0);
        const size_t at = size_t(data[3]) * 8 % file.size();
        for (size_t k = 4; k < size && at + k - 4 < file.size(); ++k) file[at + k - 4] = data[k];
        if (mode & 4) file.resize(file.size() - size_t(data[3]) % file.size());
    } else {
        file.assign(data + 4, data + size);
    }

    std::vector<char> out;
    QelIconStampLook found;
    int reads = 0;
    const int r = look(file, outSize, -1, out, &found, &reads);
    if (r == 0) {
        if (found.found != kQelStampRead || outSize == 0) std::abort();
        const size_t len = std::strlen(out.data());
        if (len >= outSize || len > found.stampSize) std::abort();
        for (size_t k = 0; k < len; ++k)
            if (out[k] == 10 || out[k] == 13) std::abort();
    } else if (r != -1 || found.found == kQelStampRead || (outSize && out[0] != 0)) {
        std::abort();
    }
    if (found.found == kQelStampUnreadable) std::abort();  // the memory reader never fails

    // A larger output changes only whether the stamp fits.
    std::vector<char> wide;
    QelIconStampLook again;
    look(file, QEL_ICON_STAMP_READ_SIZE, -1, wide, &again, nullptr);
    const bool fitted = found.found == kQelStampRead || found.found == kQelStampTooLong;
    const bool fitsNow = again.found == kQelStampRead || again.found == kQelStampTooLong;
    if (fitted != fitsNow || again.isSigned != found.isSigned) std::abort();
    if (r == 0 && std::strcmp(out.data(), wide.data()) != 0) std::abort();

    // A stamp is claimed only where every loader finds that same stamp: by halves or in turn,
    // whatever the player's language.
    if (fitsNow) {
        for (bool byHalves : {true, false}) {
            for (uint32_t player : {1033u, 1031u}) {
                char loaderText[QEL_ICON_STAMP_READ_SIZE];
                const int l = loader_stamp(file, byHalves, player, loaderText);
                if (l == -3) continue;
                if (l == -2 || (l == 0) != (again.found == kQelStampRead)) std::abort();
                if (l == 0 && std::strcmp(loaderText, wide.data()) != 0) std::abort();
            }
        }
    }

    // A reader that fails from some read on.
    if (reads > 0) {
        const int failFrom = failAt % (reads + 1);
        QelIconStampLook failed;
        look(file, outSize, failFrom, out, &failed, nullptr);
        if (failFrom < reads && failed.found != kQelStampUnreadable) std::abort();
        if (failFrom == reads && failed.found != found.found) std::abort();
    }
    return 0;
}
