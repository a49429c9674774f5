// The colour of the middle pixel of the large icon the shell extracts first from a program
// (ExtractIconExW, index 0), as the platform draws it (AARRGGBB); nothing when it extracts none.
// Shared by the Windows suites and by the helper that the native suites run under Wine.
#ifndef QEL_SHELL_ICON_COLOUR_H
#define QEL_SHELL_ICON_COLOUR_H

#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <optional>
#include <vector>

inline std::optional<uint32_t> shell_icon_colour(const wchar_t *program)
{
    HICON large = nullptr;
    if (ExtractIconExW(program, 0, &large, nullptr, 1) == 0 || !large) return std::nullopt;
    std::optional<uint32_t> colour;
    ICONINFO info = {};
    BITMAP bitmap = {};
    if (GetIconInfo(large, &info) && info.hbmColor && GetObjectW(info.hbmColor, sizeof bitmap, &bitmap)) {
        BITMAPINFO bi = {};
        bi.bmiHeader.biSize = sizeof bi.bmiHeader;
        bi.bmiHeader.biWidth = bitmap.bmWidth;
        bi.bmiHeader.biHeight = bitmap.bmHeight;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        std::vector<uint32_t> pixels(size_t(bitmap.bmWidth) * size_t(bitmap.bmHeight));
        HDC dc = GetDC(nullptr);
        if (GetDIBits(dc, info.hbmColor, 0, UINT(bitmap.bmHeight), pixels.data(), &bi, DIB_RGB_COLORS) > 0)
            colour = pixels[size_t(bitmap.bmHeight / 2) * size_t(bitmap.bmWidth) + size_t(bitmap.bmWidth / 2)];
        ReleaseDC(nullptr, dc);
    }
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    DestroyIcon(large);
    return colour;
}

#endif
