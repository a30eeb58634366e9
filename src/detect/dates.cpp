#include "detect/dates.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/unicode.hpp"

namespace kivo::detect {

namespace {

using Ranges = std::vector<std::pair<size_t, size_t>>;

// The key under which a word is looked up: each character simply case-folded,
// which relates exactly the characters that a caseless pattern relates.
std::string fold_key(std::string_view word) {
  std::string key;
  key.reserve(word.size());
  for (size_t i = 0; i < word.size();) utf8::append(key, unicode::simple_fold(utf8::next(word, i)));
  return key;
}

bool all_word_chars(std::string_view word) {
  for (size_t i = 0; i < word.size();) {
    if (!unicode::is_word(utf8::next(word, i))) return false;
  }
  return !word.empty();
}

// The range a month-word match gives: before the white space of a year that
// follows a short word; before the "-" of a two-digit year; else all of it.
std::pair<size_t, size_t> date_range(std::string_view text, Range whole, Range short_word) {
  bool ends_in_digit =
      whole.end > whole.start && text[whole.end - 1] >= '0' && text[whole.end - 1] <= '9';
  if (ends_in_digit && short_word.matched()) return {whole.start, short_word.end};
  size_t dash = text.substr(whole.start, whole.size()).rfind('-');
  if (ends_in_digit && dash != std::string_view::npos) return {whole.start, whole.start + dash};
  return {whole.start, whole.end};
}

// Month words made of word characters, folded, with their lengths in characters.
struct FoldedWords {
  const std::unordered_set<std::string>& words;
  size_t shortest, longest;
  bool contains(std::string_view word, size_t chars) const {
    return chars >= shortest && chars <= longest && words.contains(fold_key(word));
  }
};

// A maximal run of word characters, with what the date rules ask of it.
struct Run {
  size_t start, end;
  size_t chars;
  bool digits;   // decimal digits only
  bool letters;  // letters only
};

std::vector<Run> word_runs(std::string_view text) {
  std::vector<Run> runs;
  Run run{0, 0, 0, true, true};
  bool in_run = false;
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    char32_t c = utf8::next(text, i);
    if (!unicode::is_word(c)) {
      if (in_run) runs.push_back(run);
      in_run = false;
      continue;
    }
    if (!in_run) run = Run{at, at, 0, true, true};
    in_run = true;
    run.end = i;
    ++run.chars;
    run.digits = run.digits && unicode::is_decimal_digit(c);
    run.letters = run.letters && unicode::is_letter(c);
  }
  if (in_run) runs.push_back(run);
  return runs;
}

// Equal to the month-word pattern when every word is a run of word
// characters: between the pattern's \b's such a word matches exactly one
// whole run, so each run is looked up once instead of trying every word.
class RunMatcher {
 public:
  RunMatcher(std::string_view text, const FoldedWords& months)
      : text_(text), runs_(word_runs(text)), months_(months) {}

  void find_all(Ranges& out) const {
    size_t k = 0;
    while (k < runs_.size()) {
      auto found = match_at(k);
      if (!found) {
        ++k;
        continue;
      }
      out.push_back(date_range(text_, found->first, found->second));
      while (k < runs_.size() && runs_[k].start < found->first.end) ++k;
    }
  }

 private:
  // Only white space lies between run k and the next one.
  bool spaced(size_t k) const {
    if (k + 1 >= runs_.size()) return false;
    std::string_view gap = text_.substr(runs_[k].end, runs_[k + 1].start - runs_[k].end);
    return !gap.empty() && unicode::trim(gap).empty();
  }
  bool short_word(size_t k) const {
    return k < runs_.size() && runs_[k].letters && runs_[k].chars <= 3;
  }
  bool month(size_t k) const {
    if (k >= runs_.size()) return false;
    const Run& run = runs_[k];
    return months_.contains(text_.substr(run.start, run.end - run.start), run.chars);
  }

