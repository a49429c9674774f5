// Exposes the version text and number, both macros given by the build, through two C-linkage
// functions.
extern "C" const char *qel_icon_stamp_version(void);
extern "C" int qel_icon_stamp_version_number(void);

extern "C" const char *qel_icon_stamp_version(void)
{
    return QEL_ICON_STAMP_VERSION;
}

extern "C" int qel_icon_stamp_version_number(void)
{
    return QEL_ICON_STAMP_NUMBER;
}
