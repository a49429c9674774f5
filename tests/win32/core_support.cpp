#include "core_support.h"

#include <atomic>

namespace core {

TempFolder::TempFolder()
{
    static std::atomic<int> counter{0};
    std::filesystem::path base = std::filesystem::temp_directory_path();
    std::filesystem::path dir = base / ("qel-core-" + std::to_string(GetCurrentProcessId()) + "-" +
                                        std::to_string(counter++));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    path = dir.wstring();
}

TempFolder::~TempFolder()
{
    // Read-only files would keep the platform from removing the folder.
    std::error_code ec;
    for (auto &entry : std::filesystem::recursive_directory_iterator(fs(), ec))
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(fs(), ec);
}

std::string narrow(const std::wstring &w)
{
    std::string out(w.size() * 4 + 1, '\0');
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, out.data(), (int)out.size(), nullptr,
                                nullptr);
    out.resize(n > 0 ? (size_t)n - 1 : 0);
    return out;
}

std::wstring widen(const std::string &utf8)
{
    std::wstring out(utf8.size() + 1, L'\0');
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, out.data(), (int)out.size());
    out.resize(n > 0 ? (size_t)n - 1 : 0);
    return out;
}

HANDLE open_file(const std::wstring &path, DWORD access, DWORD share, DWORD disposition,
                 DWORD attributes)
{
    return CreateFileW(path.c_str(), access, share, nullptr, disposition, attributes, nullptr);
}

bool write_file(const std::wstring &path, const std::string &bytes)
{
    HANDLE h = open_file(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD put = 0;
    BOOL ok = WriteFile(h, bytes.data(), (DWORD)bytes.size(), &put, nullptr);
    CloseHandle(h);
    return ok && put == bytes.size();
}

std::string read_file(const std::wstring &path)
{
    HANDLE h = open_file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (h == INVALID_HANDLE_VALUE)
        return "<missing>";
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0)
        bytes.append(buffer, got);
    CloseHandle(h);
    return bytes;
}

bool exists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace core
