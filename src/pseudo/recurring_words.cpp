/*
 * Counts, per lower-cased word, the documents where it stands before a year and the documents
 * holding it at all; words() compares the two counts.
 */
#include "pseudo/recurring_words.hpp"

#include <unordered_set>

#include "base/unicode.hpp"

namespace kivo::pseudo {

Result<> RecurringWords::add(std::string_view document) {
  auto subject = Subject::check(document);
  if (!subject) return std::unexpected(subject.error());
  auto before_year = patterns_.word_year.find_all(*subject);
  if (!before_year) return std::unexpected(before_year.error());
  // One set per document, so each word is counted once per document however often it occurs; it is
  // cleared and reused for the second pass.
  std::unordered_set<std::string> seen;
  for (const Match& m : *before_year) seen.insert(unicode::to_lower(m.text(document, 1)));
  for (const std::string& w : seen) ++year_counts_[w];
  auto words = patterns_.word.find_all(*subject);
  if (!words) return std::unexpected(words.error());
  seen.clear();
  for (const Match& m : *words) seen.insert(unicode::to_lower(m.text(document)));
  for (const std::string& w : seen) ++word_counts_[w];
  return {};
}

std::vector<std::string> RecurringWords::words() const {
  std::vector<std::string> out;
  for (const auto& [word, years] : year_counts_) {
    auto all = word_counts_.find(word);
    double documents = all == word_counts_.end() ? 0.0 : static_cast<double>(all->second);
    // E.g. years 3, documents 6: 3 >= 3 and 3 >= 3.0, so the word is kept; with 7 documents it is
    // dropped.
    if (years >= 3 && static_cast<double>(years) >= 0.5 * documents) out.push_back(word);
  }
  return out;
}

}  // namespace kivo::pseudo
