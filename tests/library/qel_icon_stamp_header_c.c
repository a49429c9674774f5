/* The library's headers as C sees them: the game's and the tool's compile as C and link against the
 * library. */
#include "icon_stamp_tool.h"

/* Returns how many of the checks below failed, so 0 means every call compiled, linked and answered
   from C as expected; the C++ test only compares that count with 0. */
int qel_header_c_check(void)
{
    /* A 6-byte icon header (reserved 0, type 1, image count 0) that holds no images, so the build
       below must fail and give a reason. */
    static const unsigned char ico[] = {0, 0, 1, 0, 0, 0};
    QelIconStampResources res;
    const char *why = 0;
    char out[64];
    char stamp[QEL_ICON_STAMP_TEXT_SIZE];
    char back[QEL_ICON_STAMP_READ_SIZE];
    size_t used = 0;
    int failures = 0;
    if (qel_icon_stamp_build(ico, sizeof ico, &res, &why) != -1 || why == 0) failures++;
    if (qel_icon_stamp_text(out, sizeof out, 0, "blue") != 0) failures++;
    /* Quoting starts at offset 0 because used is 0; "a b" has a blank, so it comes out as "a b" in
       double quotes, 5 bytes, and used must then be 5. */
    if (qel_icon_stamp_quote(out, sizeof out, &used, "a b") != 0 || used != 5) failures++;
    if (qel_icon_stamp_read(out, sizeof out, "x\n", 2) != 0) failures++;
    if (qel_icon_stamp_refusal(out, sizeof out, "x") != 0) failures++;
    if (qel_icon_stamp_refused("qel_icon_stamp: refused stamp \"x\": the icon file is not usable", "x") != 1) failures++;
    if (qel_icon_stamp_clear_symbols(out, 8) != -1) failures++;
    if (qel_icon_stamp_signed(ico, sizeof ico) != 0) failures++;
    if (qel_icon_stamp_text(stamp, sizeof stamp, "dev", "blue") != 0) failures++;
    if (qel_icon_stamp_refused_in_log("qel no such log.txt", stamp) != 0) failures++;
    if (qel_icon_stamp_read_file(back, sizeof back, "qel no such program.exe") != -1 || back[0] != 0) failures++;
    if (qel_icon_stamp_should_run("qel no such program.exe", stamp, 0, &why) != 0 || why == 0) failures++;
    /* The version the library runs with is the header's, and the sizes' enum constants are its macros. */
    if (qel_icon_stamp_version_number() != QEL_ICON_STAMP_VERSION_NUMBER) failures++;
    /* Worked number: version 1.2.3 gives 1*10000 + 2*100 + 3 = 10203. */
    if (QEL_ICON_STAMP_VERSION_NUMBER != QEL_ICON_STAMP_VERSION_MAJOR * 10000 + QEL_ICON_STAMP_VERSION_MINOR * 100 +
                                             QEL_ICON_STAMP_VERSION_PATCH)
        failures++;
    if (qel_icon_stamp_version() == 0 || qel_icon_stamp_text(out, sizeof out, "v", qel_icon_stamp_version()) != 0)
        failures++;
    if (QelIconStampTextSize != QEL_ICON_STAMP_TEXT_SIZE || QelIconStampReadSize != QEL_ICON_STAMP_READ_SIZE ||
        QelIconStampRefusalSize != QEL_ICON_STAMP_REFUSAL_SIZE ||
        QelIconStampCommandLineSize != QEL_ICON_STAMP_COMMAND_LINE_SIZE || QelIconStampPathSize != QEL_ICON_STAMP_PATH_SIZE)
        failures++;
    {
        /* Being static, the path-sized buffers lie outside the function's stack frame. */
        static char own[QEL_ICON_STAMP_PATH_SIZE];
        const char *reason = 0;
        unsigned long code = 1;
        if (qel_icon_stamp_own_path(own, sizeof own) != 0 || own[0] == 0) failures++;
        if (qel_icon_stamp_at_exit(0, "dev blue", "stamp.log", &reason, &code) == 1 || reason == 0) failures++;
    }
#ifdef _WIN32
    {
        static char path[QEL_ICON_STAMP_PATH_SIZE];
        unsigned long error = 0;
        /* The test program is expected to carry no stamp of its own, so read_own must give -1. */
        if (qel_icon_stamp_read_own(back, sizeof back) != -1) failures++;
        if (qel_icon_stamp_tool_path(path, sizeof path) != 0) failures++;
        /* A null tool path must give -1 with a nonzero system error, which is why error starts at
           0. */
        if (qel_icon_stamp_launch(0, "a", "b", "c", "d", &error) != -1 || error == 0) failures++;
    }
#endif
    if (qel_icon_stamp_pe_check(ico, sizeof ico, ico, sizeof ico, &why) != -1) failures++;
    {
        /* A 20-byte group-icon directory: a 6-byte head (reserved 0, type 1, count 1) and one
           14-byte entry for a 16x16, 32-bit image of 8 bytes whose id, in its last two bytes, is
           2, so group_ids must give exactly that one id. */
        static const unsigned char group[] = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 8, 0, 0, 0, 2, 0};
        static const wchar_t name[] = {'M', 'A', 'I', 'N', 0};
        uint16_t ids[1];
        size_t count = 0;
        QelIconStampGroup groups[1];
        QelIconStampIcon icons[1] = {{2, 1033}};
        unsigned char replaced[1];
        size_t write[1], groupDelete[1], follow[1];
        QelIconStampMove move[1];
        QelIconStampIcon iconDelete[1];
        QelIconStampPlan plan;
        if (qel_icon_stamp_group_ids(group, sizeof group, ids, 1, &count) != 0 || count != 1 || ids[0] != 2) failures++;
        groups[0].name = name;
        groups[0].id = 0;
        groups[0].language = 1033;
        groups[0].image = ids;
        groups[0].imageCount = count;
        /* The plan's output arrays belong to the caller, each one element long, for the one group
           and one icon passed in. */
        plan.replaced = replaced;
        plan.write = write;
        plan.groupDelete = groupDelete;
        plan.follow = follow;
        plan.move = move;
        plan.iconDelete = iconDelete;
        if (qel_icon_stamp_plan(groups, 1, icons, 1, 1, &plan, &why) != 0 || plan.writeCount != 1 ||
            plan.application != 0 || plan.iconDeleteCount != 1)
            failures++;
    }
    return failures;
}
