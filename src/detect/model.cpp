/*
 * Runs a token-classification model over text and turns its per-token labels into entity byte
 * ranges. load_token_classifier loads ONNX Runtime, the tokenizer and a session, and looks up the
 * <bos> and <eos> ids. detect_entities encodes the text, lets label_tokens run the model over
 * overlapping windows through a callback, and hands the chosen labels and the tokens' byte offsets
 * to entities_of, which joins B-/I- runs into spans. kLabels maps each output index to a label, so
 * its order must match the model's outputs.
 */
#include "detect/model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/unicode.hpp"
#include "platform/system.hpp"

namespace kivo::detect {

// Index 0 is "O", meaning no entity; each kind then has its B- entry at an odd index, followed
// directly by its I- entry. entities_of splits each label at its first '-'.
const std::array<std::string_view, 59> kLabels = {
    "O",
    "B-ACCOUNT_ID",
    "I-ACCOUNT_ID",
    "B-AGE",
    "I-AGE",
    "B-BANK_ACCOUNT",
    "I-BANK_ACCOUNT",
    "B-COORDINATE",
    "I-COORDINATE",
    "B-CREDIT_CARD",
    "I-CREDIT_CARD",
    "B-CREDIT_CARD_CVV",
    "I-CREDIT_CARD_CVV",
    "B-DATE",
    "I-DATE",
    "B-DATE_OF_BIRTH",
    "I-DATE_OF_BIRTH",
    "B-DEVICE_ID",
    "I-DEVICE_ID",
    "B-DRIVER_LICENSE",
    "I-DRIVER_LICENSE",
    "B-EMAIL",
    "I-EMAIL",
    "B-IP_ADDRESS",
    "I-IP_ADDRESS",
    "B-LICENSE_NUMBER",
    "I-LICENSE_NUMBER",
    "B-LOCATION",
    "I-LOCATION",
    "B-MAC_ADDRESS",
    "I-MAC_ADDRESS",
    "B-MEDICAL_ID",
    "I-MEDICAL_ID",
    "B-NATIONAL_ID",
    "I-NATIONAL_ID",
    "B-ORGANIZATION",
    "I-ORGANIZATION",
    "B-PASSPORT",
    "I-PASSPORT",
    "B-PASSWORD",
    "I-PASSWORD",
    "B-PERSON",
    "I-PERSON",
    "B-PHONE",
    "I-PHONE",
    "B-POSTCODE",
    "I-POSTCODE",
    "B-SECRET",
    "I-SECRET",
    "B-STREET_ADDRESS",
    "I-STREET_ADDRESS",
    "B-TAX_ID",
    "I-TAX_ID",
    "B-URL",
    "I-URL",
    "B-USERNAME",
    "I-USERNAME",
    "B-VEHICLE_ID",
    "I-VEHICLE_ID",
};

// Half the processors, rounded down, with a minimum of one: 8 gives 4, 3 gives 1 and 1 gives 1.
int model_threads(size_t processors) {
  if (processors == 0) return 2;
  return static_cast<int>(std::max<size_t>(1, processors / 2));
}

// The steps run in order and stop at the first failure: runtime, tokenizer, the two special token
// ids, then the session. The ids are stored as int64_t because they go into the model's input
// tensor.
Result<TokenClassifier> load_token_classifier(const std::filesystem::path& library,
                                              const std::filesystem::path& tokenizer_path,
                                              const std::filesystem::path& model) {
  auto api = onnx::load_runtime(library);
  if (!api) return std::unexpected(api.error());
  auto tokenizer = Tokenizer::read(tokenizer_path);
  if (!tokenizer) return std::unexpected(tokenizer.error());
  auto bos = tokenizer->token_to_id("<bos>");
  if (!bos) return fail("no <bos> token");
  auto eos = tokenizer->token_to_id("<eos>");
  if (!eos) return fail("no <eos> token");
  auto session = onnx::Session::create(*api, model, model_threads(platform::processor_count()));
  if (!session) return std::unexpected(session.error());
  return TokenClassifier{std::move(*tokenizer), std::move(*session), static_cast<int64_t>(*bos),
                         static_cast<int64_t>(*eos)};
}

namespace entity_steps {

uint8_t argmax(std::span<const float> scores) {
  float best = std::numeric_limits<float>::lowest();
  uint8_t index = 0;
  for (size_t k = 0; k < scores.size(); ++k) {
    if (scores[k] > best) {
      best = scores[k];
      index = static_cast<uint8_t>(k);
    }
  }
  return index;
}

// Windows start every kStride tokens and hold up to kWindow tokens. A token's context in a window
// is the smaller of the counts of tokens before and after it there, with the text's start or end
// counted as kWindow. A later window replaces a label only with strictly more context, and the
// initial -1 lets the first window always write. For 300 tokens the windows are 0–253 and 190–299:
// token 221 has 32 then 31 and keeps the first label, while token 222 has 31 then 32 and takes the
// second.
Result<std::vector<uint8_t>> label_tokens(size_t count, const WindowRun& run) {
  std::vector<int64_t> context(count, -1);
  std::vector<uint8_t> labels(count, 0);
  for (size_t s = 0; s < count; s += kStride) {
    size_t e = std::min(count, s + kWindow);
    auto window = run(s, e - s);
    if (!window) return std::unexpected(window.error());
    bool reaches_end = s + kWindow >= count;
    for (size_t a = 0; a < e - s; ++a) {
      size_t t = s + a;
      auto before = static_cast<int64_t>(s == 0 ? kWindow : a);
      auto after = static_cast<int64_t>(reaches_end ? kWindow : e - 1 - t);
      int64_t c = std::min(before, after);
      if (c > context[t]) {
        context[t] = c;
        labels[t] = (*window)[a];
      }
    }
    // Once a window reaches the last token, no later window could add anything, so the loop stops.
    // A count of 0 runs no window and returns an empty vector.
    if (reaches_end) break;
  }
  return labels;
}

namespace {

// True at the text's ends and at any byte that is not a UTF-8 continuation byte (10xxxxxx).
bool on_boundary(std::string_view text, size_t at) {
  return at == 0 || at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// A token's range as the text can be cut at: clamped to the text, an end
// inside a character moved past it and a start inside one moved before it.
Offsets snapped(std::string_view text, Offsets o) {
  // Clamping comes first so the loops below never read past the text; the start loop stops at 0,
  // and the end loop stops at the text's size at the latest.
  size_t start = std::min(o.first, text.size());
  size_t end = std::min(o.second, text.size());
  while (!on_boundary(text, start)) --start;
  while (!on_boundary(text, end)) ++end;
  return {start, end};
}

// A span being built: kind is a view into kLabels, start and end are byte offsets, and last is the
// index of the last token added, used to test adjacency.
struct TokenSpan {
  std::string_view kind;
  size_t start, end, last;
};

}  // namespace

std::vector<Entity> entities_of(std::string_view text, std::span<const Offsets> offsets,
                                std::span<const uint8_t> labels) {
  std::vector<TokenSpan> spans;
  for (size_t t = 0; t < labels.size(); ++t) {
    // Label 0 and any index outside kLabels make no span; they also break adjacency, since the
    // next token's index is then no longer last + 1.
    if (labels[t] == 0 || labels[t] >= kLabels.size()) continue;
    std::string_view label = kLabels[labels[t]];
    std::string_view prefix = label.substr(0, label.find('-'));
    std::string_view kind = label.substr(label.find('-') + 1);
    auto [start, end] = snapped(text, offsets[t]);
    if (end <= start) continue;  // stands for no text: neither starts nor extends a span
    // Only an I- token of the same kind, directly after the span's last token, extends the span. A
    // B- token, or an I- token of another kind or after a gap, starts a new span, so "B-PERSON
    // I-PERSON O I-PERSON" gives two spans.
    if (!spans.empty() && spans.back().kind == kind && prefix == "I" &&
        spans.back().last + 1 == t) {
      spans.back().end = end;
      spans.back().last = t;
    } else {
      spans.push_back({kind, start, end, t});
    }
  }
  std::vector<Entity> out;
  for (const TokenSpan& span : spans) {
    std::string_view piece = text.substr(span.start, span.end - span.start);
    std::string_view trimmed = unicode::trim(piece);
    if (trimmed.empty()) continue;
    // The span's start moves forward by the white space trimmed off its front, and its end follows
    // from the trimmed length.
    size_t start = span.start + static_cast<size_t>(trimmed.data() - piece.data());
    std::string kind(span.kind);
    // Only ASCII capitals are lowered, so "STREET_ADDRESS" becomes "street_address".
    std::transform(kind.begin(), kind.end(), kind.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    out.push_back({std::move(kind), start, start + trimmed.size()});
  }
  return out;
}

}  // namespace entity_steps

Result<std::vector<Entity>> detect_entities(const TokenClassifier& model, std::string_view text) {
  using namespace entity_steps;
  auto encoding = model.tokenizer.encode(text);
  if (!encoding) return std::unexpected(encoding.error());
  size_t count = encoding->ids.size();
  // An empty encoding returns no entities without running the model.
  if (count == 0) return std::vector<Entity>();
  constexpr size_t kClasses = kLabels.size();

  // One pair of buffers for every window: the tensors are made over them.
  std::vector<int64_t> ids, mask;
  ids.reserve(kWindow + 2);
  mask.reserve(kWindow + 2);
  // Each window is wrapped as <bos>, its tokens, <eos>, with every position unmasked. Row 0 of the
  // logits belongs to <bos>, so window token a reads row a + 1; each row holds kClasses scores and
  // is reduced by argmax.
  auto run = [&](size_t start, size_t n) -> Result<std::vector<uint8_t>> {
    ids.assign(1, model.bos_id);
    for (size_t t = start; t < start + n; ++t) ids.push_back(encoding->ids[t]);
    ids.push_back(model.eos_id);
    mask.assign(ids.size(), 1);
    auto logits = model.session.run(ids, mask, "logits");
    if (!logits) return std::unexpected(logits.error());
    const std::vector<int64_t>& shape = logits->shape();
    if (shape.size() < 3) {
      return fail(fmt::format("the model's logits have {} dimensions, expected 3", shape.size()));
    }
    // Rows are sliced by kClasses below, so the third dimension must equal the number of labels.
    if (shape[2] != static_cast<int64_t>(kClasses)) {
      return fail(fmt::format("the model has {} labels, expected {}", shape[2], kClasses));
    }
    std::span<const float> values = logits->values();
    size_t rows = values.size() / kClasses;
    if (rows < n + 1)
      return fail(fmt::format("the model returned {} positions, expected {}", rows, n + 2));
    std::vector<uint8_t> labels(n);
    for (size_t a = 0; a < n; ++a) labels[a] = argmax(values.subspan((a + 1) * kClasses, kClasses));
    return labels;
  };
  auto labels = label_tokens(count, run);
  if (!labels) return std::unexpected(labels.error());
  return entities_of(text, encoding->offsets, *labels);
}

Result<std::vector<Entity>> detect_entities_filtered(const TokenClassifier& model,
                                                     std::string_view text) {
  auto entities = detect_entities(model, text);
  if (!entities) return entities;
  // ASCII capitals in the entity's kind are folded to lower case, and names must match in full
  // length, so "date" does not also remove "date_of_birth"; that kind is listed separately.
  std::erase_if(*entities, [](const Entity& e) {
    auto is = [&](std::string_view kind) {
      return e.kind.size() == kind.size() &&
             std::equal(kind.begin(), kind.end(), e.kind.begin(), [](char a, char b) {
               return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : b);
             });
    };
    return is("age") || is("date") || is("organization") || is("date_of_birth");
  });
  return entities;
}

}  // namespace kivo::detect
