#include "pseudo/tokens.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/unicode.hpp"

namespace kivo::pseudo {

std::string allocate_token(TokenMap& tokens, CounterMap& counters, std::string_view prefix,
                           std::string_view value) {
  return register_token(tokens, counters, prefix, value).second;
}

const TokenMap::value_type& register_token(TokenMap& tokens, CounterMap& counters,
                                           std::string_view prefix, std::string_view value) {
  if (auto found = tokens.find(value); found != tokens.end()) return *found;
  auto counter = counters.find(prefix);
  if (counter == counters.end()) counter = counters.emplace(std::string(prefix), 0).first;
  return *tokens.emplace(std::string(value), fmt::format("{}_{}", prefix, ++counter->second)).first;
}

std::string token_prefix(std::string_view column_name) {
  std::string slug;
  bool pending_separator = false;
  for (size_t i = 0; i < column_name.size();) {
    char32_t cp = utf8::next(column_name, i);
    char c;
    if (is_ascii_alnum(cp)) {
      c = static_cast<char>(ascii_lower(cp));
    } else {
      pending_separator = true;
      continue;
    }
    if (pending_separator && !slug.empty()) slug += '_';
    pending_separator = false;
    slug += c;
  }
  if (slug.empty()) return "id";
  if (is_ascii_digit(slug[0])) return "id_" + slug;
  return slug;
}

}  // namespace kivo::pseudo
