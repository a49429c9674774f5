// Resource update: BeginUpdateResourceW reads the existing tree (types, names, languages; the bytes
// stay in the file), UpdateResourceW adds, replaces or deletes entries in memory, and
// EndUpdateResourceW either writes a new resource section (resource_rewrite) or throws everything
// away. The file stays open from the beginning to the end of the update.
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "paths.h"
#include "resource_list.h"
#include "resource_rewrite.h"
#include "resource_tree.h"

static constexpr uint32_t kUpdateMagic = 0x51525550;  // "QRUP"

struct QelUpdate {
    uint32_t magic;
    int fd;
    QelResourceList list;
};

static QelUpdate *update_of(HANDLE handle)
{
    QelUpdate *update = static_cast<QelUpdate *>(handle);
    return update && update->magic == kUpdateMagic ? update : nullptr;
}

// Reads the resources already in the file into `list` (all of them unless `deleteExisting`).
static DWORD read_existing(int fd, BOOL deleteExisting, QelResourceList *list)
{
    struct stat st;
    DWORD result = fstat(fd, &st) == 0 ? 0 : qel_win32_error_of_errno(errno);
    if (result == 0 && (!S_ISREG(st.st_mode))) result = ERROR_ACCESS_DENIED;
    if (result == 0 && st.st_size < 64) result = ERROR_BAD_EXE_FORMAT;
    void *view = MAP_FAILED;
    if (result == 0) {
        view = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (view == MAP_FAILED) result = qel_win32_error_of_errno(errno);
    }
    QelResourceTree tree;
    if (result == 0) {
        result = qel_rsrc_open_tree(static_cast<const uint8_t *>(view), uint64_t(st.st_size), &tree);
        if (result == kQelErrorNoResources || (result == kQelErrorInvalidData && deleteExisting)) result = 0;
        else if (result == 0 && !deleteExisting) result = qel_rsrc_list_read_tree(list, &tree);
    }
    if (view != MAP_FAILED) munmap(view, size_t(st.st_size));
    return result;
}

HANDLE WINAPI BeginUpdateResourceW(LPCWSTR pFileName, BOOL bDeleteExistingResources)
{
    QelUpdate *update = nullptr;
    char *path = pFileName ? qel_win32_path_bytes(pFileName) : nullptr;
    DWORD result = pFileName ? (path ? 0 : GetLastError()) : ERROR_INVALID_PARAMETER;
    int fd = -1;
    if (result == 0) {
        fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0) result = qel_win32_path_error(errno, path);
    }
    if (result == 0) {
        update = static_cast<QelUpdate *>(calloc(1, sizeof *update));
        if (!update) result = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (result == 0) result = read_existing(fd, bDeleteExistingResources, &update->list);
    if (result == 0) {
        update->magic = kUpdateMagic;
        update->fd = fd;
    } else {
        if (update) qel_rsrc_list_free(&update->list);
        free(update);
        update = nullptr;
        if (fd >= 0) close(fd);
        SetLastError(result);
    }
    free(path);
    return update;
}

BOOL WINAPI UpdateResourceW(HANDLE hUpdate, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage, LPVOID lpData, DWORD cb)
{
    QelUpdate *update = update_of(hUpdate);
    QelResourceEntry entry;
    memset(&entry, 0, sizeof entry);
    entry.language = wLanguage;
    entry.size = uint32_t(cb);
    DWORD result = update ? 0 : ERROR_INVALID_HANDLE;
    if (result == 0 && (!lpType || !lpName || (!lpData && cb != 0) || cb > 0xFFFFFFFFul)) result = ERROR_INVALID_PARAMETER;
    if (result == 0) result = qel_rsrc_key_from_wide(lpType, &entry.type);
    if (result == 0) result = qel_rsrc_key_from_wide(lpName, &entry.name);
    if (result == 0 && !lpData) {
        // No bytes and no length: the entry is deleted.
        qel_rsrc_list_remove(&update->list, &entry.type, &entry.name, entry.language);
    } else if (result == 0) {
        entry.data = static_cast<uint8_t *>(malloc(cb ? size_t(cb) : 1));
        if (!entry.data) result = ERROR_NOT_ENOUGH_MEMORY;
        else memcpy(entry.data, lpData, size_t(cb));
        // The list owns the entry from here on, whether it takes it or not.
        if (result == 0) result = qel_rsrc_list_put(&update->list, &entry);
        memset(&entry, 0, sizeof entry);
    }
    qel_rsrc_key_free(&entry.type);
    qel_rsrc_key_free(&entry.name);
    free(entry.data);
    if (result != 0) SetLastError(result);
    return result == 0;
}

BOOL WINAPI EndUpdateResourceW(HANDLE hUpdate, BOOL fDiscard)
{
    QelUpdate *update = update_of(hUpdate);
    DWORD result = update ? 0 : ERROR_INVALID_HANDLE;
    if (result == 0 && !fDiscard) result = qel_rsrc_rewrite(update->fd, &update->list);
    if (update) {
        if (close(update->fd) != 0 && result == 0) result = qel_win32_error_of_errno(errno);
        qel_rsrc_list_free(&update->list);
        update->magic = 0;
        free(update);
    }
    if (result != 0) SetLastError(result);
    return result == 0;
}
