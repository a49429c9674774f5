// How a process over this subset starts: before main, so that nothing it opens comes first.
#include "handles.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

static void write_fails_instead(int signal)
{
    (void)signal;
}

// A process over this subset starts as one on the platform does, before it opens anything:
// - a file it opens never becomes one of its standard streams. The host gives an open the lowest
//   free descriptor, so where the starter left 0, 1 or 2 closed, the next file opened would take
//   its place, and what is written to standard output would go into that file. Each closed one
//   is opened on the null device instead: what is written there is dropped.
// - a write to a pipe whose reader is gone fails (ERROR_NO_DATA) and the process goes on; the
//   host would end it by a signal. The signal is caught, not ignored, so that programs this
//   process starts get the host's default again; a handler of the process's own stays.
__attribute__((constructor)) void qel_win32_start_process(void)
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
    struct sigaction current;
    if (sigaction(SIGPIPE, NULL, &current) == 0 && current.sa_handler == SIG_DFL &&
        !(current.sa_flags & SA_SIGINFO)) {
        struct sigaction caught;
        memset(&caught, 0, sizeof caught);
        caught.sa_handler = write_fails_instead;
        sigemptyset(&caught.sa_mask);
        caught.sa_flags = SA_RESTART;
        sigaction(SIGPIPE, &caught, NULL);
    }
}
