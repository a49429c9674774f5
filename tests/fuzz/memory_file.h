// A file held in memory, read through the library's reader seam by the fuzz targets: a read
// outside the file aborts (the library asked for bytes it had not bounded), and from the
// `failFrom`th read on every read fails, so that each target also meets a file that stops being
// readable part way.
#ifndef QEL_FUZZ_MEMORY_FILE_H
#define QEL_FUZZ_MEMORY_FILE_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

struct MemoryFile {
    const uint8_t *bytes;
    uint64_t size;
    int reads;
    int failFrom;  // -1: never
};

inline int memory_read(void *file, uint64_t at, void *to, size_t n)
{
    MemoryFile *m = static_cast<MemoryFile *>(file);
    if (at > m->size || m->size - at < n) std::abort();
    if (m->failFrom >= 0 && m->reads >= m->failFrom) return -1;
    m->reads += 1;
    if (n) std::memcpy(to, m->bytes + at, n);
    return 0;
}

#endif
