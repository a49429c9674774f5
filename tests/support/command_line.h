// A reference splitter with the platform's rules for the words after the first one of a command
// line (as CommandLineToArgvW splits them): blanks and tabs separate words outside double quotes;
// 2n backslashes before a double quote give n backslashes and the quote opens or closes quoting;
// 2n + 1 give n backslashes and a literal double quote; other backslashes are literal.
#ifndef QEL_TEST_SUPPORT_COMMAND_LINE_H
#define QEL_TEST_SUPPORT_COMMAND_LINE_H

#include <string>
#include <vector>

namespace qel_test {

std::vector<std::string> split_arguments(const std::string &commandLine);

}  // namespace qel_test

#endif  // QEL_TEST_SUPPORT_COMMAND_LINE_H
