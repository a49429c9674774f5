#include "read_back.h"

#include <string.h>

#include "icon_stamp_program.h"
#include "log.h"
#include "retry.h"

namespace qel_tool {

static HMODULE load_image_resource(const wchar_t *file)
{
    return LoadLibraryExW(file, NULL, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
}

// The copy loaded for the read-back, or NULL with the last error set.
static HMODULE load_copy(const wchar_t *copy, RetryBudget *budget)
{
    HMODULE m = NULL;
    retried(budget, kRetryOwnFile, [&] {
        m = load_image_resource(copy);
        return m ? 0 : GetLastError();
    });
    return m;
}

// 1 when the platform's loader takes `file` as an image resource at all.
static int loader_takes(const wchar_t *file)
{
    HMODULE m = load_image_resource(file);
    if (m)
        FreeLibrary(m);
    return m != NULL;
}

// Why the copy did not load: a finding only where the loader refuses the copy as a program and
// takes the program.
static ReadBackResult not_loaded(const Run *run, DWORD *error)
{
    const DWORD e = GetLastError();
    if (e != ERROR_BAD_EXE_FORMAT) {
        *error = e != 0 ? e : ERROR_READ_FAULT;
        return kReadBackFailed;
    }
    if (!loader_takes(run->programForLoader)) {
        // The loader cannot map this program at all (one for another processor, under an
        // emulator): that says nothing about the icon, which the next exit tries again.
        *error = e;
        return kReadBackFailed;
    }
    return kReadBackDiffers;
}

ReadBackResult read_back(Run *run, LPCWSTR application, DWORD *error)
{
    const QelIconStampResources *r = &run->res;
    ReadBackResult result = kReadBackDiffers;
    *error = 0;
    HMODULE m = load_copy(run->copyForLoader, &run->retries);
    if (!m)
        return not_loaded(run, error);
    HRSRC s = FindResourceW(m, kQelStampResourceNameWide, RT_RCDATA);
    HRSRC g = FindResourceW(m, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
    HRSRC a = FindResourceW(m, application ? application : MAKEINTRESOURCEW(1), RT_GROUP_ICON);
    if (s && g && a && SizeofResource(m, s) == run->stampN && SizeofResource(m, g) == r->groupSize &&
        SizeofResource(m, a) == r->groupSize) {
        HGLOBAL loaded = LoadResource(m, s);
        const void *p = loaded ? LockResource(loaded) : NULL;
        HGLOBAL loadedGroup = p ? LoadResource(m, a) : NULL;
        const void *q = loadedGroup ? LockResource(loadedGroup) : NULL;
        if (p && q && memcmp(p, run->stamp, run->stampN) == 0 && memcmp(q, r->group, r->groupSize) == 0)
            result = kReadBackAsWritten;
    }
    FreeLibrary(m);
    return result;
}

int read_back_copy(Run *run, LPCWSTR application, Finding *found)
{
    DWORD e = 0;
    const ReadBackResult result = read_back(run, application, &e);
    if (result == kReadBackAsWritten)
        return 0;
    if (result == kReadBackDiffers) {
        found->refusal = kQelRefusalNotReadBack;
        found->why[0] = 0;
        return kFound;
    }
    // An error that kept the check from looking says nothing about the icon.
    return report_not_checked(run, e);
}

}  // namespace qel_tool
