// Looks resources up with the platform's own calls: for each argument TYPE:NAME (decimal ids, or
// names) prints "TYPE:NAME SIZE HASH" (FNV-1a of the bytes) or "TYPE:NAME missing ERROR".
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <cstdlib>

static LPCWSTR name_arg(const wchar_t *text)
{
    wchar_t *end = nullptr;
    const unsigned long id = std::wcstoul(text, &end, 10);
    return (*text && *end == 0 && id <= 0xFFFF) ? MAKEINTRESOURCEW(id) : text;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2) return 2;
    HMODULE module = LoadLibraryExW(argv[1], nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!module) {
        std::printf("load failed %lu\n", GetLastError());
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        wchar_t type[64] = {}, name[64] = {};
        const wchar_t *colon = std::wcschr(argv[i], L':');
        if (!colon || colon - argv[i] >= 63 || std::wcslen(colon + 1) >= 63) continue;
        std::wcsncpy(type, argv[i], size_t(colon - argv[i]));
        std::wcscpy(name, colon + 1);
        HRSRC found = FindResourceW(module, name_arg(name), name_arg(type));
        if (!found) {
            std::printf("%ls:%ls missing %lu\n", type, name, GetLastError());
            continue;
        }
        const DWORD size = SizeofResource(module, found);
        HGLOBAL loaded = LoadResource(module, found);
        const unsigned char *bytes = loaded ? static_cast<const unsigned char *>(LockResource(loaded)) : nullptr;
        unsigned long hash = 2166136261ul;
        for (DWORD b = 0; bytes && b < size; ++b) hash = ((hash ^ bytes[b]) * 16777619ul) & 0xFFFFFFFFul;
        std::printf("%ls:%ls %lu %08lx\n", type, name, size, hash);
    }
    FreeLibrary(module);
    return 0;
}
