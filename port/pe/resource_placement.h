// Where a new resource section goes, planned from the headers before a byte is written. The rules,
// first that fits:
//   1. in place, when the section fits the old resource section's raw size and the virtual room
//      before the next section;
//   2. grow the old resource section and move the sections after it up, when those are only base
//      relocations and discardable debug sections (nothing else refers to them);
//   3. a new section after the last one, when the section table has room for one more header.
// The plan also says where what follows the sections goes: the appended data, the certificate
// table, the COFF symbols and the debug data that is named by file offset alone.
#ifndef QEL_PE_RESOURCE_PLACEMENT_H
#define QEL_PE_RESOURCE_PLACEMENT_H

#include <stdint.h>

#include "pe_file.h"
#include "resource_tree.h"  // the error codes, and the PE headers

// Debug directory entries past this many are not followed: the update is refused instead.
static constexpr uint32_t kQelRsrcMaxDebugEntries = 64;

enum QelRsrcRule : uint32_t { kQelRsrcInPlace = 1, kQelRsrcGrow = 2, kQelRsrcAppend = 3 };

struct QelRsrcPlan {
    uint32_t rule;
    uint32_t index;            // the section that holds the new resources (sectionCount: a new one)
    QelPeSection section;      // its header after the update
    uint32_t resourceSize;     // the resource directory's Size: the tree's own length
    uint64_t sectionAt;        // file offset of its raw data
    uint64_t movedFrom;        // rule 2: the sections from this index on move
    uint64_t virtualShift;
    uint64_t fileShift;
    uint64_t blockStart;       // the bytes from here to the end of the file move by blockShift...
    int64_t blockShift;        // (down, when the last section gives back room)
    uint64_t certStart;        // ...without the certificate table, which is dropped
    uint64_t certLength;
    uint64_t zeroStart[2];     // ranges filled with zeros
    uint64_t zeroEnd[2];
    uint64_t newSize;
    uint32_t symbolPointer;
    uint32_t symbolCount;
    int64_t initializedDelta;
    uint64_t headWrite;        // bytes of the header buffer written back
    uint64_t debugAt;          // where the rewritten debug directory entries go (debugCount of them)
    uint32_t debugCount;
    uint8_t debugEntries[kQelDebugEntrySize * kQelRsrcMaxDebugEntries];
};

// Where a byte of the moving block lands (the block never moves below the section before it).
static inline uint64_t qel_rsrc_moved_to(uint64_t offset, const QelRsrcPlan *plan)
{
    return uint64_t(int64_t(offset) + plan->blockShift);
}

// Plans a resource section of `size` bytes for the file `fd`, whose first `headLength` bytes are at
// `head` and whose headers are `pe`. Reads only (the debug entries, long section names). Returns 0,
// kQelErrorNotSupported when no rule fits or a debug entry would be left stale, or
// kQelErrorFileTooLarge when the result would pass 32-bit offsets.
uint32_t qel_rsrc_plan(QelPeFile fd, const uint8_t *head, uint64_t headLength, const QelPeHeaders *pe, uint64_t size,
                       QelRsrcPlan *plan);

#endif  // QEL_PE_RESOURCE_PLACEMENT_H
