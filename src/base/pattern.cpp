#include "base/pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <algorithm>
#include <utility>

#include "base/ascii.hpp"
#include "base/unicode.hpp"

namespace kivo {

namespace {

// The system's \w: what Unicode's regular-expression guideline calls a word
// character. PCRE2's own \w (letters, Nd and "_") misses combining marks and
// connector punctuation, and its \s takes U+180E, so both are rewritten.
#define KIVO_WORD_ITEMS "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}"
constexpr std::string_view kWordItems = KIVO_WORD_ITEMS;
constexpr std::string_view kWord = "[" KIVO_WORD_ITEMS "]";
constexpr std::string_view kNotWord = "[^" KIVO_WORD_ITEMS "]";
#undef KIVO_WORD_ITEMS
constexpr std::string_view kSpace = "\\p{White_Space}";
constexpr std::string_view kNotSpace = "\\P{White_Space}";

// Resources one search may use. A pattern that needs more fails with an Error
// instead of taking the process down or running without end.
// JIT code keeps a frame per repetition of a group on its stack (some 32
// bytes), so a group repeated once per character of a long text outgrows the
// per-thread stack; such a search is run again on a stack of its own, sized
// by the text and released after it.
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 8 * 1024 * 1024;
constexpr size_t kJitStackPerByte = 64;
constexpr size_t kJitStackLargest = size_t{1} << 30;
constexpr uint32_t kMatchLimit = 10'000'000;  // backtracking steps from one start position
// The interpreter, used where JIT code cannot be made, keeps its backtracking
// frames on the heap.
constexpr uint32_t kHeapLimitKiB = 1024 * 1024;

std::string boundary(bool negated) {
  std::string w(kWord);
  return negated ? fmt::format("(?:(?<={0})(?={0})|(?<!{0})(?!{0}))", w)
                 : fmt::format("(?:(?<={0})(?!{0})|(?<!{0})(?={0}))", w);
}

// One place where the translated text differs from the pattern text: the
// output bytes [out_start, out_end) stand for the input bytes [in_start, in_end).
struct Expansion {
  size_t out_start, out_end, in_start, in_end;
};

// Rewrites the class escapes of a pattern text into PCRE2 syntax with the
// system's meaning. It follows PCRE2's lexical structure just far enough to
// know whether a backslash is itself escaped, whether it stands inside a
// character class, inside \Q...\E, a comment or a \p{...} name; anything it
// does not rewrite is copied unchanged for PCRE2 to judge.
class Translator {
 public:
  explicit Translator(std::string_view in) : in_(in) {}

  std::string run() {
    modes_.push_back(false);
    while (i_ < in_.size()) {
      char c = in_[i_];
      if (c == '\\') {
        outer_escape();
      } else if (c == '[') {
        char_class();
      } else if (c == '(') {
        open_paren();
      } else if (c == ')') {
        if (modes_.size() > 1) modes_.pop_back();
        copy(1);
      } else if (c == '#' && modes_.back()) {
        // An extended-mode comment runs to the end of the line.
        size_t end = in_.find('\n', i_);
        copy((end == std::string_view::npos ? in_.size() : end + 1) - i_);
      } else {
        copy(1);
      }
    }
    return std::move(out_);
  }

  // The offset in the pattern text of an offset in the translated text.
  size_t source_offset(size_t out) const {
    auto after = std::upper_bound(expansions_.begin(), expansions_.end(), out,
                                  [](size_t o, const Expansion& e) { return o < e.out_start; });
    if (after == expansions_.begin()) return std::min(out, in_.size());
    const Expansion& e = *(after - 1);
    if (out < e.out_end) return e.in_start;
    return std::min(e.in_end + (out - e.out_end), in_.size());
  }

 private:
  void copy(size_t n) {
    n = std::min(n, in_.size() - i_);
    out_.append(in_.substr(i_, n));
    i_ += n;
  }

  void replace(size_t in_len, std::string_view with) {
    expansions_.push_back({out_.size(), out_.size() + with.size(), i_, i_ + in_len});
    out_.append(with);
    i_ += in_len;
  }

