// The resources an update holds between qel_pe_update_begin and qel_pe_update_end: one entry per
// type, name and language. Bytes given to qel_pe_update_put are copied; bytes that were already in the
// file stay there (only their offset is kept) until the new section is built, so the heap holds no
// second copy of a program's existing resources.
#ifndef QEL_PE_RESOURCE_LIST_H
#define QEL_PE_RESOURCE_LIST_H

#include <stdint.h>

#include "resource_tree.h"

struct QelResourceEntry {
    QelResourceKey type;
    QelResourceKey name;
    uint32_t language;
    uint32_t size;
    uint32_t codePage;
    uint8_t *data;        // owned copy, or null when the bytes are still in the file
    uint64_t fileOffset;  // where the bytes are in the file, when `data` is null
};

struct QelResourceList {
    QelResourceEntry *entries;
    uint32_t count;
    uint32_t capacity;
};

// Adds the entry or replaces the one with the same type, name and language. Takes ownership of the
// keys and of `data` (also on failure). Returns 0 or an error code.
uint32_t qel_rsrc_list_put(QelResourceList *list, QelResourceEntry *entry);

// Removes the entry with this type, name and language, if there is one.
void qel_rsrc_list_remove(QelResourceList *list, const QelResourceKey *type, const QelResourceKey *name,
                          uint32_t language);

// Adds every resource of the tree, as bytes left in the file. Returns 0 or an error code.
uint32_t qel_rsrc_list_read_tree(QelResourceList *list, const QelResourceTree *tree);

// Sorts the entries into the loader's order: by type, then name, then language.
void qel_rsrc_list_sort(QelResourceList *list);

void qel_rsrc_list_free(QelResourceList *list);

#endif  // QEL_PE_RESOURCE_LIST_H
