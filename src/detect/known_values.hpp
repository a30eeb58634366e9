// Where identifier values that the dataset already knows stand in a free
// text. Values made of capitalised words are found word by word (case,
// accents and inflected endings tolerated) and grow over initials, a title
// and name particles; every other value is found as a run of characters,
// white space and number separators ignored.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "detect/text_scanner.hpp"

namespace kivo::detect {

// A real identifier value and the token that replaces it in text.
struct KnownValue {
  std::string value;
  std::string token;
};

// A stretch [start, end) of the text (byte offsets) where values[index] stands.
struct KnownMatch {
  size_t start = 0;
  size_t end = 0;
  size_t index = 0;
  bool operator==(const KnownMatch&) const = default;
};

struct PreparedValue;

// Known values taken apart (their words, or their characters), each once per
// distinct value and kept for the texts that follow: one per replica build,
// used by one thread at a time.
class KnownValueForms {
 public:
  KnownValueForms();
  ~KnownValueForms();
  KnownValueForms(KnownValueForms&&) noexcept;
  KnownValueForms& operator=(KnownValueForms&&) noexcept;
  Result<const PreparedValue*> get(const TextScanner& scanner, std::string_view value);

 private:
  struct Cache;
  std::unique_ptr<Cache> cache_;
};

// The name stretches in text order, then the character matches of each
// value in list order; matches may overlap. No name stretch reaches into an
// e-mail or web address (`addresses`, the text's find_addresses, found here
// when not given). A character match covers the separators the value begins
// and ends with where the text has them. Fails only on text or a value that
// is not UTF-8, or on a pattern engine limit. Without `forms` the values are
// taken apart for this call alone.
Result<std::vector<KnownMatch>> find_known_values(const TextScanner& scanner, std::string_view text,
                                                  const std::vector<KnownValue>& values,
                                                  KnownValueForms* forms = nullptr,
                                                  const std::vector<Range>* addresses = nullptr);

}  // namespace kivo::detect
