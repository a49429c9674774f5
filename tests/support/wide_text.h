// UTF-8 texts of the Windows tests (paths with non-ASCII folder names among them) as the wide
// strings the platform's calls take, and back.
#ifndef QEL_TEST_WIDE_TEXT_H
#define QEL_TEST_WIDE_TEXT_H

#include <windows.h>

#include <string>

namespace qel_test {

inline std::wstring wide(const std::string &s)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w(size_t(n > 0 ? n : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
    w.resize(n > 0 ? size_t(n - 1) : 0);
    return w;
}

inline std::string utf8(const wchar_t *w)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    s.resize(n > 0 ? size_t(n - 1) : 0);
    return s;
}

}  // namespace qel_test

#endif
