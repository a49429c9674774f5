// Finding a stamp on Windows: the running program's own, through its module.
#ifdef _WIN32

#include "qel_icon_stamp.h"
#include "icon_stamp_program.h"
#include "pe_format.h"

#include <windows.h>

// Whether the `n` bytes at `bytes` lie inside the image of the module `self`. The loader hands on
// a resource's size as its data entry claims it, however far past the image that reaches; the
// image's own SizeOfImage bounds it (the loader mapped and checked the headers it reads here).
static int inside_image(HMODULE self, const void *bytes, uint64_t n)
{
    const unsigned char *base = reinterpret_cast<const unsigned char *>(self);
    const unsigned char *at = static_cast<const unsigned char *>(bytes);
    const uint64_t optionalAt = qel_pe_optional_at(qel_rd32(base + kQelDosPeOffset));
    const uint64_t imageSize = qel_rd32(base + optionalAt + kQelOptSizeOfImage);
    if (at < base) return 0;
    const uint64_t offset = uint64_t(at - base);
    return offset <= imageSize && imageSize - offset >= n ? 1 : 0;
}

int qel_icon_stamp_read_own(char *out, size_t size)
{
    if (!out || size == 0) return -1;
    out[0] = 0;
    // The running program's module and its resources stay loaded for its whole life: nothing here
    // is released.
    HMODULE self = GetModuleHandleW(NULL);
    HRSRC found = self ? FindResourceExW(self, MAKEINTRESOURCEW(10), kQelStampResourceNameWide,
                                         MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL))
                       : NULL;
    const DWORD n = found ? SizeofResource(self, found) : 0;
    HGLOBAL loaded = n ? LoadResource(self, found) : NULL;
    const void *bytes = loaded ? LockResource(loaded) : NULL;
    return bytes && inside_image(self, bytes, n) ? qel_icon_stamp_read(out, size, bytes, n) : -1;
}

#endif
