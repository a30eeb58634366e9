/*
 * Classifies a sample of one column's values by running kind tests in a fixed order and keeping
 * the first that at least 80% of the values pass. A column where 80% of the values look like dates
 * or times is refused before any kind test runs. The name test also depends on column-wide
 * statistics, computed once per call: whether any value holds an uppercase letter, and whether
 * handles are allowed. The compiled patterns live in function-local statics, which C++ initialises
 * only once even when several threads reach them.
 */
#include "detect/classify.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <unordered_map>

#include "base/ascii.hpp"
#include "base/unicode.hpp"
#include "base/value_shapes.hpp"
#include "detect/secrets.hpp"

namespace kivo::detect {

namespace {

// An optional time after the date, joined by a space or T: hours and minutes, optional seconds
// with a fraction, and an optional Z or signed offset with or without a colon. Each date head gets
// it before the final anchor.
constexpr std::string_view kTimePart =
    "(?:[ T]\\d{1,2}:\\d{2}(?::\\d{2}(?:\\.\\d+)?)?(?:Z|[+-]\\d{2}:?\\d{2})?)?";

struct ValuePatterns {
  Pattern url = Pattern::fixed("(?i)^(https?://|www\\.)\\S+$");
  Pattern handle = Pattern::fixed("^[\\w.\\-]{2,30}$");
};

const ValuePatterns& value_patterns() {
  static const ValuePatterns patterns;
  return patterns;
}

const DatePatterns& date_patterns() {
  static const DatePatterns patterns = build_date_patterns();
  return patterns;
}

// A group of ASCII digits as a number; nothing for any other digit.
std::optional<uint32_t> read_number(std::string_view group) {
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(group.data(), group.data() + group.size(), n);
  if (ec != std::errc() || end != group.data() + group.size() || group.empty()) return std::nullopt;
  return n;
}

enum class DateOrder { YearFirst, DayFirst };

// Groups 1 to 3 are the pattern's captures. For day-first patterns the order is chosen per value:
// in 03/25/2020 the first group is at most 12 and the second at least 13, so it reads as month 3,
// day 25, while 05/06/2020 reads as day 5, month 6. Year-first and compact values need a year from
// 1800 to 2100.
bool passes_checks(const Match& m, std::string_view text, DateOrder order) {
  auto a = read_number(m.text(text, 1)), b = read_number(m.text(text, 2)),
       c = read_number(m.text(text, 3));
  if (!a || !b || !c) return false;
  uint32_t month = 0, day = 0;
  if (order == DateOrder::YearFirst) {
    if (*a < 1800 || *a > 2100) return false;
    month = *b;
    day = *c;
  } else if (*a <= 12 && *b >= 13) {
    month = *a;
    day = *b;
  } else {
    day = *a;
    month = *b;
  }
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

bool is_date_or_time(std::string_view value) {
  const DatePatterns& dates = date_patterns();
  std::string_view text = unicode::trim(value);
  auto subject = Subject::check(text);
  if (!subject) return false;
  auto time = dates.time_only.search(*subject);
  if (time && *time) return true;
  // A time alone counts without checks; a date must also pass passes_checks, so 2020-13-01 matches
  // year_first but fails at month 13. Captures index into the trimmed text the subject was made
  // from.
  const std::pair<const Pattern*, DateOrder> tries[] = {{&dates.year_first, DateOrder::YearFirst},
                                                        {&dates.compact, DateOrder::YearFirst},
                                                        {&dates.day_first, DateOrder::DayFirst}};
  for (const auto& [pattern, order] : tries) {
    auto m = pattern->find(*subject);
    if (m && *m && passes_checks(**m, text, order)) return true;
  }
  return false;
}

bool is_letter(char32_t c) {
  return unicode::is_alphabetic(c);
}  // ASCII letters included
bool is_upper(char32_t c) {
  return unicode::is_uppercase(c);
}  // A to Z included

// utf8::next moves i past one code point, which is what advances this loop.
bool has_letter(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (is_letter(utf8::next(text, i))) return true;
  }
  return false;
}

// has_capitals: some value holds an uppercase letter anywhere. handles_allowed: can become true
// only when has_capitals is set.
struct ColumnStats {
  bool has_capitals = false;
  bool handles_allowed = false;
};

// Every word that begins with a letter begins with a capital.
bool capitalised_words(const std::vector<std::string_view>& words) {
  for (std::string_view word : words) {
    size_t i = 0;
    char32_t first = utf8::next(word, i);
    if (is_letter(first) && !is_upper(first)) return false;
  }
  return true;
}

// lengths counts values per length in code points, and top_length ends as the size of the largest
// group. Handles are allowed when at least 10% of the values are two or more capitalised words and
// no one length covers 80% of the values. With 100 values, 15 of them capitalised pairs and the
// commonest length held by 50: 0.15 ≥ 0.1 and 0.5 < 0.8, so they are allowed.
ColumnStats column_stats(std::span<const std::string> values) {
  ColumnStats stats;
  std::unordered_map<size_t, size_t> lengths;
  size_t top_length = 0, capitalised = 0;
  for (const std::string& value : values) {
    top_length = std::max(top_length, ++lengths[utf8::length(value)]);
    for (size_t i = 0; i < value.size() && !stats.has_capitals;) {
      stats.has_capitals = is_upper(utf8::next(value, i));
    }
  }
  if (!stats.has_capitals) return stats;
  for (const std::string& value : values) {
    auto words = unicode::split_white_space(value);
    if (words.size() >= 2 && capitalised_words(words)) ++capitalised;
  }
  const double n = static_cast<double>(values.size());
  if (static_cast<double>(capitalised) / n >= 0.1) {
    stats.handles_allowed = static_cast<double>(top_length) / n < 0.8;
  }
  return stats;
}

// A value is a secret when one found span covers at least half its trimmed length: a 40-byte token
// in an 80-byte value passes, since 40·2 ≥ 80.
bool is_secret(std::string_view value) {
  const size_t trimmed = unicode::trim(value).size();
  for (const Span& span : scan_secrets(value, false)) {
    if ((span.end - span.start) * 2 >= trimmed) return true;
  }
  return false;
}

// Seven or more bytes, every one an ASCII digit: 1234567 passes, 123-4567 does not.
bool is_account(std::string_view value) {
  if (value.size() < 7) return false;
  for (char c : value) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// With capitals in the column, each word must start, at its first letter, with an uppercase one
// and hold at least two letters. Without them, each word needs one letter and some word needs two.
bool passes_name_test(std::string_view value, const ColumnStats& stats) {
  auto words = unicode::split_white_space(value);
  if (words.empty() || words.size() > 4) return false;
  if (utf8::length(value) > 60) return false;
  for (char c : value) {
    if (c == '@' || is_ascii_digit(c)) return false;
  }
  bool some_long = false;
  for (std::string_view word : words) {
    size_t letters = 0;
    bool first_upper = false;
    for (size_t i = 0; i < word.size();) {
      char32_t c = utf8::next(word, i);
      if (!is_letter(c)) continue;
      if (letters++ == 0) first_upper = is_upper(c);
    }
    if (stats.has_capitals && (!first_upper || letters < 2)) return false;
    if (letters == 0) return false;
    some_long = some_long || letters >= 2;
  }
  return stats.has_capitals || some_long;
}

// A value that fails the word test may still pass as a handle such as jdoe_2: when the column
// allows handles, the whole value fits the handle pattern and holds a letter.
bool is_name(std::string_view value, const ColumnStats& stats) {
  if (passes_name_test(value, stats)) return true;
  return stats.handles_allowed && matches_somewhere(value_patterns().handle, value) &&
         has_letter(value);
}

}  // namespace

// The initialiser follows DatePatterns' field order, so the second pattern is day_first and the
// third compact; time_only takes no offset.
DatePatterns build_date_patterns() {
  auto with_time = [](std::string_view head) {
    return Pattern::fixed(std::string(head) + std::string(kTimePart) + "$");
  };
  return DatePatterns{
      with_time("^(\\d{4})[-/.](\\d{1,2})[-/.](\\d{1,2})"),
      with_time("^(\\d{1,2})[-/.](\\d{1,2})[-/.](\\d{2}|\\d{4})"),
      with_time("^(\\d{4})(\\d{2})(\\d{2})"),
      Pattern::fixed("^\\d{1,2}:\\d{2}(?::\\d{2}(?:\\.\\d+)?)?$"),
  };
}

std::optional<Classification> classify_values(std::span<const std::string> values) {
  if (values.empty()) return std::nullopt;
  const double n = static_cast<double>(values.size());
  auto share = [&](auto&& test) {
    size_t count = 0;
    for (const std::string& value : values) {
      if (test(value)) ++count;
    }
    return static_cast<double>(count) / n;
  };
  // Dates win over later kinds: a column of values like 20200315 would otherwise pass as account
  // numbers.
  if (share(is_date_or_time) >= 0.8) return std::nullopt;

  const ColumnStats stats = column_stats(values);
  const ValuePatterns& patterns = value_patterns();
  const std::pair<std::string_view, std::function<bool(std::string_view)>> kinds[] = {
      {"secret", is_secret},
      {"email", is_email_shape},
      {"url", [&](std::string_view v) { return matches_somewhere(patterns.url, v); }},
      {"iban", is_iban_shape},
      {"card", is_card_shape},
      {"phone", is_phone_shape},
      {"account", is_account},
      {"name", [&](std::string_view v) { return is_name(v, stats); }},
  };
  // The first kind that reaches 80% wins, so later kinds need not be counted.
  for (const auto& [kind, test] : kinds) {
    double s = share(test);
    // The score keeps three decimals: 5 passing of 6 gives 0.8333…, which rounds to 0.833.
    if (s >= 0.8) return Classification{std::string(kind), std::round(s * 1000) / 1000};
  }
  return std::nullopt;
}

}  // namespace kivo::detect
