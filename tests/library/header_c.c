/* The library's header as a C game sees it: it compiles as C and links against the library. */
#include "icon_stamp.h"

int qel_header_c_check(void)
{
    static const unsigned char ico[] = {0, 0, 1, 0, 0, 0};
    QelIconStampResources res;
    const char *why = 0;
    char out[64];
    size_t used = 0;
    int failures = 0;
    if (qel_icon_stamp_build(ico, sizeof ico, &res, &why) != -1 || why == 0) failures++;
    if (qel_icon_stamp_text(out, sizeof out, 0, "blue") != 0) failures++;
    if (qel_icon_stamp_quote(out, sizeof out, &used, "a b") != 0 || used != 5) failures++;
    if (qel_icon_stamp_read(out, sizeof out, "x\n", 2) != 0) failures++;
    if (qel_icon_stamp_refusal(out, sizeof out, "x") != 0) failures++;
    if (qel_icon_stamp_refused("qel_icon_stamp: refused stamp \"x\": y", "x") != 1) failures++;
    if (qel_icon_stamp_clear_symbols(out, 8) != -1) failures++;
    if (qel_icon_stamp_pe_check(ico, sizeof ico, ico, sizeof ico, &why) != -1) failures++;
    return failures;
}
