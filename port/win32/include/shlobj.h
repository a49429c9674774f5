/* Shell change notification of the Win32 subset for POSIX hosts. */
#ifndef QEL_WIN32_SHLOBJ_H
#define QEL_WIN32_SHLOBJ_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SHCNE_UPDATEITEM 0x00002000L
#define SHCNE_ASSOCCHANGED 0x08000000L

#define SHCNF_IDLIST 0x0000
#define SHCNF_PATHA 0x0001
#define SHCNF_PATHW 0x0005
#define SHCNF_FLUSH 0x1000

/* There is no shell icon cache on these hosts: the call has no effect. */
void WINAPI SHChangeNotify(LONG wEventId, UINT uFlags, LPCVOID dwItem1, LPCVOID dwItem2);

#ifdef __cplusplus
}
#endif

#endif
