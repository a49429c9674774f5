// Resource reading: a program file loaded as a data file is mapped read-only and its resource tree
// is read in place. A module handle is our own record; a resource handle points at the data entry
// inside the mapping and is checked again wherever it is used.
#include <windows.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "paths.h"
#include "resource_tree.h"

static constexpr uint32_t kModuleMagic = 0x51524D44;  // "QRMD"
static constexpr DWORD kLoadAsDatafileExclusive = 0x40;

struct QelDataModule {
    uint32_t magic;
    const uint8_t *base;
    uint64_t size;
};

static QelDataModule *module_of(HMODULE handle)
{
    QelDataModule *module = static_cast<QelDataModule *>(handle);
    return module && module->magic == kModuleMagic ? module : nullptr;
}

static DWORD map_whole_file(const char *path, const uint8_t **base, uint64_t *size)
{
    *base = nullptr;
    *size = 0;
    DWORD result = 0;
    struct stat st;
    // Without waiting, as on the platform: a pipe with no writer would hold the open for ever.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) result = qel_win32_path_error(errno, path);
    else if (fstat(fd, &st) != 0) result = qel_win32_error_of_errno(errno);
    else if (!S_ISREG(st.st_mode)) result = ERROR_ACCESS_DENIED;
    else if (st.st_size < kQelDosHeaderSize) result = ERROR_BAD_EXE_FORMAT;
    if (result == 0) {
        void *view = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (view == MAP_FAILED) result = qel_win32_error_of_errno(errno);
        else {
            *base = static_cast<const uint8_t *>(view);
            *size = uint64_t(st.st_size);
        }
    }
    if (fd >= 0) close(fd);
    return result;
}

HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags)
{
    // Only loads as a data file are offered: nothing of the program is run or relocated.
    const DWORD dataFlags = LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE | kLoadAsDatafileExclusive;
    QelDataModule *module = nullptr;
    const uint8_t *base = nullptr;
    uint64_t size = 0;
    char *path = nullptr;
    DWORD result = 0;
    QelPeHeaders pe;
    if (hFile != nullptr || !lpLibFileName || (dwFlags & ~dataFlags) != 0 || (dwFlags & dataFlags) == 0)
        result = ERROR_INVALID_PARAMETER;
    if (result == 0) {
        path = qel_win32_path_bytes(lpLibFileName);
        result = path ? map_whole_file(path, &base, &size) : GetLastError();
    }
    if (result == 0 && qel_pe_parse_headers(base, size, size, &pe) != 0) result = ERROR_BAD_EXE_FORMAT;
    if (result == 0) {
        module = static_cast<QelDataModule *>(malloc(sizeof *module));
        if (!module) result = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (result == 0) {
        module->magic = kModuleMagic;
        module->base = base;
        module->size = size;
    } else if (base) {
        munmap(const_cast<uint8_t *>(base), size_t(size));
    }
    free(path);
    if (result != 0) SetLastError(result);
    return module;
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule)
{
    QelDataModule *module = module_of(hLibModule);
    if (!module) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    munmap(const_cast<uint8_t *>(module->base), size_t(module->size));
    module->magic = 0;
    free(module);
    return TRUE;
}

static HRSRC find_resource(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, uint32_t language)
{
    QelDataModule *module = module_of(hModule);
    QelResourceKey type = {}, name = {};
    QelResourceTree tree;
    uint64_t entry = 0;
    DWORD result = module ? 0 : ERROR_INVALID_HANDLE;
    if (result == 0 && (!lpName || !lpType)) result = ERROR_INVALID_PARAMETER;
    if (result == 0) result = qel_rsrc_key_from_wide(lpType, &type);
    if (result == 0) result = qel_rsrc_key_from_wide(lpName, &name);
    if (result == 0) result = qel_rsrc_open_tree(module->base, module->size, &tree);
    if (result == 0) result = qel_rsrc_find_language(&tree, &type, &name, language, &entry);
    qel_rsrc_key_free(&type);
    qel_rsrc_key_free(&name);
    if (result != 0) {
        SetLastError(result);
        return nullptr;
    }
    return const_cast<uint8_t *>(module->base + entry);
}

HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType)
{
    return find_resource(hModule, lpType, lpName, 0);
}

HRSRC WINAPI FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage)
{
    return find_resource(hModule, lpType, lpName, wLanguage);
}

// ---- enumeration ----------------------------------------------------------------------------

struct Enumeration {
    HMODULE module;
    LPCWSTR type;
    LPCWSTR name;                 // null: names are enumerated, else this name's languages
    QelResourceKey typeKey;
    QelResourceKey nameKey;
    ENUMRESNAMEPROCW names;
    ENUMRESLANGPROCW languages;
    LONG_PTR lParam;
    int typeSeen;
    int nameSeen;
    int haveLast;
    uint32_t lastType;
    uint32_t lastName;
};

static uint32_t field_matches(const QelResourceTree *tree, uint32_t field, const QelResourceKey *key, int *match)
{
    QelResourceKey got;
    const uint32_t result = qel_rsrc_key_from_tree(tree, field, &got);
    *match = result == 0 && qel_rsrc_key_equal(&got, key);
    qel_rsrc_key_free(&got);
    return result;
}

static uint32_t count_leaf(void *, const QelResourceTree *, const QelResourceLeaf *) { return 0; }

