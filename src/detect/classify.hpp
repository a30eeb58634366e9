// The column value classifier: from a sample of one column's values alone,
// whether the column holds identifiers and of which kind. It knows nothing of
// the column's name or table. Its patterns are compiled once per process and
// shared read-only; classify_values may run on several threads and never fails.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/pattern.hpp"
#include "base/value_shapes.hpp"

namespace kivo::detect {

struct Classification {
  std::string kind;  // secret, email, url, iban, card, phone, account or name
  double score = 0;  // share of the values of that kind, three decimals
  bool operator==(const Classification&) const = default;
};

// The kind of the first test in the order secret, email, url, iban, card,
// phone, account, name that at least 80% of `values` pass; nothing for no
// values, for a column of dates and times, or when no test reaches 80%.
// The values are taken as read, untrimmed (the date test trims them).
std::optional<Classification> classify_values(std::span<const std::string> values);

// The ASCII digits 0 to 9 of `text`, in order (base/value_shapes.hpp).
using kivo::digits_only;

struct DatePatterns {
  Pattern year_first;
  Pattern day_first;
  Pattern compact;
  Pattern time_only;
};
// Compiles the four date patterns; classify_values builds them once per
// process on first use.
DatePatterns build_date_patterns();

}  // namespace kivo::detect
