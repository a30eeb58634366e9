#include "store/rewrite.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/ascii.hpp"
#include "base/sqlite.hpp"
#include "base/unicode.hpp"
#include "store/like.hpp"

namespace kivo::store {

namespace {

// The patterns are written so that the engine keeps no backtracking point per
// character, doubled quote or list item: every repetition is possessive,
// which changes no match (each comment says why). Literals of any length and
// lists of any number of items then run in constant engine stack.

// A quoted string with quotes written doubled, read greedily: its end is the
// first quote that is not one of a pair.
constexpr std::string_view kStringLiteral = R"('(?:[^']++|'')*+')";
constexpr std::string_view kNumber = R"(-?\d+(?:\.\d+)?)";

// A comparison's value. A string whose closing quote is followed by a letter,
// digit, "_" or "." ends instead at the first quote of its last doubled quote
// ('it''s'x compares 'it', the second quote being the tail), and so does an
// unterminated string; without a doubled quote there is no such value.
constexpr std::string_view kCompareValue = R"((?:'(?:[^']++|'')*+'(?=[^\w.]|$))"
                                           R"(|'(?:[^']++|''(?![^']*+(?:'(?!')|$)))*+'(?=')|)"
                                           R"(-?\d+(?:\.\d+)?))";

// A LIKE pattern: a string read greedily, or, when it runs to the end of the
// text unterminated, one that ends at the first quote of its last doubled
// quote.
constexpr std::string_view kLikeValue =
    R"((?:'(?:[^']++|'')*+'|'(?:[^']++|''(?![^']*+$))*+'(?='[^']*+$)))";

constexpr std::string_view kWrapperOpen = R"((?:(?:LOWER|UPPER|TRIM)\s*\(\s*))";
constexpr std::string_view kWrapperClose = R"((?:\s*\)))";
constexpr int kMaxWrappers = 3;

constexpr std::string_view kNoMatch = "__no_match__";
// A search that hit a resource limit of the pattern engine: reported, since
// reading it as "no match" would leave a real value in the query.
constexpr const char* kTooComplex = "the query is too complex to rewrite its values";

std::string literal_pattern() {
  return fmt::format("{}|{}", kStringLiteral, kNumber);
}

// The qualifier of a column reference. It is tried only where no name
// character precedes it: inside a run of name characters it could match only
// where a qualifier from the run's first letter matches too, with the same
// rest, and that start is found first (after leading digits any such match is
// glued to them and refused, and the same rest still matches right after the
// dot). Without this a run of n name characters costs the engine n^2 steps.
constexpr std::string_view kQualifier = R"((?:(?<![A-Za-z0-9_])[A-Za-z_][A-Za-z0-9_]*\.)?)";

std::string wrapped_column(std::string_view alternation, int wrappers) {
  std::string out = "(?i)";
  for (int i = 0; i < wrappers; ++i) out += kWrapperOpen;
  out += "(?P<ref>";
  out += kQualifier;
  out += R"(["`\[]?(?P<col>)";
  out += alternation;
  out += R"()["`\]]?))";
  for (int i = 0; i < wrappers; ++i) out += kWrapperClose;
  return out;
}

std::string column_alternation(const RewriterColumns& columns) {
  std::vector<std::string_view> keys;
  for (const NamedColumn& column : columns.named()) keys.push_back(column.first);
  std::stable_sort(keys.begin(), keys.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += '|';
    out += Pattern::escape(keys[i]);
  }
  return out;
}

// True when the character before byte offset `at` glues the match to a
// longer name or number: alphanumeric, "_" or ".".
bool joined_to_previous(std::string_view text, size_t at) {
  if (at == 0) return false;
  size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  char32_t c = utf8::next(text, start);
  return c == '_' || c == '.' || unicode::is_alphanumeric(c);
}

// A literal as the SQL means it: the text between the outer quotes with
// doubled quotes undone, or a number as written.
std::string read_literal(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '\'' || literal.back() != '\'') {
    return std::string(literal);
  }
  std::string_view inner = literal.substr(1, literal.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    out += inner[i];
    if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
  }
  return out;
}

// The operator upper-cased with its white space runs made one blank. The
// operators' letters (N, O, T, I, L, K, E) have no case partner outside
// ASCII but the Kelvin sign, which no decision below looks at, so ASCII
// upper-casing is the full upper-casing here.
std::string normalize_operator(std::string_view op) {
  std::string out;
  for (std::string_view word : unicode::split_white_space(op)) {
    if (!out.empty()) out += ' ';
    for (char c : word) out += ascii_upper(c);
  }
  return out;
}

