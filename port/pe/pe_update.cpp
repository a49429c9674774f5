/*
 * Keeps a handle that ties an open program file to an in-memory list of its resources between
 * begin and end. begin opens the file, maps it, reads its resource tree into the list and hands
 * back a tagged handle. put and remove edit only the list. end passes the list to qel_rsrc_rewrite
 * unless it is discarding, then closes the file and frees everything. Each call after begin checks
 * the tag through update_of, so a null pointer or a block without the tag gets
 * kQelErrorInvalidHandle instead of being used.
 */
#include "pe_update.h"

#include <stdlib.h>
#include <string.h>

#include "pe_file.h"
#include "resource_list.h"
#include "resource_rewrite.h"
#include "resource_tree.h"

// Tag stored in every live handle; end clears it before the block is freed.
static constexpr uint32_t kUpdateMagic = 0x51525550;  // "QRUP"

struct QelPeUpdate {
    uint32_t magic;
    QelPeFile file;
    QelResourceList list;
    // Nonzero once qel_pe_update_leave_checksum has been called; end passes it to
    // qel_rsrc_rewrite.
    int leaveChecksum;
};

static QelPeUpdate *update_of(QelPeUpdate *update)
{
    return update && update->magic == kUpdateMagic ? update : nullptr;
}

// Reads the resources already in the file into `list` (all of them unless `deleteExisting`).
static uint32_t read_existing(QelPeFile file, int deleteExisting, QelResourceList *list)
{
    uint64_t size = 0;
    uint32_t result = qel_pe_file_size(file, &size);
    // A file too short for a DOS header is rejected as a bad format before anything is mapped.
    if (result == 0 && size < kQelDosHeaderSize) result = kQelErrorBadExeFormat;
    const uint8_t *view = nullptr;
    if (result == 0) result = qel_pe_file_map(file, size, &view);
    QelResourceTree tree;
    if (result == 0) {
        result = qel_rsrc_open_tree(view, size, &tree);
        // A file without a resource tree starts with an empty list. So does one whose tree is
        // malformed, but only when the caller is dropping the existing resources anyway. With
        // deleteExisting and a sound tree nothing is read, so the list also stays empty.
        if (result == kQelErrorNoResources || (result == kQelErrorInvalidData && deleteExisting)) result = 0;
        else if (result == 0 && !deleteExisting) result = qel_rsrc_list_read_tree(list, &tree);
    }
    // The view is released on every path; entries read from the tree record file offsets for their
    // bytes, which the rewrite later reads through the file handle.
    if (view) qel_pe_file_unmap(view, size);
    return result;
}

uint32_t qel_pe_update_begin(const wchar_t *path, int deleteExisting, QelPeUpdate **out)
{
    *out = nullptr;
    QelPeUpdate *update = nullptr;
    QelPeFile file = -1;
    uint32_t result = path ? qel_pe_file_open(path, &file) : kQelErrorInvalidParameter;
    if (result == 0) {
        // calloc leaves the list empty with null entries, so the failure path below can free it
        // whichever step failed.
        update = static_cast<QelPeUpdate *>(calloc(1, sizeof *update));
        if (!update) result = kQelErrorNotEnoughMemory;
    }
    if (result == 0) result = read_existing(file, deleteExisting, &update->list);
    if (result == 0) {
        update->magic = kUpdateMagic;
        update->file = file;
        *out = update;
    } else {
        if (update) qel_rsrc_list_free(&update->list);
        free(update);
        if (file != -1) qel_pe_file_close(file);
    }
    return result;
}

uint32_t qel_pe_update_put(QelPeUpdate *handle, const wchar_t *type, const wchar_t *name, uint16_t language,
                           const void *data, uint32_t size)
{
    QelPeUpdate *update = update_of(handle);
    QelResourceEntry entry;
    // Zeroed first so the cleanup at the end finds no keys or data of its own when an early check
    // fails.
    memset(&entry, 0, sizeof entry);
    entry.language = language;
    entry.size = size;
    uint32_t result = update ? 0 : kQelErrorInvalidHandle;
    if (result == 0 && (!type || !name || (!data && size != 0))) result = kQelErrorInvalidParameter;
    if (result == 0) result = qel_rsrc_key_from_wide(type, &entry.type);
    if (result == 0) result = qel_rsrc_key_from_wide(name, &entry.name);
    if (result == 0) {
        // At least one byte is allocated, so even an empty resource has non-null data, which the
        // layout treats as an owned copy rather than bytes to read from the file.
        entry.data = static_cast<uint8_t *>(malloc(size ? size_t(size) : 1));
        if (!entry.data) {
            result = kQelErrorNotEnoughMemory;
        } else {
            if (size) memcpy(entry.data, data, size_t(size));
            // The list owns the entry from here on, whether it takes it or not.
            result = qel_rsrc_list_put(&update->list, &entry);
            // Zeroed after the hand-off so the cleanup below releases nothing the list now owns;
            // on the earlier failure paths that cleanup releases whichever keys were already
            // built.
            memset(&entry, 0, sizeof entry);
        }
    }
    qel_rsrc_key_free(&entry.type);
    qel_rsrc_key_free(&entry.name);
    free(entry.data);
    return result;
}

uint32_t qel_pe_update_remove(QelPeUpdate *handle, const wchar_t *type, const wchar_t *name, uint16_t language)
{
    QelPeUpdate *update = update_of(handle);
    QelResourceKey typeKey = {0, nullptr, 0}, nameKey = {0, nullptr, 0};
    uint32_t result = update ? 0 : kQelErrorInvalidHandle;
    if (result == 0 && (!type || !name)) result = kQelErrorInvalidParameter;
    if (result == 0) result = qel_rsrc_key_from_wide(type, &typeKey);
    if (result == 0) result = qel_rsrc_key_from_wide(name, &nameKey);
    // Removing a resource the list does not hold is not an error.
    if (result == 0) qel_rsrc_list_remove(&update->list, &typeKey, &nameKey, language);
    qel_rsrc_key_free(&typeKey);
    qel_rsrc_key_free(&nameKey);
    return result;
}

uint32_t qel_pe_update_leave_checksum(QelPeUpdate *handle)
{
    QelPeUpdate *update = update_of(handle);
    if (!update) return kQelErrorInvalidHandle;
    update->leaveChecksum = 1;
    return 0;
}

uint32_t qel_pe_update_end(QelPeUpdate *handle, int discard)
{
    QelPeUpdate *update = update_of(handle);
    uint32_t result = update ? 0 : kQelErrorInvalidHandle;
    // With discard the rewrite is skipped, so the file is only closed and nothing is written.
    if (result == 0 && !discard) result = qel_rsrc_rewrite(update->file, &update->list, update->leaveChecksum);
    if (update) {
        const uint32_t closed = qel_pe_file_close(update->file);
        // A close failure is reported only when the rewrite succeeded, so the first error is the
        // one returned.
        if (result == 0) result = closed;
        qel_rsrc_list_free(&update->list);
        // The block stops carrying the tag before it is freed.
        update->magic = 0;
        free(update);
    }
    return result;
}
