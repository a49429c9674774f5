// The reading behind qel_icon_stamp_read_file over arbitrary files: raw input, or a small stamped
// program with the input written over its bytes at a place the input picks. The file is read
// through a reader that asks for nothing outside it, into an output of a size the input picks;
// nothing is written past that size, a result of 0 is a whole stamp without a stop byte, -1 leaves
// the output empty, and a reader that fails from some read on gives an unreadable file or, when
// the failing read was never needed, the same result.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "icon_stamp.h"
#include "icon_stamp_program.h"
#include "pe_builder.h"

using namespace qel_test;

namespace {

struct MemoryFile {
    const uint8_t *bytes;
    uint64_t size;
    int reads;
    int failFrom;  // -1: never
};

int memory_read(void *file, uint64_t at, void *to, size_t n)
{
    MemoryFile *m = static_cast<MemoryFile *>(file);
    if (at > m->size || m->size - at < n) std::abort();
    if (m->failFrom >= 0 && m->reads >= m->failFrom) return -1;
    m->reads += 1;
    if (n) std::memcpy(to, m->bytes + at, n);
    return 0;
}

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4) return 0;
    const unsigned mode = data[0];
    const size_t outSize = data[1];
    const int failAt = data[2];
    std::vector<uint8_t> file;
    if (mode & 1) {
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