// The replacement markers of one call: a character that appears neither in
// the SQL nor in any column key, so every marker in the text is one this
// call wrote. The candidates behave in every rule as U+0001 does: none is
// alphanumeric, white space, a word character, a digit, a quote, "_" or ".".
Result<std::string> choose_marker(std::string_view sql, const std::vector<std::string>& keys) {
  auto absent = [&](char byte) {
    if (sql.find(byte) != std::string_view::npos) return false;
    return std::none_of(keys.begin(), keys.end(),
                        [&](const std::string& k) { return k.find(byte) != std::string::npos; });
  };
  if (absent('\x01')) return std::string("\x01");

  std::vector<bool> seen(0x110000);
  auto note = [&](std::string_view text) {
    for (size_t i = 0; i < text.size();) seen[utf8::next(text, i)] = true;
  };
  note(sql);
  for (const std::string& key : keys) note(key);
  constexpr std::array<std::pair<char32_t, char32_t>, 6> kCandidates = {{
      {0x01, 0x08},          // C0 controls before TAB
      {0x0E, 0x1F},          // C0 controls after CR
      {0xFDD0, 0xFDEF},      // noncharacters
      {0xE000, 0xF8FF},      // private use
      {0xF0000, 0xFFFFD},    // supplementary private use A
      {0x100000, 0x10FFFD},  // supplementary private use B
  }};
  for (auto [first, last] : kCandidates) {
    for (char32_t c = first; c <= last; ++c) {
      if (!seen[c]) return utf8::encode(c);
    }
  }
  return fail("the query holds too many distinct control and private-use characters");
}

void append_marker(std::string& out, std::string_view marker, size_t number) {
  out += marker;
  out += std::to_string(number);
  out += marker;
}

// Every marker, digits, marker sequence whose number is in range becomes
// that replacement; anything else is copied as it stands.
std::string substitute_markers(std::string_view text, std::string_view marker,
                               const std::vector<std::string>& replacements) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t at = text.find(marker);
  while (at != std::string_view::npos) {
    size_t digits = at + marker.size();
    size_t end = digits;
    size_t number = 0;
    bool in_range = true;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
      number = number * 10 + static_cast<size_t>(text[end] - '0');
      in_range = in_range && number < replacements.size();
      ++end;
    }
    if (end > digits && in_range && text.substr(end, marker.size()) == marker) {
      out.append(text.substr(copied, at - copied));
      out += replacements[number];
      copied = end + marker.size();
      at = text.find(marker, copied);
    } else {
      at = text.find(marker, digits);
    }
  }
  out.append(text.substr(copied));
  return out;
}

struct CallState {
  uint64_t& lookups_left;
  RewriteResult& result;
  // The compared texts that match no real value, per column.
  std::unordered_map<const VaultColumn*, WantedTexts> missed;
};

// The wanted texts named by the literals in `values` (one literal or an IN
// list of them).
Result<WantedTexts> wanted_texts(const Pattern& literal, std::string_view values) {
  auto subject = Subject::check(values);
  if (!subject) return fail(subject.error());
  auto literals = literal.find_all(*subject);
  if (!literals) return fail(literals.error().context(kTooComplex));
  WantedTexts wanted;
  for (const Match& m : *literals) wanted.insert(comparable(read_literal(m.text(values))));
  return wanted;
}

// The replacement for one matched condition, or nothing when it stays as
// written (glued to a preceding name, or not a pseudonymized column).
Result<std::optional<std::string>> rewrite_condition(const Rewriter& rewriter, RewriteKind kind,
                                                     std::string_view text, const Match& m,
                                                     CallState& state) {
  if (joined_to_previous(text, m.start())) return std::nullopt;
  const VaultColumn* column = rewriter.columns.find(unicode::to_lower(m.text(text, "col")));
  if (column == nullptr) return std::nullopt;
  const VaultColumn& values = *column;
  std::string op = normalize_operator(m.text(text, "op"));

  std::vector<std::string_view> tokens;
  bool negated = false;
  if (kind == RewriteKind::Like) {
    negated = op.starts_with("NOT");
    std::string pattern = read_literal(m.text(text, "v"));
    if (pattern.empty() || unicode::longest_alphanumeric_run(pattern) < 3 ||
        state.lookups_left == 0) {
      ++state.result.refused;
    } else {
      --state.lookups_left;
      LikePattern like(pattern);
      const ColumnPairs& pairs = values.pairs();
      for (size_t i = 0; i < pairs.size(); ++i) {
        if (like.matches(pairs[i].value)) tokens.push_back(pairs[i].token);
      }
    }
  } else {
    negated = kind == RewriteKind::Compare ? (op == "!=" || op == "<>") : op == "NOT IN";
    auto wanted =
        wanted_texts(rewriter.literal, m.text(text, kind == RewriteKind::Compare ? "v" : "vals"));
    if (!wanted) return fail(wanted.error());
    const ComparableIndex& index = values.comparable();
    tokens = index.tokens(*wanted);
    for (const std::string& text : *wanted) {
      if (!index.holds(text)) state.missed[column].insert(text);
    }
  }

  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  if (tokens.empty()) tokens.push_back(kNoMatch);
  ++state.result.rewritten;

  std::string list;
  for (std::string_view token : tokens) {
    if (!list.empty()) list += ", ";
    list += sql::quote_literal(token);
  }
  return fmt::format("{} {} ({})", m.text(text, "ref"), negated ? "NOT IN" : "IN", list);
}

}  // namespace

