/*
 * Keeps the resources as a growable array of entries matched by type, name and language. put and
 * remove find entries by linear search. read_tree instead appends every leaf of a parsed tree
 * without checking, then sorts the list and drops duplicates in one pass. Each entry owns its keys
 * and any copied bytes, which free_entry releases when the entry is replaced, removed or refused,
 * or when the list is freed.
 */
#include "resource_list.h"

#include <stdlib.h>
#include <string.h>

static void free_entry(QelResourceEntry *entry)
{
    qel_rsrc_key_free(&entry->type);
    qel_rsrc_key_free(&entry->name);
    free(entry->data);
    entry->data = nullptr;
}

static int same_resource(const QelResourceEntry *e, const QelResourceKey *type, const QelResourceKey *name,
                         uint32_t language)
{
    return e->language == language && qel_rsrc_key_equal(&e->type, type) && qel_rsrc_key_equal(&e->name, name);
}

static int64_t find(const QelResourceList *list, const QelResourceKey *type, const QelResourceKey *name,
                    uint32_t language)
{
    // Linear search, so each put or remove takes time in proportion to the list's length.
    for (uint32_t i = 0; i < list->count; ++i)
        if (same_resource(&list->entries[i], type, name, language)) return i;
    return -1;
}

static uint32_t put_at(QelResourceList *list, QelResourceEntry *entry, int64_t at)
{
    uint32_t result = 0;
    if (at >= 0) {
        // Replacing frees the old entry's keys and bytes before the new entry is copied over it.
        free_entry(&list->entries[at]);
        list->entries[at] = *entry;
    } else if (list->count == list->capacity) {
        // Growth doubles from 16. A capacity of 0x1000000 or more is refused as out of memory,
        // which keeps the doubled count and its byte size in range.
        const uint32_t capacity = list->capacity ? list->capacity * 2 : 16;
        void *grown = list->capacity < 0x1000000u ? realloc(list->entries, sizeof(QelResourceEntry) * capacity) : nullptr;
        if (grown) {
            list->entries = static_cast<QelResourceEntry *>(grown);
            list->capacity = capacity;
            list->entries[list->count++] = *entry;
        } else {
            // On failure the entry is freed here, because the caller has already handed it over.
            free_entry(entry);
            result = kQelErrorNotEnoughMemory;
        }
    } else {
        list->entries[list->count++] = *entry;
    }
    return result;
}

uint32_t qel_rsrc_list_put(QelResourceList *list, QelResourceEntry *entry)
{
    return put_at(list, entry, find(list, &entry->type, &entry->name, entry->language));
}

void qel_rsrc_list_remove(QelResourceList *list, const QelResourceKey *type, const QelResourceKey *name,
                          uint32_t language)
{
    const int64_t at = find(list, type, name, language);
    if (at < 0) return;
    free_entry(&list->entries[at]);
    // The last entry fills the hole. Removal is quick but leaves the list out of sorted order.
    list->entries[at] = list->entries[list->count - 1];
    --list->count;
}

static uint32_t add_leaf(void *context, const QelResourceTree *tree, const QelResourceLeaf *leaf)
{
    QelResourceEntry entry;
    memset(&entry, 0, sizeof entry);
    entry.language = leaf->language;
    entry.size = leaf->size;
    entry.codePage = leaf->codePage;
    entry.fileOffset = leaf->dataOffset;
    // Keys are built from the tree's fields. The bytes stay in the file, and only dataOffset is
    // recorded for them.
    uint32_t result = qel_rsrc_key_from_tree(tree, leaf->typeField, &entry.type);
    if (result == 0) result = qel_rsrc_key_from_tree(tree, leaf->nameField, &entry.name);
    // Appended without a search (a tree can hold many entries); duplicates go after sorting.
    if (result == 0) return put_at(static_cast<QelResourceList *>(context), &entry, -1);
    free_entry(&entry);
    return result;
}

static int compare_entries(const void *a, const void *b);

uint32_t qel_rsrc_list_read_tree(QelResourceList *list, const QelResourceTree *tree)
{
    // Sorting and removal of duplicates run even when the walk failed, on whatever was appended
    // before the failure.
    const uint32_t result = qel_rsrc_walk(tree, add_leaf, list);
    qel_rsrc_list_sort(list);
    // A tree that lists the same type, name and language twice keeps only one of them.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < list->count; ++i) {
        // Sorting makes duplicates adjacent, so comparing with the last kept entry is enough; the
        // one kept is whichever qsort placed first.
        if (kept > 0 && compare_entries(&list->entries[kept - 1], &list->entries[i]) == 0) {
            free_entry(&list->entries[i]);
            continue;
        }
        list->entries[kept++] = list->entries[i];
    }
    list->count = kept;
    return result;
}

static int compare_entries(const void *a, const void *b)
{
    const QelResourceEntry *x = static_cast<const QelResourceEntry *>(a);
    const QelResourceEntry *y = static_cast<const QelResourceEntry *>(b);
    int order = qel_rsrc_key_compare(&x->type, &y->type);
    if (order == 0) order = qel_rsrc_key_compare(&x->name, &y->name);
    // Languages compare as plain numbers, so 0x409 sorts before 0x809.
    if (order == 0) order = x->language < y->language ? -1 : (x->language > y->language ? 1 : 0);
    return order;
}

void qel_rsrc_list_sort(QelResourceList *list)
{
    if (list->count > 1) qsort(list->entries, list->count, sizeof(QelResourceEntry), compare_entries);
}

void qel_rsrc_list_free(QelResourceList *list)
{
    for (uint32_t i = 0; i < list->count; ++i) free_entry(&list->entries[i]);
    free(list->entries);
    list->entries = nullptr;
    list->count = 0;
    list->capacity = 0;
}
