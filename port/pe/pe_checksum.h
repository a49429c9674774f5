// The PE checksum of a file on disk, read in blocks through a buffer the caller owns, so that a
// file of any size is summed with the heap it already has. The sum itself is the format's
// (qel_pe_sum_add, qel_pe_sum_fold in pe_format.h).
#ifndef QEL_PE_CHECKSUM_H
#define QEL_PE_CHECKSUM_H

#include <stdint.h>

#include "pe_file.h"

// The PE checksum of the `size` bytes of the file, the 4 bytes at `checksumAt` counted as zero,
// read through `buffer` in blocks of `bufferSize` bytes (even, not 0).
// Returns 0, or an error code with `*sum` unset.
uint32_t qel_rsrc_checksum(QelPeFile fd, uint64_t size, uint64_t checksumAt, uint8_t *buffer, uint32_t bufferSize,
                           uint32_t *sum);

#endif  // QEL_PE_CHECKSUM_H
