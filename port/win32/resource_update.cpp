// Resource update: the platform's three calls over the resource engine (pe_update), which does all
// the work; here only the platform's argument conventions and last error.
#include <windows.h>

#include "pe_update.h"

HANDLE WINAPI BeginUpdateResourceW(LPCWSTR pFileName, BOOL bDeleteExistingResources)
{
    QelPeUpdate *update = nullptr;
    const uint32_t result = qel_pe_update_begin(pFileName, bDeleteExistingResources ? 1 : 0, &update);
    if (result != 0) SetLastError(result);
    return update;
}

BOOL WINAPI UpdateResourceW(HANDLE hUpdate, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage, LPVOID lpData, DWORD cb)
{
    QelPeUpdate *update = static_cast<QelPeUpdate *>(hUpdate);
    uint32_t result = 0;
    if (cb > 0xFFFFFFFFul) result = ERROR_INVALID_PARAMETER;
    // No bytes and no length: the entry is deleted.
    else if (!lpData && cb == 0) result = qel_pe_update_remove(update, lpType, lpName, wLanguage);
    else result = qel_pe_update_put(update, lpType, lpName, wLanguage, lpData, uint32_t(cb));
    if (result != 0) SetLastError(result);
    return result == 0;
}

BOOL WINAPI EndUpdateResourceW(HANDLE hUpdate, BOOL fDiscard)
{
    const uint32_t result = qel_pe_update_end(static_cast<QelPeUpdate *>(hUpdate), fDiscard ? 1 : 0);
    if (result != 0) SetLastError(result);
    return result == 0;
}