  // Length of the escape at `at` when it is taken over unchanged: \Q...\E,
  // \p{...}, \pL and \cX whole (what follows belongs to them), else the
  // backslash and one byte.
  size_t escape_length(size_t at) const {
    char e = at + 1 < in_.size() ? in_[at + 1] : '\0';
    size_t end = at + 2;
    if (e == 'Q') {
      size_t close = in_.find("\\E", at + 2);
      end = close == std::string_view::npos ? in_.size() : close + 2;
    } else if ((e == 'p' || e == 'P') && at + 2 < in_.size() && in_[at + 2] == '{') {
      size_t close = in_.find('}', at + 3);
      end = close == std::string_view::npos ? in_.size() : close + 1;
    } else if (e == 'p' || e == 'P' || e == 'c') {
      end = at + 3;
    }
    return std::min(end, in_.size()) - at;
  }

  void outer_escape() {
    char e = i_ + 1 < in_.size() ? in_[i_ + 1] : '\0';
    switch (e) {
      case 'w':
        replace(2, kWord);
        break;
      case 'W':
        replace(2, kNotWord);
        break;
      case 's':
        replace(2, "[" + std::string(kSpace) + "]");
        break;
      case 'S':
        replace(2, "[" + std::string(kNotSpace) + "]");
        break;
      case 'b':
        replace(2, boundary(false));
        break;
      case 'B':
        replace(2, boundary(true));
        break;
      default:
        copy(escape_length(i_));
        break;
    }
  }

  void open_paren() {
    bool extended = modes_.back();
    if (in_.substr(i_, 3) == "(?#") {
      size_t end = in_.find(')', i_);
      copy(end == std::string_view::npos ? in_.size() - i_ : end + 1 - i_);
      return;
    }
    if (in_.substr(i_, 2) == "(*") {
      // A verb or a start-of-pattern setting: its name may hold any character.
      size_t end = in_.find(')', i_);
      copy(end == std::string_view::npos ? in_.size() - i_ : end + 1 - i_);
      return;
    }
    // Option settings (?x) and (?x: ...) switch extended mode, where '#'
    // starts a comment.
    size_t j = i_ + 2;
    if (in_.substr(i_, 2) == "(?") {
      bool on = true, x = extended;
      while (j < in_.size()) {
        char f = in_[j];
        if (f == '-') {
          on = false;
        } else if (f == '^') {
          x = false;
        } else if (f == 'x') {
          x = on;
        } else if (!is_ascii_alpha(f)) {
          break;
        }
        ++j;
      }
      if (j > i_ + 2 && j < in_.size() && in_[j] == ')') {
        modes_.back() = x;
        copy(j + 1 - i_);
        return;
      }
      if (j > i_ + 2 && j < in_.size() && in_[j] == ':') extended = x;
    }
    modes_.push_back(extended);
    copy(1);
  }

