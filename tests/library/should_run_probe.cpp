// A game's start under another account: asks qel_icon_stamp_should_run about a program and prints
// the effective user, the answer and its reason, for the tests that run it as an ordinary user.
//
//   library_should_run_probe EXE STAMP [LOG]
#include <unistd.h>

#include <cstdio>

#include "qel_icon_stamp.h"

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        std::printf("usage: library_should_run_probe EXE STAMP [LOG]\n");
        return 2;
    }
    char reason[QEL_ICON_STAMP_REASON_SIZE];
    const int run = qel_icon_stamp_should_run_reason(reason, sizeof reason, argv[1], argv[2], argc == 4 ? argv[3] : nullptr);
    std::printf("uid %u: %d %s\n", unsigned(geteuid()), run, reason);
    return 0;
}
