/*
 * Checks that a LogDigest gives the same final result and last "result" entry whether entries are
 * added singly or in two batches. Each run is tried under three rules and at each possible cut.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/log_digest.hpp"
#include "models/log_entry.hpp"

namespace zub::log_digest_test {

std::vector<ParsedLogEntry> entries_of(const std::vector<std::pair<std::string, std::string>>& typed) {
  std::vector<ParsedLogEntry> out;
  for (const auto& [type, content] : typed) out.push_back(ParsedLogEntry::create(type, content));
  return out;
}

// The pipeline hands the digest a read's entries at a time: whatever the cut, every rule gives
// the result and the last "result" entry that adding the entries one by one gives.
TEST(LogDigest, EntriesAddedAReadAtATimeGiveWhatOneByOneGives) {
  // The runs put the deciding entry before, after or between others, so some cuts part it from
  // entries that could replace it. "Text" with a capital is a type of its own.
  const std::vector<std::vector<std::pair<std::string, std::string>>> runs = {
      {},
      {{"thinking", "hmm"}, {"tool_use", "x"}},
      {{"text", "first"}, {"text", " <think>no</think>second "}, {"tool_use", "x"}},
      {{"text", "a"}, {"result", "done"}, {"text", "after"}},
      {{"result", "one"}, {"stderr", "oops"}, {"result", "two"}, {"thinking", "t"}},
      {{"stderr", "only errors"}, {"Text", "not text"}, {"stderr", "last error"}},
  };
  for (const auto rule :
       {FinalResultRule::last_text_or_result, FinalResultRule::text_without_think, FinalResultRule::trimmed_text}) {
    for (const auto& run : runs) {
      const auto entries = entries_of(run);
      LogDigest one_by_one(rule);
      for (const auto& e : entries) one_by_one.add(e);
      // Both ends are included, so a batch may be empty; with an empty run both are.
      for (std::size_t cut = 0; cut <= entries.size(); ++cut) {
        LogDigest by_reads(rule);
        by_reads.add_all({entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(cut)});
        by_reads.add_all({entries.begin() + static_cast<std::ptrdiff_t>(cut), entries.end()});
        EXPECT_EQ(by_reads.final_result(), one_by_one.final_result()) << run.size() << " entries, cut at " << cut;
        const auto last = by_reads.last_result();
        const auto expected = one_by_one.last_result();
        // Equal sizes must hold before last[0] is compared with expected[0].
        ASSERT_EQ(last.size(), expected.size());
        if (!last.empty()) {
          EXPECT_EQ(last[0].content, expected[0].content);
        }
      }
    }
  }
}

}  // namespace zub::log_digest_test
