/*
 * Tests find_labeled_values and the two trim helpers by comparing the values found in short texts
 * with the list each case expects. Each text goes through values_in, which shares one set of
 * patterns across every call. check runs a table of cases with the text as trace, so a failing
 * case names its input. The cases fix where a value starts and ends, which labels count, and how
 * Markdown markup, table rows and long unlabelled runs are handled.
 */
#include "detect/labeled_values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::detect {
namespace {

using Strings = std::vector<std::string>;

Strings values_in(std::string_view text) {
  // Built on the first call only and reused by every later call, as a function-local static.
  static const DocPatterns patterns = build_doc_patterns();
  auto found = find_labeled_values(patterns, text);
  // A failed search records a failure and returns an empty list, so the case's comparison fails
  // too and the remaining cases still run.
  EXPECT_TRUE(found) << found.error().message();
  return found ? *found : Strings{};
}

struct Case {
  std::string text;
  Strings want;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Adds the case's text to any failure message raised in this iteration.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(values_in(c.text), c.want);
  }
}

TEST(LabeledValuesTest, FieldsInLines) {
  check({
      {"Name: Anna Berg", {"Anna Berg"}},
      {"Name:Anna Berg", {}},
      {"Name: Anna Berg Phone: 0171 2345678", {"Anna Berg", "0171 2345678"}},
      {"Time: 10:30", {"10:30"}},
      {"Contact: Dr. Anna Berg", {"Dr. Anna Berg"}},
      {"Note: Call back tomorrow. Ask for Anna", {"Ask for Anna"}},
      {"Name: Anna Berg, Hamburg", {"Anna Berg", "Hamburg"}},
      {"Amount: 1, 2", {}},
      {"Address: Main Street 12", {"Main Street 12"}},
      {"Address: Main Street 4-6", {"Main Street 4-6"}},
      {"Address: main street 12", {}},
      {"Name: anna berg", {}},
      {"Date of birth: 12.03.1980", {"12.03.1980"}},
      {"Born: ١٢.٠٣.١٩٨٠", {"١٢.٠٣.١٩٨٠"}},  // a date in other digits
      {"Name of the contact person: X", {}},
      {"Name: Anna Berg .", {"Anna Berg "}},
      {"Name: Anna Berg;; Ref: 123", {"Anna Berg", "123"}},
      {"Team: Anna - Berg", {"Anna", "Berg"}},
      {"See (Ref. Berg) Note: Tom Berg", {"Tom Berg"}},
      {"Stay. Ref: 7 Anna Berg", {"7 Anna Berg"}},
      {"Ref: ab.12", {}},
      {"Name: Anna\r\nPhone: 123\n\nCity: Oslo\n", {"Anna", "123", "Oslo"}},
      {"no colon here", {}},
      {"", {}},
  });
}

// A label of 41 characters still counts and one of 42 does not. The last two cases show that a
// full stop ahead of the colon does not keep the value from being found.
TEST(LabeledValuesTest, LabelsOfUpTo41Characters) {
  const std::string label41(41, 'L'), label42(42, 'L');
  check({
      {label41 + ": Anna Berg", {"Anna Berg"}},
      {label42 + ": Anna Berg", {}},
      {"Name. Anna: Berg", {"Berg"}},
      {"Tel.: 123", {"123"}},
  });
}

TEST(LabeledValuesTest, MarkdownRowsBulletsAndEmphasis) {
  check({
      {"**Name:** Anna Berg", {"Anna Berg"}},
      {"- Name: Anna Berg", {"Anna Berg"}},
      {"* __Name:__ Anna Berg", {"Anna Berg"}},
      {"> ## Name: Anna Berg", {"Anna Berg"}},
      {"| **Name:** | Anna Berg |", {"Anna Berg"}},
      {"| Name: | Anna Berg |", {"Anna Berg"}},  // the row is one line, not cell by cell
      {"| Name | Anna Berg |", {}},
      {"|---|:--:|", {}},
      {"| Name: | Anna Berg | Phone: | 0171 2345678 |", {"Anna Berg", "0171 2345678"}},
  });
}

// In a long piece the cases expect only capitalised name runs and numbers to come back, with
// lower-case words left out.
TEST(LabeledValuesTest, LongPiecesGiveTheirNameRunsAndNumbers) {
  check({
      {"Notes: Spoke with Tamsin van Rell from Berg Logistics, 12 Main Road Oslo and Acme Corp "
       "invoice 2024-0042 Paid",
       {"Spoke", "Tamsin van Rell", "Berg Logistics, 12", "Main Road Oslo and Acme Corp",
        "2024-0042", "Paid"}},
      {"Notes: we talked about the new contract and the invoice of last week and the "
       "Berg account",
       {}},  // mostly lower-case long words
      // nine capitalised words are too many; a leading quote is set aside, then trimmed
      {"Notes: Abc Dd Ee Ff Gg Hh Ii Jj Kk the reference (\"A-170\") and Ok More Words Here "
       "(12345)",
       {"A-170\") and Ok More Words Here", "12345"}},
  });
}

// trim_non_alphanumeric strips non-alphanumeric characters from both ends, multi-byte ones
// included, and leaves nothing when none remain. trim_punctuation strips only punctuation, so a
// value ending in spaces is kept whole.
TEST(LabeledValuesTest, Trims) {
  EXPECT_EQ(trim_non_alphanumeric("(12a)."), "12a");
  EXPECT_EQ(trim_non_alphanumeric("«Åsa»"), "Åsa");
  EXPECT_EQ(trim_non_alphanumeric("--"), "");
  EXPECT_EQ(trim_punctuation("(\"Berg\"),;"), "Berg");
  EXPECT_EQ(trim_punctuation(" Berg. "), " Berg. ");
  EXPECT_EQ(trim_punctuation(".,"), "");
}

}  // namespace
}  // namespace kivo::detect
