// Prints the colour of the middle pixel of the large icon the shell extracts first from a program
// (ExtractIconExW, index 0) as 8 hexadecimal digits (AARRGGBB), or "none".
#include <cstdio>

#include "shell_icon_colour.h"

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2) return 2;
    const std::optional<uint32_t> colour = shell_icon_colour(argv[1]);
    if (colour)
        std::printf("%08lx\n", static_cast<unsigned long>(*colour));
    else
        std::printf("none\n");
    return 0;
}