  // A character class. Inside it \w, \s and \S become property items; \W,
  // which no list of items can express, turns the class into a group.
  void char_class() {
    size_t start = i_;
    size_t out_start = out_.size();
    size_t j = i_ + 1;
    bool negated = j < in_.size() && in_[j] == '^';
    if (negated) ++j;
    std::string items;
    bool rewritten = false, not_word = false;
    bool first = true;
    while (j < in_.size()) {
      char c = in_[j];
      if (c == ']' && !first) break;
      first = false;
      if (c == '\\') {
        char e = j + 1 < in_.size() ? in_[j + 1] : '\0';
        if (e == 'w' || e == 's' || e == 'S' || e == 'W') {
          if (e == 'w') items += kWordItems;
          if (e == 's') items += kSpace;
          if (e == 'S') items += kNotSpace;
          if (e == 'W') not_word = true;
          rewritten = true;
          j += 2;
          continue;
        }
        size_t k = j + escape_length(j);
        items.append(in_.substr(j, k - j));
        j = k;
        continue;
      }
      if (c == '[' && j + 1 < in_.size() && in_[j + 1] == ':') {
        // A POSIX class such as [:alpha:] is one item; PCRE2 takes it for
        // one when ":]" comes before any other ']'.
        size_t end = in_.find_first_of("]", j + 2);
        if (end != std::string_view::npos && in_[end - 1] == ':' && end - 1 >= j + 2) {
          items.append(in_.substr(j, end + 1 - j));
          j = end + 1;
          continue;
        }
      }
      items.push_back(c);
      ++j;
    }
    if (j >= in_.size()) {
      // No closing bracket: PCRE2 reports the error on the text as written.
      copy(in_.size() - i_);
      return;
    }
    ++j;  // the closing bracket
    if (!rewritten) {
      copy(j - i_);
      return;
    }
    std::string word_items(kWordItems);
    // An item list that begins with '^' must not read as a negation.
    std::string listed = !items.empty() && items[0] == '^' ? "\\" + items : items;
    std::string text;
    if (!not_word) {
      text = fmt::format("[{}{}]", negated ? "^" : "", listed);
    } else if (items.empty()) {
      text = fmt::format("[{}{}]", negated ? "" : "^", word_items);
    } else if (!negated) {
      text = fmt::format("(?:[{}]|[^{}])", listed, word_items);
    } else {
      text = fmt::format("(?:(?![{}])[{}])", listed, word_items);
    }
    out_.append(text);
    expansions_.push_back({out_start, out_.size(), start, j});
    i_ = j;
  }

  std::string_view in_;
  size_t i_ = 0;
  std::string out_;
  std::vector<Expansion> expansions_;
  std::vector<bool> modes_;  // extended mode of each open group, outermost first
};

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct ContextFree {
  void operator()(pcre2_compile_context* c) const { pcre2_compile_context_free(c); }
  void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
  void operator()(pcre2_jit_stack* s) const { pcre2_jit_stack_free(s); }
};

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return fmt::format("error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

// The per-thread side of matching: compiled code is shared read-only between
// threads, while match data, the match context and the JIT stack are not.
class ThreadMatcher {
 public:
  static ThreadMatcher& local() {
    thread_local ThreadMatcher matcher;
    return matcher;
  }

  pcre2_match_context* context() const { return context_.get(); }

  pcre2_match_data* data(uint32_t pairs) {
    if (!data_ || pairs > pairs_) {
      data_.reset(pcre2_match_data_create(pairs, nullptr));
      if (!data_) throw std::bad_alloc();
      pairs_ = pairs;
    }
    return data_.get();
  }

 private:
  ThreadMatcher() {
    context_.reset(pcre2_match_context_create(nullptr));
    if (!context_) throw std::bad_alloc();
    pcre2_set_heap_limit(context_.get(), kHeapLimitKiB);
    // Without a stack of its own JIT code would have 32 KiB of the machine
    // stack; when JIT is unavailable the stack is simply not made.
    stack_.reset(pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr));
    if (stack_) pcre2_jit_stack_assign(context_.get(), nullptr, stack_.get());
  }

  std::unique_ptr<pcre2_match_context, ContextFree> context_;
  std::unique_ptr<pcre2_jit_stack, ContextFree> stack_;
  std::unique_ptr<pcre2_match_data, ContextFree> data_;
  uint32_t pairs_ = 0;
};

static_assert(PCRE2_UNSET == std::string_view::npos);

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

namespace detail {

struct PatternCode {
  std::unique_ptr<pcre2_code, CodeFree> code;
  uint32_t captures = 0;
  bool jit = false;  // JIT code was made
  uint32_t match_limit = kMatchLimit;

