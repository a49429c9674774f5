// Stands in for the tool when the library starts it: writes what it was started with (its four
// arguments, its priority class, whether it runs inside a job) to its fourth argument's file, by
// way of a side file and a rename, so that the test never reads it half-written.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

static std::string utf8(const wchar_t *w)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    s.resize(n > 0 ? size_t(n - 1) : 0);
    return s;
}

int main()
{
    int argc = 0;
    LPWSTR *argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc != 5) return 2;
    std::string report;
    for (int i = 1; i < 5; ++i) report += utf8(argv[i]) + "\n";
    BOOL inJob = FALSE;
    IsProcessInJob(GetCurrentProcess(), nullptr, &inJob);
    char tail[64];
    std::snprintf(tail, sizeof tail, "priority %lu\njob %d\n", GetPriorityClass(GetCurrentProcess()), inJob ? 1 : 0);
    report += tail;
    const std::wstring out = argv[4];
    const std::wstring side = out + L".part";
    LocalFree(argv);
    HANDLE h = CreateFileW(side.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
    DWORD wrote = 0;
    const BOOL ok = WriteFile(h, report.data(), DWORD(report.size()), &wrote, nullptr);
    CloseHandle(h);
    return ok && MoveFileExW(side.c_str(), out.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
