/* Builds the tool's command line and checks a refusal line, as a game written in C would. */
#include <qel_icon_stamp.h>
#include <stdio.h>
#include <string.h>

int main(void)
{
    char stamp[256];
    char line[512];
    size_t used = 0;
    if (qel_icon_stamp_text(stamp, sizeof stamp, NULL, "blue") != 0 || strcmp(stamp, "dev blue") != 0)
        return 1;
    if (qel_icon_stamp_quote(line, sizeof line, &used, "C:\\Games\\Demo\\demo.exe") != 0)
        return 2;
    snprintf(line, sizeof line,
             "2025-03-07 09:05:02 qel_icon_stamp: refused stamp \"%s\": the icon file is not usable: no images", stamp);
    if (qel_icon_stamp_refused(line, stamp) != 1)
        return 4;
    puts("consumer_c: ok");
    return 0;
}
