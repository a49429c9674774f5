// Running host programs (python3, objdump, wine) from the native suites and reading what they print.
#ifndef QEL_TEST_SUPPORT_HOST_COMMAND_H
#define QEL_TEST_SUPPORT_HOST_COMMAND_H

#include <string>

namespace qel_test {

// `s` as one word for the POSIX shell.
std::string shell_quote(const std::string &s);

// Runs `command` through the shell and gives what it printed on its standard output; `*status` is
// the shell's wait status, -1 when it could not be started.
std::string output_of(const std::string &command, int *status);

}  // namespace qel_test

#endif  // QEL_TEST_SUPPORT_HOST_COMMAND_H
