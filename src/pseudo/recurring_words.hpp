// The month words of a dataset, learnt from its own documents: a word that
// stood right before a year (19xx or 20xx) in at least three documents, and in
// at least half of the documents that hold it at all. Documents are added one
// by one and counted once each, however often a word occurs in them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "detect/doc_patterns.hpp"

namespace kivo::pseudo {

class RecurringWords {
 public:
  explicit RecurringWords(const detect::DocPatterns& patterns) : patterns_(patterns) {}
  // Fails only on text that is not UTF-8 or on a pattern engine limit.
  Result<> add(std::string_view document);
  // The words found so far, lower-cased, in no particular order.
  std::vector<std::string> words() const;

 private:
  const detect::DocPatterns& patterns_;
  std::unordered_map<std::string, uint64_t> year_counts_;  // documents with the word before a year
  std::unordered_map<std::string, uint64_t> word_counts_;  // documents with the word
};

}  // namespace kivo::pseudo
