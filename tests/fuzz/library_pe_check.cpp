// The same-program check over a valid program (by a flag, one with appended data) and a copy
// mutated by the input (and, by a flag, a mutated program too, or two images taken raw from the
// input). Both are exact heap blocks, so a read outside either image is reported; a refusal always
// carries one of the check's reasons. The check on the two read in pieces, in blocks of a size the
// input picks, gives the same result and reason and asks for nothing outside either. The look for a
// signature runs over the copy too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "icon_stamp_tool.h"
#include "pe_builder.h"

using namespace qel_test;

static bool known_reason(const char *why)
{
    static const char *const reasons[] = {
        "the program is not a PE file",
        "the stamped copy is not a PE file",
        "the machine, image base or entry point changed",
        "the stamped copy has no resources",
        "an import, exception or TLS directory moved",
        "a section of the stamped copy lies outside the file or the image",
        "the stamped copy's sections overlap or are out of order",
        "the stamped copy's sections leave a gap in its image",
        "the stamped copy's relocations lie outside its sections",
        "the stamped copy's symbol table pointer lies inside its sections or past its end",
        "a section before the resources is missing",
        "a section before the resources changed its name, place or flags",
        "a section of the program lies outside its file",
        "a section before the resources changed its bytes",
        "the data appended after the program's sections is missing or changed",
    };
    for (const char *r : reasons)
        if (std::strcmp(why, r) == 0) return true;
    return false;
}

static std::vector<uint8_t> grown(bool pe32plus)
{
    PeImage c = minimal_program(pe32plus);
    PeSection &rsrc = c.sections[3];
    rsrc.bytes.resize(0x1800, 0x77);
    rsrc.virtualSize = 0x1800;
    c.dirSize[kDirResource] = 0x1800;
    c.sections[4].virtualAddress = 0x6000;
    c.dirRva[kDirBaseReloc] = 0x6000;
    c.overlay.assign(36, 0x53);
    c.symbolCount = 2;
    c.symbolPointer = uint32_t(build_pe(c).size() - 36);
    return build_pe(c);
}

// A program with appended data: the same bytes that end the grown copy.
static std::vector<uint8_t> with_appended_data(bool pe32plus)
{
    PeImage p = minimal_program(pe32plus);
    p.overlay.assign(36, 0x53);
    return build_pe(p);
}

// A reader over an exact block that aborts on a piece outside it.
static int read_piece(void *file, uint64_t at, void *to, size_t n)
{
    const std::vector<uint8_t> *bytes = static_cast<const std::vector<uint8_t> *>(file);
    if (n == 0 || at > bytes->size() || n > bytes->size() - at) std::abort();
    std::memcpy(to, bytes->data() + at, n);
    return 0;
}

static void mutate(std::vector<uint8_t> &image, const uint8_t *&p, const uint8_t *end, unsigned count)
{
    for (unsigned k = 0; k < count && end - p >= 3; ++k, p += 3) {
        const size_t at = (size_t(p[0]) << 8 | p[1]);
        if (at < image.size()) image[at] = p[2];
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) return 0;
    static const std::vector<uint8_t> programs[2] = {build_pe(minimal_program(false)), build_pe(minimal_program(true))};
    static const std::vector<uint8_t> copies[2] = {grown(false), grown(true)};
    static const std::vector<uint8_t> appending[2] = {with_appended_data(false), with_appended_data(true)};
    const uint8_t flags = data[0];
    const uint8_t cut = data[1];
    const uint8_t *p = data + 2;
    const uint8_t *end = data + size;

    std::vector<uint8_t> a, b;
    if (flags & 0x80) {
        // Two images straight from the input, split at a point it names.
        const size_t rest = size_t(end - p);
        const size_t split = rest ? (size_t(cut) << 4) % (rest + 1) : 0;
        a.assign(p, p + split);
        b.assign(p + split, end);
    } else {
        const int form = flags & 1;
        a = (flags & 32) ? appending[form] : programs[form];
        b = (flags & 2) ? copies[form] : programs[form];
        if (flags & 4) mutate(a, p, end, 2);
        mutate(b, p, end, 64);
        if (flags & 8) b.resize(b.size() > cut ? b.size() - cut : 0);
        if (flags & 16) a.resize(a.size() > cut ? a.size() - cut : 0);
    }
    a.shrink_to_fit();
    b.shrink_to_fit();
    const char *why = "untouched";
    const int r = qel_icon_stamp_pe_check(a.empty() ? nullptr : a.data(), a.size(), b.empty() ? nullptr : b.data(),
                                          b.size(), &why);
    if (r == 0 && std::strcmp(why, "untouched") != 0) std::abort();
    if (r != 0 && (r != -1 || !known_reason(why))) std::abort();
    // A program is always the same program as itself when it passes as a copy at all.
    if (r == 0 && qel_icon_stamp_pe_check(b.data(), b.size(), b.data(), b.size(), nullptr) != 0) std::abort();
    const QelIconStampReader ra{read_piece, &a, a.size()}, rb{read_piece, &b, b.size()};
    size_t heads = 0;
    if (qel_icon_stamp_pe_check_room(&ra, &rb, &heads) != 0) std::abort();
    std::vector<uint8_t> work(heads + 2 * (size_t(cut % 16) + 1));
    const char *inPieces = "untouched";
    if (qel_icon_stamp_pe_check_read(&ra, &rb, work.data(), work.size(), &inPieces) != r || std::strcmp(inPieces, why) != 0)
        std::abort();
    // The tool's look for a signature reads the same headers from the same exact block.
    const int signedCopy = qel_icon_stamp_signed(b.empty() ? nullptr : b.data(), b.size());
    if (signedCopy != 0 && signedCopy != 1) std::abort();
    return 0;
}
