#include "pe_checksum.h"

#include "pe_format.h"

uint32_t qel_rsrc_checksum(QelPeFile fd, uint64_t size, uint64_t checksumAt, uint8_t *buffer, uint32_t bufferSize,
                           uint32_t *sum)
{
    uint64_t total = 0;
    uint32_t result = 0;
    // With an even block size every block starts at an even offset, as the 16-bit words do.
    for (uint64_t at = 0; at < size && result == 0;) {
        const uint64_t n = size - at < bufferSize ? size - at : bufferSize;
        result = qel_pe_file_read(fd, buffer, n, at);
        for (uint64_t b = checksumAt; b < checksumAt + 4; ++b)
            if (b >= at && b < at + n) buffer[b - at] = 0;
        if (result == 0) total = qel_pe_sum_add(total, buffer, n);
        at += n;
    }
    if (result == 0) *sum = uint32_t(qel_pe_sum_fold(total) + size);
    return result;
}
