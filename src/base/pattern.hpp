// Regular expressions: the one way this system runs a pattern.
// Patterns are compiled in UTF mode with Unicode properties; in pattern texts
// \w means [\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}], \b the boundary
// between that class and the rest, \s \p{White_Space} (\W, \B, \S their
// negations), \d any decimal digit, and $ only the very end of the text.
// A subject is checked for valid UTF-8 once, then searched without re-checks;
// offsets are bytes. A matching failure other than "no match" (a resource
// limit) is an Error, never read as "no match". Compiled patterns may be
// shared read-only between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kivo {

// Text checked once to be valid UTF-8, ready to be searched many times. It
// views the text, which must outlive it.
class Subject {
 public:
  static Result<Subject> check(std::string_view text);  // "invalid UTF-8" otherwise
  std::string_view text() const { return text_; }

 private:
  explicit Subject(std::string_view text) : text_(text) {}
  std::string_view text_;
};

struct Range {
  size_t start = 0;  // byte offsets, end exclusive
  size_t end = 0;
  bool matched() const { return start != std::string_view::npos; }
  size_t size() const { return end - start; }
  bool operator==(const Range&) const = default;
};

namespace detail {
struct PatternCode;
}

// One match: the whole match and every capturing group, by number or name.
// Groups are named through the compiled pattern: ask for a name only while
// the Pattern that made the match lives (moving the Pattern is fine).
class Match {
 public:
  Range whole() const { return groups_[0]; }
  size_t start() const { return groups_[0].start; }
  size_t end() const { return groups_[0].end; }
  // Group `n` (0 is the whole match); an unset group has start == npos.
  // A number beyond the pattern's groups is a programming error.
  Range group(size_t n) const;
  // A name that the pattern does not have is a programming error.
  Range group(std::string_view name) const;
  // The text of a group in `subject`; empty when the group did not take part.
  std::string_view text(std::string_view subject, size_t n = 0) const;
  std::string_view text(std::string_view subject, std::string_view name) const;

 private:
  friend struct detail::PatternCode;
  const detail::PatternCode* code_ = nullptr;
  std::vector<Range> groups_;
};

struct PatternOptions {
  bool caseless = false;  // same as a leading (?i)
  // Most backtracking steps of a search from one start position (reaching it
  // is an Error); 0 keeps the default of 10,000,000.
  uint32_t match_limit = 0;
  // Compiles the text as PCRE2 reads it, without the meanings of \w \b \s
  // above: for patterns that are data written for another engine.
  bool as_written = false;
};

class Pattern {
 public:
  // Compiles a pattern text; a syntax error is reported as an Error.
  static Result<Pattern> compile(std::string_view text, PatternOptions options = {});
  // Compiles one of the system's own constant patterns: a failure is an
  // InternalFailure, not a reported error.
  static Pattern fixed(std::string_view text, PatternOptions options = {});
  // `literal` escaped so that each of its characters stands for itself.
  static std::string escape(std::string_view literal);

  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;
  ~Pattern();

  // The first match starting at or after byte offset `from` (look-behind sees
  // the text before `from`; ^ matches only at 0). `from` past the end gives
  // no match; `from` inside a character is a programming error.
  Result<std::optional<Match>> find(const Subject& subject, size_t from = 0) const;
  // True when the pattern matches somewhere in the subject.
  Result<bool> search(const Subject& subject) const;
  // Every non-overlapping match from left to right, each search starting where
  // the previous match ended; an empty match is not taken where the previous
  // match ended, the search then goes on one character further.
  Result<std::vector<Match>> find_all(const Subject& subject) const;
  // Number of the named group, or npos.
  size_t group_number(std::string_view name) const;
  size_t group_count() const;

 private:
  explicit Pattern(std::unique_ptr<detail::PatternCode> code);
  std::unique_ptr<detail::PatternCode> impl_;
};

// True when `pattern` matches somewhere in `text`; text that is not valid
// UTF-8, and a search the engine cannot finish, count as no match.
bool matches_somewhere(const Pattern& pattern, std::string_view text);

}  // namespace kivo
