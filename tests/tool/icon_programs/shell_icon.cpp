// Prints the colour of the middle pixel of the large icon the shell extracts first from a program
// (ExtractIconExW, index 0) as 8 hexadecimal digits (AARRGGBB), or "none".
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <vector>

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2) return 2;
    HICON large = nullptr;
    if (ExtractIconExW(argv[1], 0, &large, nullptr, 1) == 0 || !large) {
        std::printf("none\n");
        return 0;
    }
    ICONINFO info = {};
    BITMAP bitmap = {};
    unsigned long colour = 0;
    bool got = false;
    if (GetIconInfo(large, &info) && info.hbmColor && GetObjectW(info.hbmColor, sizeof bitmap, &bitmap)) {
        BITMAPINFO bi = {};
        bi.bmiHeader.biSize = sizeof bi.bmiHeader;
        bi.bmiHeader.biWidth = bitmap.bmWidth;
        bi.bmiHeader.biHeight = bitmap.bmHeight;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        std::vector<unsigned> pixels(size_t(bitmap.bmWidth) * size_t(bitmap.bmHeight));
        HDC dc = GetDC(nullptr);
        if (GetDIBits(dc, info.hbmColor, 0, UINT(bitmap.bmHeight), pixels.data(), &bi, DIB_RGB_COLORS) > 0) {
            colour = pixels[size_t(bitmap.bmHeight / 2) * size_t(bitmap.bmWidth) + size_t(bitmap.bmWidth / 2)];
            got = true;
        }
        ReleaseDC(nullptr, dc);
    }
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    DestroyIcon(large);
    if (got) std::printf("%08lx\n", colour);
    else std::printf("none\n");
    return 0;
}
