// Writes a new resource section into a PE file so that the program still loads and runs as before,
// and nothing appended after its sections (symbol tables, installer payloads, game data) is lost.
// Where the section goes is planned first (resource_placement.h); everything is planned and the
// section built before the first byte is written, and the file's new length is reserved first, so a
// refusal or a full disk leaves the file as it was.
#ifndef QEL_PE_RESOURCE_REWRITE_H
#define QEL_PE_RESOURCE_REWRITE_H

#include <stdint.h>

#include "pe_file.h"
#include "pe_format.h"
#include "resource_list.h"

// `fd` is open for reading and writing. Sorts `list`. Returns 0 or an error code. A CheckSum that
// is not 0 is recomputed over the whole file, unless `leaveChecksum`: then the caller does it.
uint32_t qel_rsrc_rewrite(QelPeFile fd, QelResourceList *list, int leaveChecksum);

#endif  // QEL_PE_RESOURCE_REWRITE_H