static uint32_t enumerate_leaf(void *context, const QelResourceTree *tree, const QelResourceLeaf *leaf)
{
    Enumeration *e = static_cast<Enumeration *>(context);
    int match = 0;
    uint32_t result = field_matches(tree, leaf->typeField, &e->typeKey, &match);
    if (result != 0 || !match) return result;
    e->typeSeen = 1;
    if (e->name) {
        result = field_matches(tree, leaf->nameField, &e->nameKey, &match);
        if (result != 0 || !match) return result;
        e->nameSeen = 1;
        return e->languages(e->module, e->type, e->name, WORD(leaf->language), e->lParam) ? 0
                                                                                           : ERROR_RESOURCE_ENUM_USER_STOP;
    }
    // The walk meets each name once per language; the callback hears of it once.
    if (e->haveLast && e->lastType == leaf->typeField && e->lastName == leaf->nameField) return 0;
    e->haveLast = 1;
    e->lastType = leaf->typeField;
    e->lastName = leaf->nameField;
    if (!(leaf->nameField & 0x80000000u))
        return e->names(e->module, e->type, MAKEINTRESOURCEW(leaf->nameField), e->lParam) ? 0
                                                                                           : ERROR_RESOURCE_ENUM_USER_STOP;
    wchar_t *text = nullptr;
    result = qel_rsrc_name_text(tree, leaf->nameField, &text);
    if (result == 0 && !e->names(e->module, e->type, text, e->lParam)) result = ERROR_RESOURCE_ENUM_USER_STOP;
    free(text);
    return result;
}

static BOOL enumerate(Enumeration *e)
{
    QelDataModule *module = module_of(e->module);
    QelResourceTree tree;
    DWORD result = module ? 0 : ERROR_INVALID_HANDLE;
    if (result == 0 && (!e->type || (e->name ? !e->languages : !e->names))) result = ERROR_INVALID_PARAMETER;
    if (result == 0) result = qel_rsrc_key_from_wide(e->type, &e->typeKey);
    if (result == 0 && e->name) result = qel_rsrc_key_from_wide(e->name, &e->nameKey);
    if (result == 0) result = qel_rsrc_open_tree(module->base, module->size, &tree);
    // The whole tree is checked before the first callback, so a malformed one is refused without a
    // part of it having been handed out.
    if (result == 0) result = qel_rsrc_walk(&tree, count_leaf, nullptr);
    if (result == 0) result = qel_rsrc_walk(&tree, enumerate_leaf, e);
    if (result == 0 && !e->typeSeen) result = ERROR_RESOURCE_TYPE_NOT_FOUND;
    if (result == 0 && e->name && !e->nameSeen) result = ERROR_RESOURCE_NAME_NOT_FOUND;
    qel_rsrc_key_free(&e->typeKey);
    qel_rsrc_key_free(&e->nameKey);
    if (result != 0) SetLastError(result);
    return result == 0;
}

BOOL WINAPI EnumResourceNamesW(HMODULE hModule, LPCWSTR lpType, ENUMRESNAMEPROCW lpEnumFunc, LONG_PTR lParam)
{
    Enumeration e = {};
    e.module = hModule;
    e.type = lpType;
    e.names = lpEnumFunc;
    e.lParam = lParam;
    return enumerate(&e);
}

BOOL WINAPI EnumResourceLanguagesW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, ENUMRESLANGPROCW lpEnumFunc,
                                   LONG_PTR lParam)
{
    Enumeration e = {};
    e.module = hModule;
    e.type = lpType;
    e.name = lpName;
    e.languages = lpEnumFunc;
    e.lParam = lParam;
    // Without a name this is a names enumeration without a callback: refused as a bad parameter.
    return enumerate(&e);
}

// The bytes a resource handle stands for, after checking it is a data entry of this module's tree.
static DWORD resource_bytes(HMODULE hModule, HRSRC hResInfo, const uint8_t **bytes, uint32_t *size)
{
    QelDataModule *module = module_of(hModule);
    QelResourceTree tree;
    uint64_t offset = 0;
    DWORD result = module && hResInfo ? 0 : ERROR_INVALID_HANDLE;
    // A handle is an address inside the mapping; compared as numbers, since it may be any pointer.
    const uintptr_t entry = reinterpret_cast<uintptr_t>(hResInfo);
    const uintptr_t base = module ? reinterpret_cast<uintptr_t>(module->base) : 0;
    if (result == 0 && (entry < base || entry - base >= module->size)) result = ERROR_INVALID_HANDLE;
    if (result == 0) result = qel_rsrc_open_tree(module->base, module->size, &tree);
    if (result == 0) result = qel_rsrc_data(&tree, uint64_t(entry - base), &offset, size);
    if (result == 0) *bytes = module->base + offset;
    return result;
}

DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo)
{
    const uint8_t *bytes = nullptr;
    uint32_t size = 0;
    const DWORD result = resource_bytes(hModule, hResInfo, &bytes, &size);
    if (result != 0) SetLastError(result);
    return result == 0 ? size : 0;
}

HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo)
{
    const uint8_t *bytes = nullptr;
    uint32_t size = 0;
    const DWORD result = resource_bytes(hModule, hResInfo, &bytes, &size);
    if (result != 0) SetLastError(result);
    return result == 0 ? const_cast<uint8_t *>(bytes) : nullptr;
}

LPVOID WINAPI LockResource(HGLOBAL hResData)
{
    // A loaded resource is already its bytes in the mapping.
    return hResData;
}
