// The library's little-endian readers, usable at any alignment, shared by its sources. Not
// installed. File bytes are read only through them, after the bound that covers them; every bound
// is an unsigned 64-bit sum of 16- and 32-bit fields, so no sum wraps on any host.
#ifndef QEL_ICON_STAMP_BYTES_H
#define QEL_ICON_STAMP_BYTES_H

#include <stdint.h>

static inline uint32_t rd16(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}

static inline uint32_t rd32(const unsigned char *p)
{
    return rd16(p) | rd16(p + 2) << 16;
}

#endif
