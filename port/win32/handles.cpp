// Handles: the table of live handle records, the standard handles and closing.
#include "handles.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

// Links the process's start into every program that uses handles (see handles.h).
static void (*const s_processStart)(void) __attribute__((used)) = qel_win32_start_process;

static void **s_live = NULL;
static size_t s_liveCount = 0;
static size_t s_liveRoom = 0;

int qel_win32_register(void *record)
{
    if (s_liveCount == s_liveRoom) {
        size_t room = s_liveRoom ? s_liveRoom * 2 : 16;
        void **bigger = (void **)realloc(s_live, room * sizeof *bigger);
        if (!bigger)
            return -1;
        s_live = bigger;
        s_liveRoom = room;
    }
    s_live[s_liveCount++] = record;
    return 0;
}

int qel_win32_registered(const void *record)
{
    for (size_t i = 0; i < s_liveCount; i++) {
        if (s_live[i] == record)
            return 1;
    }
    return 0;
}

void qel_win32_unregister(void *record)
{
    for (size_t i = 0; i < s_liveCount; i++) {
        if (s_live[i] == record) {
            s_live[i] = s_live[--s_liveCount];
            break;
        }
    }
}

HANDLE qel_win32_new_object(int kind, int fd, int canRead, int canWrite)
{
    QelWin32Object *object = (QelWin32Object *)calloc(1, sizeof *object);
    if (object && qel_win32_register(object) != 0) {
        free(object);
        object = NULL;
    }
    if (!object) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    object->tag = QEL_WIN32_TAG;
    object->kind = kind;
    object->fd = fd;
    object->canRead = canRead;
    object->canWrite = canWrite;
    object->pointerAfterRead = -1;
    return (HANDLE)object;
}

QelWin32Object *qel_win32_object(HANDLE h, int kind)
{
    QelWin32Object *object = NULL;
    if (qel_win32_registered(h)) {
        object = (QelWin32Object *)h;
        if (object->tag != QEL_WIN32_TAG || object->kind != kind)
            object = NULL;
    }
    if (!object)
        SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

void qel_win32_free_object(QelWin32Object *object)
{
    if (object->fd >= 0)
        close(object->fd);
    object->tag = 0;
    qel_win32_unregister(object);
    free(object);
}

HANDLE WINAPI GetStdHandle(DWORD nStdHandle)
{
    // One record per standard descriptor, made on first use and kept for the process; it owns the
    // descriptor, so closing it closes the stream, as closing a standard handle does on the platform.
    static HANDLE s_std[3];
    int fd = -1;
    HANDLE result = INVALID_HANDLE_VALUE;
    if (nStdHandle == STD_INPUT_HANDLE)
        fd = 0;
    else if (nStdHandle == STD_OUTPUT_HANDLE)
        fd = 1;
    else if (nStdHandle == STD_ERROR_HANDLE)
        fd = 2;
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
    } else if (s_std[fd]) {
        result = s_std[fd];
    } else {
        int flags = fcntl(fd, F_GETFL);
        if (flags == -1) {
            result = NULL;  // started without it
        } else {
            int access = flags & O_ACCMODE;
            result = qel_win32_new_object(QEL_WIN32_FILE, fd, access != O_WRONLY, access != O_RDONLY);
            if (result == NULL)
                result = INVALID_HANDLE_VALUE;
            else
                s_std[fd] = result;
        }
    }
    return result;
}

BOOL WINAPI CloseHandle(HANDLE hObject)
{
    QelWin32Object *object = NULL;
    // The current process's pseudo handle closes without effect.
    if (hObject == INVALID_HANDLE_VALUE)
        return TRUE;
    if (qel_win32_registered(hObject)) {
        object = (QelWin32Object *)hObject;
        if (object->tag != QEL_WIN32_TAG)
            object = NULL;
    }
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    qel_win32_free_object(object);
    return TRUE;
}
