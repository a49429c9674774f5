// Shell notification: these hosts have no shell icon cache to refresh.
#include <shlobj.h>

void WINAPI SHChangeNotify(LONG wEventId, UINT uFlags, LPCVOID dwItem1, LPCVOID dwItem2)
{
    (void)wEventId;
    (void)uFlags;
    (void)dwItem1;
    (void)dwItem2;
}
