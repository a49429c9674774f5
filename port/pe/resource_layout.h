// Lays out a resource section the way the platform's loader expects it: the three directory levels
// (each table with its string-named entries first, sorted by upper-cased name, then its integer ids
// ascending), the data entries, the name strings, then the resources' bytes, each 8-byte aligned.
// One function does both passes, so the measured size and the written bytes cannot disagree.
#ifndef QEL_PE_RESOURCE_LAYOUT_H
#define QEL_PE_RESOURCE_LAYOUT_H

#include <stdint.h>

#include "pe_file.h"
#include "resource_list.h"

// `list` must be sorted (qel_rsrc_list_sort). Gives the section's length in `*size`; when `out` is
// not null also writes the section for the virtual address `sectionRva` into `out` (at least
// `*size` bytes, zero-filled by the caller), reading bytes that are still in the file from `fd`.
// Returns 0 or an error code.
uint32_t qel_rsrc_layout(const QelResourceList *list, uint32_t sectionRva, QelPeFile fd, uint8_t *out, uint64_t *size);

#endif  // QEL_PE_RESOURCE_LAYOUT_H