  // The match starting at run k: (whole, short word before a year).
  std::optional<std::pair<Range, Range>> match_at(size_t k) const {
    const Range none{std::string_view::npos, std::string_view::npos};
    size_t word = std::string_view::npos;
    if (runs_[k].digits && runs_[k].chars <= 2 && spaced(k)) {
      if (short_word(k + 1) && spaced(k + 1) && month(k + 2)) {
        word = k + 2;
      } else if (month(k + 1)) {
        word = k + 1;
      }
    }
    if (word == std::string_view::npos && month(k)) word = k;
    if (word == std::string_view::npos) return std::nullopt;
    Range whole{runs_[k].start, runs_[word].end};
    const Run* next = word + 1 < runs_.size() ? &runs_[word + 1] : nullptr;
    if (next && next->start == runs_[word].end + 1 && text_[runs_[word].end] == '-' &&
        next->digits && next->chars == 2) {
      whole.end = next->end;
      return std::pair{whole, none};
    }
    if (spaced(word) && short_word(word + 1) && spaced(word + 1) && is_year(runs_[word + 2])) {
      whole.end = runs_[word + 2].end;
      return std::pair{whole, Range{runs_[word].end, runs_[word + 1].end}};
    }
    return std::pair{whole, none};
  }

  // 19dd or 20dd, the first two in ASCII digits.
  bool is_year(const Run& run) const {
    if (!run.digits || run.chars != 4) return false;
    std::string_view century = text_.substr(run.start, 2);
    return century == "19" || century == "20";
  }

  std::string_view text_;
  std::vector<Run> runs_;
  const FoldedWords& months_;
};

}  // namespace

std::string month_word_pattern(const std::vector<std::string>& words) {
  std::vector<std::string> escaped;
  escaped.reserve(words.size());
  for (const std::string& w : words) escaped.push_back(Pattern::escape(w));
  std::stable_sort(escaped.begin(), escaped.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string alternatives;
  for (const std::string& e : escaped) {
    if (!alternatives.empty()) alternatives += '|';
    alternatives += e;
  }
  return fmt::format(
      R"((?i)(?:\b\d{{1,2}}\s+(?:\p{{L}}{{1,3}}\s+)?)?\b(?:{})\b(?:-\d{{2}}\b|(\s+\p{{L}}{{1,3}})\s+(?:19|20)\d{{2}}\b)?)",
      alternatives);
}

Result<MonthWords> MonthWords::build(const std::vector<std::string>& words) {
  MonthWords built;
  if (words.empty()) return built;
  if (std::all_of(words.begin(), words.end(), all_word_chars)) {
    built.shortest_ = std::string::npos;
    for (const std::string& w : words) {
      size_t chars = utf8::length(w);
      built.shortest_ = std::min(built.shortest_, chars);
      built.longest_ = std::max(built.longest_, chars);
      built.folded_.insert(fold_key(w));
    }
    return built;
  }
  auto pattern = Pattern::compile(month_word_pattern(words));
  if (!pattern) return fail("date word pattern");
  built.pattern_ = std::move(*pattern);
  return built;
}

Result<Ranges> find_dates(const DocPatterns& patterns, std::string_view text,
                          const MonthWords& month_words) {
  auto subject = Subject::check(text);
  if (!subject) return std::unexpected(subject.error());
  auto numeric = patterns.numeric_date.find_all(*subject);
  if (!numeric) return std::unexpected(numeric.error());
  Ranges found;
  for (const Match& m : *numeric) found.emplace_back(m.start(), m.end());
  if (month_words.pattern_) {
    auto matches = month_words.pattern_->find_all(*subject);
    if (!matches) return std::unexpected(matches.error());
    for (const Match& m : *matches) found.push_back(date_range(text, m.whole(), m.group(1)));
  } else if (!month_words.folded_.empty()) {
    FoldedWords months{month_words.folded_, month_words.shortest_, month_words.longest_};
    RunMatcher(text, months).find_all(found);
  }
  return found;
}

}  // namespace kivo::detect