  // One search from `from`: the match, nullopt for no match, or the Error of
  // a search that could not be completed.
  Result<std::optional<Match>> search(std::string_view text, size_t from) const {
    if (from > text.size()) return std::optional<Match>();
    // Without the UTF check a start inside a character is undefined behaviour.
    if (from < text.size() && is_continuation(text[from])) {
      throw InternalFailure("pattern search started inside a character");
    }
    ThreadMatcher& matcher = ThreadMatcher::local();
    pcre2_set_match_limit(matcher.context(), match_limit);
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    pcre2_match_data* data = nullptr;
    std::unique_ptr<pcre2_match_data, ContextFree> own_data;
    int rc = 0;
    if (jit) {
      data = matcher.data(captures + 1);
      rc = pcre2_match(code.get(), subject, text.size(), from, PCRE2_NO_UTF_CHECK, data,
                       matcher.context());
      if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        size_t size =
            std::clamp(kJitStackPerByte * (text.size() - from), 2 * kJitStackMax, kJitStackLargest);
        std::unique_ptr<pcre2_jit_stack, ContextFree> stack(
            pcre2_jit_stack_create(kJitStackStart, size, nullptr));
        std::unique_ptr<pcre2_match_context, ContextFree> context(
            pcre2_match_context_copy(matcher.context()));
        if (stack && context) {
          pcre2_jit_stack_assign(context.get(), nullptr, stack.get());
          rc = pcre2_match(code.get(), subject, text.size(), from, PCRE2_NO_UTF_CHECK, data,
                           context.get());
        }
      }
    } else {
      // The interpreter keeps its frames in the match data: data of its own
      // lets that memory go after this search instead of staying with the thread.
      own_data.reset(pcre2_match_data_create(captures + 1, nullptr));
      if (!own_data) throw std::bad_alloc();
      data = own_data.get();
      rc = pcre2_match(code.get(), subject, text.size(), from, PCRE2_NO_UTF_CHECK, data,
                       matcher.context());
    }
    if (rc == PCRE2_ERROR_NOMATCH) return std::optional<Match>();
    if (rc < 0) return fail(fmt::format("pattern matching failed: {}", pcre2_message(rc)));
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    Match m;
    m.code_ = this;
    m.groups_.resize(captures + 1);
    for (size_t g = 0; g <= captures; ++g) {
      // An unset group is PCRE2_UNSET in both offsets, which is npos.
      m.groups_[g] = {ovector[2 * g], ovector[2 * g + 1]};
    }
    return std::optional<Match>(std::move(m));
  }

  size_t group_number(std::string_view name) const {
    std::string key(name);
    int n = pcre2_substring_number_from_name(code.get(), reinterpret_cast<PCRE2_SPTR>(key.c_str()));
    return n < 0 ? std::string_view::npos : static_cast<size_t>(n);
  }
};

}  // namespace detail

Result<Subject> Subject::check(std::string_view text) {
  if (!utf8::valid(text)) return fail("invalid UTF-8");
  return Subject(text);
}

Range Match::group(size_t n) const {
  if (n >= groups_.size()) throw InternalFailure(fmt::format("the pattern has no group {}", n));
  return groups_[n];
}

Range Match::group(std::string_view name) const {
  size_t n = code_ ? code_->group_number(name) : std::string_view::npos;
  if (n == std::string_view::npos) {
    throw InternalFailure(fmt::format("the pattern has no group named {}", name));
  }
  return group(n);
}

std::string_view Match::text(std::string_view subject, size_t n) const {
  Range r = group(n);
  if (!r.matched()) return {};
  return subject.substr(r.start, r.size());
}

std::string_view Match::text(std::string_view subject, std::string_view name) const {
  Range r = group(name);
  if (!r.matched()) return {};
  return subject.substr(r.start, r.size());
}

Pattern::Pattern(std::unique_ptr<detail::PatternCode> code) : impl_(std::move(code)) {}
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;
Pattern::~Pattern() = default;

Result<Pattern> Pattern::compile(std::string_view text, PatternOptions options) {
  Translator translator(text);
  std::string translated = options.as_written ? std::string(text) : translator.run();

  std::unique_ptr<pcre2_compile_context, ContextFree> context(
      pcre2_compile_context_create(nullptr));
  if (!context) throw std::bad_alloc();
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C;
  if (options.caseless) flags |= PCRE2_CASELESS;

  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()),
                                   translated.size(), flags, &error, &offset, context.get());
  if (!code) {
    size_t at = options.as_written ? offset : translator.source_offset(offset);
    return fail(fmt::format("invalid pattern at offset {}: {}", at, pcre2_message(error)));
  }
  auto impl = std::make_unique<detail::PatternCode>();
  impl->code.reset(code);
  // JIT code is an optimisation: where it cannot be made (no executable
  // memory, an unsupported platform) the interpreter gives the same results.
  size_t jit_size = 0;
  if (pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0) {
    pcre2_pattern_info(code, PCRE2_INFO_JITSIZE, &jit_size);
  }
  impl->jit = jit_size > 0;
  impl->match_limit = options.match_limit != 0 ? options.match_limit : kMatchLimit;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &impl->captures);
  return Pattern(std::move(impl));
}

