// qel_tool_scanner FOLDER HOLD_MS READY STOP [map]: a stand-in for what opens every fresh file on
// a player's machine (on-access antivirus, backup and sync agents). It lists FOLDER, creates READY,
// then looks at FOLDER every millisecond and opens each file that is new or changed (in size or
// last write) since it last held it: for reading, sharing it for reading only, as such agents do;
// it reads the file's first bytes, holds it HOLD_MS milliseconds (less when STOP appears) and
// closes it, and appends the file's name and a line feed to READY (UTF-8). With `map` it instead
// maps the file read-only, closes its file handle at once and holds the view, as on-access
// scanners that read through a mapping do: nothing keeps the file open then, but the platform will
// not cut a file that is mapped. A file that does not open or map is tried again at the next look.
// It ends when STOP exists. Exit status 0, or 3 when FOLDER cannot be listed, 4 when READY cannot
// be made, 2 on a bad command line.
#include <windows.h>
#include <shellapi.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

struct Seen {
    std::wstring name;
    ULONGLONG size;
    FILETIME written;
};

int exists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

#ifdef _WIN32
const wchar_t kSeparator[] = L"\\";
#else
const wchar_t kSeparator[] = L"/";
#endif

void note_held(const std::wstring &ready, const std::wstring &name)
{
    char text[4096];
    const int n = WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, text, (int)sizeof text - 1, NULL, NULL);
    if (n <= 0)
        return;
    text[n - 1] = '\n';
    HANDLE h = CreateFileW(ready.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h != INVALID_HANDLE_VALUE) {
        DWORD put = 0;
        WriteFile(h, text, (DWORD)n, &put, NULL);
        CloseHandle(h);
    }
}

enum class HoldBy { open_file, mapped_view };

void wait_hold(DWORD ms, const std::wstring &stop)
{
    for (DWORD held = 0; held < ms && !exists(stop); held += 10)
        Sleep(ms - held < 10 ? ms - held : 10);
}

// A read-only view of the whole file open as `h`, its mapping handle closed (the view keeps the
// mapping); NULL when it cannot be mapped (an empty file cannot: it is held at a later look).
const void *map_read_only(HANDLE h)
{
    HANDLE mapping = CreateFileMappingW(h, NULL, PAGE_READONLY, 0, 0, NULL);
    if (!mapping)
        return NULL;
    const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    CloseHandle(mapping);
    return view;
}

// Opens, reads and holds `path`: by its open handle, or by a read-only view of it whose file
// handle is closed before the hold. 1 when it was held.
int hold(const std::wstring &path, DWORD ms, const std::wstring &stop, HoldBy by)
{
    // Mapping in, it stands in the way of no one's open: only the view does what it does.
    const DWORD share = by == HoldBy::mapped_view ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE
                                                  : FILE_SHARE_READ;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, share, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return 0;
    const void *view = NULL;
    if (by == HoldBy::mapped_view) {
        view = map_read_only(h);
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    } else {
        char head[4096];
        DWORD got = 0;
        ReadFile(h, head, sizeof head, &got, NULL);
    }
    const int held = by == HoldBy::open_file || view != NULL;
    if (view) {
        volatile unsigned char first = *static_cast<const volatile unsigned char *>(view);
        (void)first;
    }
    if (held)
        wait_hold(ms, stop);
    if (view)
        UnmapViewOfFile(view);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    return held;
}

// One look at the folder: the files in it now, in `now`. 0 when it cannot be listed.
int look(const std::wstring &folder, std::vector<Seen> &now)
{
    WIN32_FIND_DATAW fd;
    now.clear();
    HANDLE f = FindFirstFileW((folder + kSeparator + L"*").c_str(), &fd);
    if (f == INVALID_HANDLE_VALUE)
        return 0;
    do {
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        const ULONGLONG size = ((ULONGLONG)fd.nFileSizeHigh << 32) | fd.nFileSizeLow;
        now.push_back(Seen{fd.cFileName, size, fd.ftLastWriteTime});
    } while (FindNextFileW(f, &fd));
    FindClose(f);
    return 1;
}

const Seen *find(const std::vector<Seen> &list, const std::wstring &name)
{
    for (const Seen &s : list)
        if (s.name == name)
            return &s;
    return nullptr;
}

int scan(const std::wstring &folder, DWORD ms, const std::wstring &ready, const std::wstring &stop, HoldBy by)
{
    std::vector<Seen> known;
    std::vector<Seen> now;
    if (!look(folder, known))
        return 3;
    HANDLE r = CreateFileW(ready.c_str(), GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    if (r == INVALID_HANDLE_VALUE)
        return 4;
    CloseHandle(r);
    while (!exists(stop)) {
        look(folder, now);
        for (const Seen &s : now) {
            const Seen *k = find(known, s.name);
            const int fresh = !k || k->size != s.size || CompareFileTime(&k->written, &s.written) != 0;
            if (!fresh || !hold(folder + kSeparator + s.name, ms, stop, by))
                continue;
            note_held(ready, s.name);
            std::vector<Seen> rest;
            for (const Seen &other : known)
                if (other.name != s.name)
                    rest.push_back(other);
            rest.push_back(s);
            known.swap(rest);
        }
        Sleep(1);
    }
    return 0;
}

}  // namespace

int main()
{
    int argc = 0;
    int status = 2;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    const int mapped = argv && argc == 6 && wcscmp(argv[5], L"map") == 0;
    if (argv && (argc == 5 || mapped))
        status = scan(argv[1], (DWORD)wcstoul(argv[2], NULL, 10), argv[3], argv[4],
                      mapped ? HoldBy::mapped_view : HoldBy::open_file);
    if (argv)
        LocalFree(argv);
    return status;
}
