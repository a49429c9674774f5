// What the tool refuses of its input at every start, before it does anything: the game's call at
// exit asks this first, so that such input costs no tool start and no log line at each exit.
#include "icon_stamp_run_checks.h"
#include "icon_stamp_file.h"
#include "icon_stamp_log_format.h"

namespace {

const char kPathEmpty[] = "the icon file's or the log's path is empty";

}  // namespace

// The tool reads the icon file whole when it starts, and refuses it with "refused: the icon file
// could not be read (ERROR)" when it cannot open it, it is no disk file, its length is 0 or past the
// limit, or a read fails. Here the same is found from its first byte: what the file holds is the
// tool's to judge. A file that another process holds for a moment goes to the tool, which waits for
// nothing here either but may well find it free after the game has ended.
static int icon_file_unreadable(const char *ico)
{
    QelIconStampFile f;
    const QelIconStampOpened opened = qel_icon_stamp_file_open(ico, &f);
    if (opened == kQelFileBusy) return 0;
    if (opened != kQelFileOpened) return 1;
    unsigned char first = 0;
    const int unreadable =
        f.size == 0 || f.size > uint64_t(kQelIconFileLimit) || qel_icon_stamp_file_read_at(&f, 0, &first, 1) != 0;
    qel_icon_stamp_file_close(&f);
    return unreadable;
}

// In the tool's order: the command line (an empty ICO gives the usage line; an empty LOG gives no
// line at all, so that not even a refusal could stop the next try), the stamp text, the icon file.
const char *qel_icon_stamp_input_refusal(const char *ico, const char *stamp, const char *log)
{
    if (!ico || ico[0] == 0 || !log || log[0] == 0) return kPathEmpty;
    const char *reason = qel_icon_stamp_stamp_refusal(stamp);
    if (!reason && icon_file_unreadable(ico)) reason = kQelLogIconUnreadable;
    return reason;
}
