#include "detect/text_identifiers.hpp"

#include <algorithm>
#include <map>

#include "base/ascii.hpp"
#include "base/unicode.hpp"
#include "base/value_shapes.hpp"
#include "detect/secrets.hpp"
#include "store/token_text.hpp"

namespace kivo::detect {

namespace {

bool on_boundary(std::string_view text, size_t at) {
  return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// A word of the text in the shape of a token is the writer's own word, yet
// would read as the token's value (and come back as it from an export): it
// gets a token of its own, under this kind.
constexpr std::string_view kTokenWordKind = "word";

// The scanner's rules with their tests, then credentials, then display names,
// then words shaped like tokens.
Result<std::vector<Span>> pattern_spans(const TextScanner& scanner, const Subject& subject) {
  std::string_view text = subject.text();
  std::vector<Span> spans;
  for (const auto& [kind, pattern] : scanner.rules) {
    auto matches = pattern.find_all(subject);
    if (!matches) return std::unexpected(matches.error());
    for (const Match& m : *matches) {
      std::string_view found = m.text(text);
      std::string_view span_kind = kind;
      if (kind == "iban_like") {
        if (count_ascii_digits(found) < 14) continue;
        span_kind = "iban";
      } else if (kind == "card") {
        if (!passes_luhn(found)) continue;
      } else if (kind == "phone") {
        size_t digits = count_ascii_digits(found);
        if (digits < 7 || digits > 15) continue;
        auto alone = Subject::check(found);
        if (!alone) return std::unexpected(alone.error());
        auto date = scanner.date_shape.search(*alone);
        if (!date) return std::unexpected(date.error());
        if (*date) continue;
      }
      spans.push_back({m.start(), m.end(), std::string(span_kind)});
    }
  }
  for (Span& secret : scan_secrets(text, true)) {
    secret.kind = "secret";
    spans.push_back(std::move(secret));
  }
  for (const DisplayName& name : find_display_names(text)) {
    Range group = name.quoted.matched() ? name.quoted : name.words;
    size_t end = group.end;
    while (end > group.start &&
           (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == ',')) {
      --end;
    }
    std::string_view rest = text.substr(group.start, end - group.start);
    size_t letters = 0;
    for (size_t i = 0; i < rest.size() && letters < 2;) {
      letters += unicode::is_alphabetic(utf8::next(rest, i));
    }
    if (letters >= 2) spans.push_back({group.start, end, "name"});
  }
  if (text.find('_') != std::string_view::npos) {
    auto words = store::token_pattern().find_all(subject);
    if (!words) return std::unexpected(words.error());
    for (const Match& m : *words)
      spans.push_back({m.start(), m.end(), std::string(kTokenWordKind)});
  }
  return spans;
}

// True when [start, end) overlaps an address without covering it whole: a
// known value's stretch that would cut an address apart.
bool cuts_an_address(const std::vector<Range>& addresses, size_t start, size_t end) {
  auto after = std::upper_bound(addresses.begin(), addresses.end(), start,
                                [](size_t s, const Range& r) { return s < r.end; });
  for (; after != addresses.end() && after->start < end; ++after) {
    if (start > after->start || end < after->end) return true;
  }
  return false;
}

bool word_before(std::string_view text, size_t at) {
  return at > 0 && unicode::is_word(utf8::prev(text, at));
}

bool word_after(std::string_view text, size_t at) {
  return at < text.size() && unicode::is_word(utf8::next(text, at));
}

// Kept spans that touch or share a word are joined, and a stretch glued into
// a word takes the whole word.
std::vector<FoundStretch> stretches_of(std::string_view text, std::map<size_t, Span> kept) {
  std::vector<FoundStretch> out;
  for (auto& [start, span] : kept) {
    size_t s = start;
    const size_t floor = out.empty() ? 0 : out.back().end;
    while (s > floor && word_before(text, s)) utf8::prev(text, s);
    if (!out.empty() && s <= out.back().end) {
      out.back().end = std::max(out.back().end, span.end);
      out.back().single = false;
    } else {
      const size_t end = span.end;
      out.push_back({s, end, std::move(span), s == start});
    }
    FoundStretch& last = out.back();
    const size_t found_end = last.end;
    while (word_after(text, last.end)) utf8::next(text, last.end);
    last.single = last.single && last.end == found_end;
  }
  return out;
}

// The kept spans, without overlaps: start -> span.
class Accepted {
 public:
  void offer(const Span& span) {
    // Kept spans do not overlap, so of those starting before `span` ends,
    // the last also ends last.
    auto after = kept_.lower_bound(span.end);
    if (after != kept_.begin() && std::prev(after)->second.end > span.start) return;
    kept_.emplace(span.start, span);
  }
  std::map<size_t, Span> take() { return std::move(kept_); }

 private:
  std::map<size_t, Span> kept_;
};

// Does [start, end) take part of [outer_start, outer_end) without holding all of it?
bool cuts_into(size_t start, size_t end, size_t outer_start, size_t outer_end) {
  return start < outer_end && outer_start < end && (outer_start < start || end < outer_end);
}

}  // namespace

Result<std::vector<FoundStretch>> find_text_identifiers(const TextScanner& scanner,
                                                        std::string_view text,
                                                        const std::vector<KnownValue>& known,
                                                        const std::vector<Entity>& entities,
                                                        KnownValueForms* forms,
                                                        std::span<const WholeValue> whole) {
  auto subject = Subject::check(text);
  if (!subject) return std::unexpected(subject.error());

  auto patterns = pattern_spans(scanner, *subject);
  if (!patterns) return std::unexpected(patterns.error());
  // The rules' own matches, as find_addresses would find them again.
  std::vector<Range> found_addresses;
  for (const Span& s : *patterns)
    if (s.kind == "email" || s.kind == "url") found_addresses.push_back({s.start, s.end});
  const std::vector<Range> addresses = join_overlapping(std::move(found_addresses));
  std::vector<Span> known_spans;
  if (!known.empty()) {
    auto matches = find_known_values(scanner, text, known, forms, &addresses);
    if (!matches) return std::unexpected(matches.error());
    known_spans.reserve(matches->size());
    for (const KnownMatch& m : *matches) {
      // A known value written whole is never cut by a shorter match of another.
      if (!cuts_an_address(addresses, m.start, m.end) &&
          std::none_of(whole.begin(), whole.end(), [&](const WholeValue& w) {
            return cuts_into(m.start, m.end, w.start, w.end);
          })) {
        known_spans.push_back({m.start, m.end, {}, m.index});
      }
    }
  }
  for (size_t i = 0; i < whole.size(); ++i) {
    const WholeValue& w = whole[i];
    if (!cuts_an_address(addresses, w.start, w.end)) {
      known_spans.push_back({w.start, w.end, {}, known.size() + i});
    }
  }
  std::vector<Span> entity_spans;
  for (const Entity& e : entities) {
    if (e.start >= e.end || e.end > text.size() || !on_boundary(text, e.start) ||
        !on_boundary(text, e.end)) {
      continue;
    }
    entity_spans.push_back({e.start, e.end, e.kind});
  }

  Accepted accepted;
  for (std::vector<Span>* list : {&known_spans, &*patterns, &entity_spans}) {
    sort_spans(*list);
    for (const Span& span : *list) accepted.offer(span);
  }

  return stretches_of(text, accepted.take());
}

}  // namespace kivo::detect
