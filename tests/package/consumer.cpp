// Reads a stamp back, as a game written in C++ would.
#include <qel_icon_stamp.h>
#include <cstdio>
#include <cstring>

#if defined(QEL_EXPECTED_CPLUSPLUS) && __cplusplus != QEL_EXPECTED_CPLUSPLUS
#error "the library changed the language standard the game asked for"
#endif

int main()
{
    const unsigned char resource[] = {'d', 'e', 'v', ' ', 'b', 'l', 'u', 'e', '\r', '\n'};
    char stamp[256];
    if (qel_icon_stamp_read(stamp, sizeof stamp, resource, sizeof resource) != 0)
        return 1;
    if (std::strcmp(stamp, "dev blue") != 0)
        return 2;
    // The header's macros expand in the game's code, under the game's warnings.
    if (qel_icon_stamp_version_number() != QEL_ICON_STAMP_VERSION_NUMBER)
        return 3;
    std::puts("consumer_cxx: ok");
    return 0;
}
