#include "detect/secrets.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace kivo::detect {

namespace {

// One search of a kind pattern may take this many backtracking steps from
// one start position; past it the kind gives up on the text.
constexpr PatternOptions kLimited{.caseless = false, .match_limit = 1'000'000};

constexpr std::string_view kPasswordKind = "password_assignment";
constexpr std::string_view kPrivateKeyKind = "private_key";

// The key word, the separator and a quoted value of kPasswordAssignment,
// with the same groups. The bare value is decided by hand: as a pattern its
// look-aheads re-read the rest of a run at every key word, so a text made of
// many key words took time quadratic in its length.
constexpr std::string_view kAssignmentHead =
    "(?i)(?<!publickey)(?:password|passwd|pwd|secret|token|api[_-]?key)[\"']?[ \\t]*[:=][ \\t]*"
    "(?:([\"'\u2018\u2019\u201c\u201d])([^\"'\u2018\u2019\u201c\u201d\\s]{6,})\\1)?";

constexpr std::string_view kJwt =
    "\\beyJ[A-Za-z0-9_-]{10,}\\.eyJ[A-Za-z0-9_-]{10,}\\.[A-Za-z0-9_-]{10,}\\b";

constexpr std::string_view kPlaceholder =
    "(?i)^(?:x+|\\*+|\\.+|<[^>]*>|\\{[^}]*\\}|\\[[^\\]]*\\]|\\$\\{?\\w+\\}?|your[_-]?\\w*|"
    "example\\w*|changeme|password|secret|token|none|null|true|false|undefined|"
    "process\\.env\\.\\w+|os\\.environ.*|env\\(.*)$";
constexpr std::string_view kPlaceholderPhrase =
    "(?i)^(?:(?:your|insert|enter|my)[_\\- ]?\\w*|x{4,}\\w*|\\*+|"
    "\\$?\\{?\\w+\\}?_?(?:KEY|TOKEN|SECRET))$";
constexpr std::string_view kAllCapitals = "^[A-Z_\\-]+$";

constexpr std::string_view kKindOrder[] = {
    "aws_key",    "openai_key",  "github_token", "slack_token",        "google_key",
    "stripe_key", "private_key", "jwt",          "telegram_bot_token", "password_assignment",
};

// The optional algorithm word and the label of a key block's lines.
const std::string& key_line_rest() {
  static const std::string rest = fmt::format("(?:[A-Z]+ )?{}", Pattern::escape(kPrivateKeyLabel));
  return rest;
}

std::string format_pattern(const TokenFormat& row) {
  auto alternatives = [](const std::vector<std::string_view>& words) {
    std::string out;
    for (std::string_view w : words)
      out += fmt::format("{}{}", out.empty() ? "" : "|", Pattern::escape(w));
    return out;
  };
  std::string text = fmt::format("{}(?:{})", row.before, alternatives(row.prefixes));
  if (!row.infixes.empty()) text += fmt::format("(?:{})?", alternatives(row.infixes));
  text += row.after;
  return text;
}

SecretPatterns build_secret_patterns() {
  SecretPatterns built{{},
                       Pattern::fixed(kPlaceholder, kLimited),
                       Pattern::fixed(kPlaceholderPhrase, kLimited),
                       Pattern::fixed(kAllCapitals, kLimited),
                       Pattern::fixed(Pattern::escape(kKeyBlockEnd) + key_line_rest(), kLimited)};
  for (std::string_view kind : kKindOrder) {
    std::string text;
    if (kind == "jwt") {
      text = kJwt;
    } else if (kind == kPasswordKind) {
      text = kAssignmentHead;
    } else {
      for (const TokenFormat& row : token_formats()) {
        if (row.kind == kind) text += (text.empty() ? "" : "|") + format_pattern(row);
      }
    }
    built.patterns.emplace_back(std::string(kind), Pattern::fixed(text, kLimited));
  }
  return built;
}

// The first match of a one-character class at or after a position, kept
// between calls: asked for positions that (mostly) grow, it reads each byte
// of the text once.
class NextOf {
 public:
  NextOf(const Pattern& pattern, const Subject& subject) : pattern_(pattern), subject_(subject) {}

  // Position of the first match at or after `at`, or the text's size.
  size_t operator()(size_t at) {
    if (known_ && from_ <= at && at <= found_) return found_;
    auto m = pattern_.find(subject_, at);
    // One character per start position: no limit of the engine can be reached.
    if (!m) throw InternalFailure("character class search failed");
    from_ = at;
    found_ = *m ? (*m)->start() : subject_.text().size();
    known_ = true;
    return found_;
  }