RewriterColumns::RewriterColumns(ColumnValues columns) : keys_(columns.keys()) {
  for (auto& [key, pairs] : columns.release()) {
    named_.emplace_back(std::move(key), std::make_shared<const VaultColumn>(std::move(pairs)));
  }
  for (const NamedColumn& column : named_) index_.emplace(column.first, column.second.get());
}

RewriterColumns::RewriterColumns(std::vector<std::string> keys, std::vector<NamedColumn> named)
    : keys_(std::move(keys)), named_(std::move(named)) {
  for (const NamedColumn& column : named_) index_.emplace(column.first, column.second.get());
}

const VaultColumn* RewriterColumns::find(std::string_view key) const {
  auto it = index_.find(std::string(key));
  return it == index_.end() ? nullptr : it->second;
}

Rewriter build_rewriter(RewriterColumns columns) {
  Rewriter rewriter{Pattern::fixed(literal_pattern()), {}, std::move(columns)};
  if (rewriter.columns.named().empty()) return rewriter;

  std::string alternation = column_alternation(rewriter.columns);
  const std::string list_value = fmt::format("(?:{}|{})", kStringLiteral, kNumber);
  for (int n = kMaxWrappers; n >= 0; --n) {
    std::string column = wrapped_column(alternation, n);
    rewriter.rules.emplace_back(
        RewriteKind::Compare,
        Pattern::fixed(fmt::format(R"({}\s*(?P<op>==|!=|<>|=)\s*(?P<v>{})(?P<tail>[^\w.]|$))",
                                   column, kCompareValue)));
    // An item must be followed by "," or ")", which only its greedy reading
    // allows, so items and the list are read possessively.
    rewriter.rules.emplace_back(
        RewriteKind::InList,
        Pattern::fixed(
            fmt::format(R"({0}\s+(?P<op>NOT\s+IN|IN)\s*\(\s*(?P<vals>{1}(?:\s*,\s*{1})*+)\s*\))",
                        column, list_value)));
    rewriter.rules.emplace_back(
        RewriteKind::Like, Pattern::fixed(fmt::format(R"({}\s+(?P<op>NOT\s+LIKE|LIKE)\s+(?P<v>{}))",
                                                      column, kLikeValue)));
  }
  return rewriter;
}

Result<RewriteResult> rewrite_sql(const Rewriter& rewriter, std::string_view sql,
                                  uint64_t& lookups_left) {
  uint64_t misses = 0;
  return rewrite_sql(rewriter, sql, lookups_left, misses);
}

Result<RewriteResult> rewrite_sql(const Rewriter& rewriter, std::string_view sql,
                                  uint64_t& lookups_left, uint64_t& misses) {
  misses = 0;
  RewriteResult result;
  if (rewriter.columns.empty()) {
    result.sql = std::string(sql);
    return result;
  }
  auto marker = choose_marker(sql, rewriter.columns.keys());
  if (!marker) return fail(marker.error());
  // Checked here too for a rewriter without rules (no column the text can
  // name): a text that is not UTF-8 fails as it would at the first rule.
  if (auto checked = Subject::check(sql); !checked) return fail(checked.error());

  CallState state{lookups_left, result};
  std::vector<std::string> replacements;
  std::string current(sql);
  for (const auto& [kind, pattern] : rewriter.rules) {
    auto subject = Subject::check(current);
    if (!subject) return fail(subject.error());
    auto matches = pattern.find_all(*subject);
    if (!matches) return fail(matches.error().context(kTooComplex));
    if (matches->empty()) continue;

    std::string next;
    next.reserve(current.size());
    size_t copied = 0;
    for (const Match& m : *matches) {
      auto replacement = rewrite_condition(rewriter, kind, current, m, state);
      if (!replacement) return fail(replacement.error());
      if (!*replacement) continue;
      next.append(current, copied, m.start() - copied);
      append_marker(next, *marker, replacements.size());
      replacements.push_back(std::move(**replacement));
      if (kind == RewriteKind::Compare) next += m.text(current, "tail");
      copied = m.end();
    }
    next.append(current, copied);
    current = std::move(next);
  }
  result.sql = substitute_markers(current, *marker, replacements);
  for (const auto& [pairs, texts] : state.missed) misses += texts.size();
  return result;
}

}  // namespace kivo::store
