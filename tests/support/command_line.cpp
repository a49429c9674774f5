/*
 * Splits a line by the header's rules in one pass over its indexes: blanks are skipped, a word is
 * built until a blank outside quotes, and every word is kept even when empty, so a lone pair of
 * quotes gives one empty word.
 */
#include "command_line.h"

namespace qel_test {

std::vector<std::string> split_arguments(const std::string &line)
{
    std::vector<std::string> words;
    size_t i = 0;
    const size_t n = line.size();
    for (;;) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= n) break;
        std::string word;
        bool quoted = false;
        while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            if (line[i] == '\\') {
                size_t slashes = 0;
                while (i < n && line[i] == '\\') ++slashes, ++i;
                // An even run leaves the quote for the next pass to toggle quoting; three
                // backslashes then a quote give one backslash and a literal quote.
                if (i < n && line[i] == '"') {
                    word.append(slashes / 2, '\\');
                    if (slashes % 2) {
                        word += '"';
                        ++i;
                    }
                } else {
                    word.append(slashes, '\\');
                }
            } else if (line[i] == '"') {
                // A double quote right after another inside quotes is a literal one.
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    word += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                word += line[i++];
            }
        }
        words.push_back(word);
    }
    return words;
}

}  // namespace qel_test
