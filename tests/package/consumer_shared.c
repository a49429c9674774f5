/* A game written in C that takes the game's calls from the shared library (qel_icon_stamp.dll through
 * its mingw import library, or libqel_icon_stamp.so) rather than the static one. */
#include <qel_icon_stamp.h>
#include <stdio.h>
#include <string.h>

int main(void)
{
    char stamp[QelIconStampTextSize];
    char back[QEL_ICON_STAMP_READ_SIZE];
    char line[512];
    size_t used = 0;
    if (qel_icon_stamp_version_number() != QEL_ICON_STAMP_VERSION_NUMBER)
        return 1;
    if (qel_icon_stamp_text(stamp, sizeof stamp, NULL, "blue") != 0 || strcmp(stamp, "dev blue") != 0)
        return 2;
    if (qel_icon_stamp_quote(line, sizeof line, &used, "C:\\Games\\Demo\\demo.exe") != 0)
        return 3;
    if (qel_icon_stamp_refused("x qel_icon_stamp: refused stamp \"dev blue\": the icon file is not usable: no images", stamp) != 1)
        return 4;
    if (qel_icon_stamp_read(back, sizeof back, "dev blue\r\n", 10) != 0 || strcmp(back, stamp) != 0)
        return 5;
    printf("consumer_shared: ok (%s)\n", qel_icon_stamp_version());
    return 0;
}
