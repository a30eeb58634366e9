/*
 * Checks which words RecurringWords learns from documents: each case's documents are added one by
 * one, and the sorted result is compared with the expected words. The cases show a word next to a
 * year, or with a short word between, being kept only when enough documents hold it, counted once
 * per document, in any case, and given back lowercased.
 */
#include "pseudo/recurring_words.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kivo::pseudo {
namespace {

using Strings = std::vector<std::string>;

// Builds the patterns once for all cases; each call starts a fresh RecurringWords, and sorting
// keeps the comparison apart from words()'s order.
Strings learn(const Strings& documents) {
  static const detect::DocPatterns patterns = detect::build_doc_patterns();
  RecurringWords words(patterns);
  for (const std::string& d : documents) EXPECT_TRUE(words.add(d));
  Strings out = words.words();
  std::sort(out.begin(), out.end());
  return out;
}

Strings repeat(const std::string& text, int n) {
  return Strings(static_cast<size_t>(n), text);
}

Strings plus(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RecurringWordsTest, Cases) {
  struct Case {
    const char* what;
    Strings documents;
    Strings want;
  };
  // Three of ten documents with "since" are too few, three of six enough; "Abcdefghijklm", with 13
  // letters, and "ab" are never kept.
  const Case cases[] = {
      {"no documents", {}, {}},
      {"two documents are too few", repeat("March 2021, March 2022", 2), {}},
      {"once per document", repeat("March 2021 and March 2021 again", 3), {"march"}},
      {"3 of 10 documents", plus(repeat("since 2019", 3), repeat("ever since", 7)), {}},
      {"3 of 6 documents", plus(repeat("since 2019", 3), repeat("ever since", 3)), {"since"}},
      {"any case", {"MARCH 2020", "march 2021", "March 2022"}, {"march"}},
      {"a short word between", repeat("el 3 de enero de 2020", 3), {"enero"}},
      {"13 letters", repeat("Abcdefghijklm 2020", 3), {}},
      {"two letters", repeat("ab 2020", 3), {}},
      {"years outside 1900 to 2099", plus(repeat("March 1899", 3), repeat("March 2100", 3)), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(learn(c.documents), c.want);
  }
}

}  // namespace
}  // namespace kivo::pseudo
