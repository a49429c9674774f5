// What the platform's loader demands of a program image before it runs it, as a checker over the
// file's bytes. Wine is more forgiving than the platform on most of these, so a suite that runs
// stamped programs under Wine cannot see them broken: every result of the resource writer is held
// to this model instead. A writer cannot mend a program that already breaks a rule in a part it
// may not touch, so results are held only to the rules their input kept.
#ifndef QEL_TEST_SUPPORT_PE_LOADER_MODEL_H
#define QEL_TEST_SUPPORT_PE_LOADER_MODEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qel_test {

enum LoaderRule : uint32_t {
    // The first section starts at SizeOfHeaders rounded up to SectionAlignment; every next one
    // exactly where the previous one's VirtualSize (SizeOfRawData when that is 0), rounded up to
    // SectionAlignment, ends: no overlap and no gap.
    kRuleSectionsAdjacent = 1u << 0,
    // PointerToRawData and SizeOfRawData are multiples of FileAlignment.
    kRuleRawAligned = 1u << 1,
    // SizeOfHeaders covers the section table and is a multiple of FileAlignment.
    kRuleHeadersSize = 1u << 2,
    // SizeOfImage is exactly the last section's end rounded up to SectionAlignment.
    kRuleImageSize = 1u << 3,
    // Every data directory lies whole inside one section; the certificate table (a file offset)
    // is exempt, and the bound import table may lie in the headers instead.
    kRuleDirectoriesInSections = 1u << 4,
    // The resource tree's tables list string names first, in ascending order, then integer ids
    // ascending, at every level: the loader searches them by halves.
    kRuleResourceOrder = 1u << 5,
    kRuleAll = (1u << 6) - 1,
};

// The rules that the `n` bytes at `p` break, as LoaderRule bits; bytes that are not a PE image
// break them all. `why`, when not null, receives a line for each broken rule.
uint32_t loader_rules_broken(const uint8_t *p, size_t n, std::string *why = nullptr);

// The rules that `result` breaks although `original` kept them (0 when none); when there are any,
// `why` receives the lines of every rule the result breaks.
uint32_t loader_rules_lost(const std::vector<uint8_t> &original, const std::vector<uint8_t> &result,
                           std::string *why = nullptr);

}  // namespace qel_test

#endif  // QEL_TEST_SUPPORT_PE_LOADER_MODEL_H
