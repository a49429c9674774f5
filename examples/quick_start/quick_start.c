/* The quick start: a game's whole side of qel_icon_stamp in C. At start it shows the stamp its own
 * program carries; at exit it makes the one call, which starts the tool beside the program when
 * there is something to do. The tool waits for the game to end, then writes the icon sample.ico
 * and the stamp "dev blue" into the program, and its line into qel_icon_stamp.log; both files
 * lie beside the program. The next start shows the stamp. Built for Linux it runs too: it finds no
 * stamp in its own program, and the call at exit answers that the tool is started on Windows only.
 *
 * Ship beside the program: qel_icon_stamp.exe, qel_icon_stamp.dll (when linked with the DLL),
 * sample.ico. */
/* quick start: begin */
#include <stdio.h>

#include <qel_icon_stamp.h>

int main(void)
{
    static char path[QEL_ICON_STAMP_PATH_SIZE];
    char stamp[QEL_ICON_STAMP_READ_SIZE];
    const char *why = NULL;
    unsigned long error = 0;
    int started;

    /* At start: the stamp this program's file carries, if any (on every platform). */
    if (qel_icon_stamp_own_path(path, sizeof path) == 0 &&
        qel_icon_stamp_read_file(stamp, sizeof stamp, path) == 0)
        printf("stamp: %s\n", stamp);
    else
        printf("stamp: none yet\n");

    /* ... the game runs ... */

    /* At exit: relative paths are taken from the program's folder. */
    started = qel_icon_stamp_at_exit("sample.ico", "dev blue", "qel_icon_stamp.log", &why, &error);
    if (started == 1)
        printf("at exit: the tool was started\n");
    else if (started == 0)
        printf("at exit: not started: %s\n", why);
    else
        printf("at exit: the tool could not start: %s (error %lu)\n", why, error);
    return 0;
}
/* quick start: end */
