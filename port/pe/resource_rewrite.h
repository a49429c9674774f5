// Writes a new resource section into a PE file so that the program still loads and runs as before,
// and nothing appended after its sections (symbol tables, installer payloads, game data) is lost.
//
// Placement, first rule that fits:
//   1. in place, when the section fits the old resource section's raw size and the virtual room
//      before the next section;
//   2. grow the old resource section and move the sections after it up, when those are only base
//      relocations and discardable debug sections (nothing else refers to them);
//   3. a new section after the last one, when the section table has room for one more header.
// Only the file from the resource section on is written: the tail is moved in blocks through one
// fixed buffer, and the heap holds the new section and that buffer, whatever the file's size.
// Everything is planned and the section built before the first byte is written, and the file's
// new length is reserved first, so a refusal or a full disk leaves the file as it was.
#pragma once

#include <stdint.h>

#include "pe_file.h"
#include "resource_list.h"

// `fd` is open for reading and writing. Sorts `list`. Returns 0 or an error code. A CheckSum that
// is not 0 is recomputed over the whole file, unless `leaveChecksum`: then the caller does it.
uint32_t qel_rsrc_rewrite(QelPeFile fd, QelResourceList *list, int leaveChecksum);

// The PE checksum's sum: `n` bytes that start at an even offset of the file, as little-endian
// 16-bit words (an odd last byte is the low half of a word), added to `sum`; then folded to 16 bits.
uint64_t qel_pe_sum_add(uint64_t sum, const uint8_t *p, uint64_t n);
uint32_t qel_pe_sum_fold(uint64_t sum);

// The PE checksum of the `size` bytes of the file, the 4 bytes at `checksumAt` counted as zero,
// read through `buffer` in blocks of `bufferSize` bytes (even, not 0).
// Returns 0, or an error code with `*sum` unset.
uint32_t qel_rsrc_checksum(QelPeFile fd, uint64_t size, uint64_t checksumAt, uint8_t *buffer, uint32_t bufferSize,
                           uint32_t *sum);
