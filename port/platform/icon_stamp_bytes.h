// What every source of the library shares, not installed: the little-endian readers and writer,
// usable at any alignment, and the way a call fails with a reason text. File bytes are read only
// through them, after the bound that covers them; every bound is an unsigned 64-bit sum of 16- and
// 32-bit fields, so no sum wraps on any host.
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

static inline uint64_t rd64(const unsigned char *p)
{
    return uint64_t(rd32(p)) | uint64_t(rd32(p + 4)) << 32;
}

static inline void le16(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}

static inline int refuse(const char **why, const char *text)
{
    if (why) *why = text;
    return -1;
}

#endif