Pattern Pattern::fixed(std::string_view text, PatternOptions options) {
  Result<Pattern> pattern = compile(text, options);
  if (!pattern) {
    throw InternalFailure(
        fmt::format("fixed pattern does not compile: {}", pattern.error().message()));
  }
  return std::move(*pattern);
}

std::string Pattern::escape(std::string_view literal) {
  // Characters that extended mode skips as white space besides ASCII ones:
  // U+0085, U+200E, U+200F, U+2028 and U+2029.
  auto pattern_space = [&](size_t i) -> size_t {
    std::string_view rest = literal.substr(i);
    if (rest.starts_with("\xC2\x85")) return 2;
    if (rest.size() >= 3 && rest.starts_with("\xE2\x80") &&
        (rest[2] == '\x8E' || rest[2] == '\x8F' || rest[2] == '\xA8' || rest[2] == '\xA9')) {
      return 3;
    }
    return 0;
  };
  std::string out;
  out.reserve(literal.size() * 2);
  for (size_t i = 0; i < literal.size(); ++i) {
    char c = literal[i];
    unsigned char u = static_cast<unsigned char>(c);
    if (size_t n = pattern_space(i)) {
      size_t at = i;
      out += fmt::format("\\x{{{:x}}}", static_cast<uint32_t>(utf8::next(literal, at)));
      i += n - 1;
      continue;
    }
    bool plain = u >= 0x80 || is_ascii_alnum(c) || c == '_';
    if (plain) {
      out.push_back(c);
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\x{{{:02x}}}", u);
    } else {
      out.push_back('\\');
      out.push_back(c);
    }
  }
  return out;
}

Result<std::optional<Match>> Pattern::find(const Subject& subject, size_t from) const {
  return impl_->search(subject.text(), from);
}

Result<bool> Pattern::search(const Subject& subject) const {
  auto m = find(subject);
  if (!m) return fail(std::move(m.error()));
  return m->has_value();
}

bool matches_somewhere(const Pattern& pattern, std::string_view text) {
  auto subject = Subject::check(text);
  if (!subject) return false;
  auto found = pattern.search(*subject);
  return found && *found;
}

Result<std::vector<Match>> Pattern::find_all(const Subject& subject) const {
  std::string_view text = subject.text();
  std::vector<Match> matches;
  size_t from = 0;
  size_t last_end = std::string_view::npos;
  while (from <= text.size()) {
    auto m = impl_->search(text, from);
    if (!m) return fail(std::move(m.error()));
    if (!m->has_value()) break;
    if ((*m)->start() == (*m)->end() && (*m)->end() == last_end) {
      // No empty match where the previous match ended: go on one character
      // further.
      if (from >= text.size()) break;
      ++from;
      while (from < text.size() && is_continuation(text[from])) ++from;
      m = impl_->search(text, from);
      if (!m) return fail(std::move(m.error()));
      if (!m->has_value()) break;
    }
    from = last_end = (*m)->end();
    matches.push_back(std::move(**m));
  }
  return matches;
}

size_t Pattern::group_number(std::string_view name) const {
  return impl_->group_number(name);
}

size_t Pattern::group_count() const {
  return impl_->captures;
}

}  // namespace kivo