 private:
  const Pattern& pattern_;
  const Subject& subject_;
  bool known_ = false;
  size_t from_ = 0, found_ = 0;
};

struct ValueClasses {
  Pattern run_stop = Pattern::fixed("[\\s\"',;()]");  // ends the run the look-aheads read
  Pattern value_stop = Pattern::fixed("[\\s\"',;()\\[\\]{}.]");  // ends a bare value
  Pattern digit = Pattern::fixed("\\d");
  Pattern letter = Pattern::fixed("(?i)[A-Za-z]");  // also U+212A and U+017F
};

const ValueClasses& value_classes() {
  static const ValueClasses classes;
  return classes;
}

size_t next_char(std::string_view text, size_t i) {
  ++i;
  while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  return i;
}

size_t previous_char(std::string_view text, size_t i) {
  --i;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

bool is_placeholder(const SecretPatterns& patterns, std::string_view value) {
  auto subject = Subject::check(value);
  if (!subject) return false;
  for (const Pattern* test :
       {&patterns.placeholder, &patterns.placeholder_phrase, &patterns.all_capitals}) {
    auto found = test->search(*subject);
    // A test the engine cannot finish counts as not matching.
    if (found && *found) return true;
  }
  return false;
}

// The start of an assignment's span with its key word widened over the
// letters, digits, "_" and "-" joined before it.
size_t widen(std::string_view text, size_t start) {
  while (start > 0) {
    size_t before = previous_char(text, start);
    size_t at = before;
    char32_t c = utf8::next(text, at);
    if (!(c == '_' || c == '-' || unicode::is_alphanumeric(c))) break;
    start = before;
  }
  return start;
}

size_t key_block_end(const SecretPatterns& patterns, const Subject& subject, size_t from) {
  auto end = patterns.key_block_end.find(subject, from);
  // No end line, or a search that cannot finish: the block runs to the end.
  if (!end || !*end) return subject.text().size();
  return (*end)->end();
}

}  // namespace

const std::vector<TokenFormat>& token_formats() {
  static const std::vector<TokenFormat> formats = {
      {"aws_key", "\\b", {"AKIA", "ASIA"}, {}, "[0-9A-Z]{16}\\b"},
      {"openai_key", "\\b", {"sk-"}, {"proj-", "svcacct-", "admin-"}, "[A-Za-z0-9_-]{20,}\\b"},
      {"github_token", "\\b", {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"}, {}, "[A-Za-z0-9]{30,}\\b"},
      {"github_token", "\\b", {"github_pat_"}, {}, "[A-Za-z0-9_]{40,}\\b"},
      {"slack_token",
       "\\b",
       {"xoxb-", "xoxa-", "xoxp-", "xoxr-", "xoxs-"},
       {},
       "[A-Za-z0-9-]{10,}\\b"},
      {"google_key", "\\b", {"AIza"}, {}, "[0-9A-Za-z_-]{35}(?![0-9A-Za-z_-])"},
      {"stripe_key", "\\b", {"sk_live_", "rk_live_"}, {}, "[0-9A-Za-z]{20,}\\b"},
      {"private_key", "", {kKeyBlockBegin}, {}, key_line_rest()},
      {"telegram_bot_token", "\\b\\d{8,10}:", {"AA"}, {}, "[0-9A-Za-z_-]{33}(?![0-9A-Za-z_-])"},
  };
  return formats;
}

const std::string_view kPasswordAssignment =
    "(?i)(?<!publickey)(?:password|passwd|pwd|secret|token|api[_-]?key)[\"']?[ \\t]*[:=][ \\t]*"
    "(?:([\"'\u2018\u2019\u201c\u201d])([^\"'\u2018\u2019\u201c\u201d\\s]{6,})\\1|"
    "(?=[^\\s\"',;()]*\\d)(?=[^\\s\"',;()]*[A-Za-z])([^\\s\"',;()\\[\\]{}.]{8,})"
    "(?![^\\s\"',;()\\[\\]{}])(?![.(\\[]))";

const SecretPatterns& secret_patterns() {
  static const SecretPatterns patterns = build_secret_patterns();
  return patterns;
}

Assignments find_password_assignments(const Subject& subject) {
  const Pattern& head = secret_patterns().patterns.back().second;
  const ValueClasses& classes = value_classes();
  NextOf run_stop(classes.run_stop, subject), value_stop(classes.value_stop, subject);
  NextOf digit(classes.digit, subject), letter(classes.letter, subject);
  std::string_view text = subject.text();
  Assignments out;
  size_t from = 0;
  while (from < text.size()) {
    auto found = head.find(subject, from);
    if (!found) {
      out.complete = false;
      break;
    }
    if (!*found) break;
    const Match& m = **found;
    if (m.group(2).matched()) {
      out.found.push_back({m.start(), m.end(), m.group(2).start, m.group(2).end});
      from = m.end();
      continue;
    }
    // A bare value: at least 8 characters up to the next stop, not followed
    // by a member access, a call or an index, while the run up to the next
    // blank, quote, comma, semicolon or parenthesis holds a digit and a letter.
    size_t v = m.end();
    size_t run = run_stop(v);
    size_t end = value_stop(v);
    size_t chars = 0;
    for (size_t i = v; i < end && chars < 8; i = next_char(text, i)) ++chars;
    bool followed = end < text.size() && (text[end] == '.' || text[end] == '(' || text[end] == '[');
    if (chars >= 8 && !followed && digit(v) < run && letter(v) < run) {
      out.found.push_back({m.start(), end, v, end});
      from = end;
      continue;
    }
    // No value after this key word: the next search starts one character on.
    from = next_char(text, m.start());
  }
  return out;
}

std::vector<Span> scan_secrets(std::string_view text, bool full_assignment) {
  std::vector<Span> spans;
  auto subject = Subject::check(text);
  if (!subject) return spans;
  const SecretPatterns& patterns = secret_patterns();
  for (const auto& [kind, pattern] : patterns.patterns) {
    if (kind == kPasswordKind) {
      for (const Assignment& a : find_password_assignments(*subject).found) {
        if (is_placeholder(patterns, text.substr(a.value_start, a.value_end - a.value_start))) {
          continue;
        }
        spans.push_back(
            {full_assignment ? widen(text, a.start) : a.value_start, a.value_end, kind});
      }
      continue;
    }
    size_t from = 0;
    while (true) {
      auto found = pattern.find(*subject, from);
      // A search the engine cannot finish ends this kind for the text; the
      // spans found before it stay.
      if (!found || !*found) break;
      size_t end = (*found)->end();
      if (kind == kPrivateKeyKind) end = key_block_end(patterns, *subject, end);
      spans.push_back({(*found)->start(), end, kind});
      from = (*found)->end();
    }
  }
  sort_spans(spans);
  return spans;
}

}  // namespace kivo::detect
