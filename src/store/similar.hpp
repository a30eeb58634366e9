// Similarity search: which values of a pseudonymized column resemble a text.
// In a protected dataset only tokens, scores and row counts leave this module,
// and every free-text lookup spends one unit of the caller's budget; in a
// dataset that is not protected the replica's values are compared and
// returned as they stand, without budget. Vault columns are read through the
// process's vault cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "store/vault.hpp"
#include "store/vault_cache.hpp"

namespace kivo::store {

// Scores below this are not similar enough; the tool's answer names it too.
inline constexpr double kSimilarityThreshold = 0.6;
inline constexpr size_t kMaxMatches = 10;

struct SimilarMatch {
  std::string token;  // the value itself in a dataset that is not protected
  double score = 0;   // 0..1
  uint64_t rows = 0;  // replica rows whose column holds the token
  bool operator==(const SimilarMatch&) const = default;
};

struct Matches {
  std::vector<SimilarMatch> matches;  // at most kMaxMatches, best first
  bool operator==(const Matches&) const = default;
};
// The column has no values to compare.
struct NotPseudonymized {
  bool operator==(const NotPseudonymized&) const = default;
};
// The text looks like a token but is the token of no value in the vault.
struct UnknownToken {
  bool operator==(const UnknownToken&) const = default;
};
// A free-text lookup was refused: too short a run of letters or digits, or
// no lookups left.
struct Refused {
  bool operator==(const Refused&) const = default;
};

using SimilarOutcome = std::variant<Matches, NotPseudonymized, UnknownToken, Refused>;

// The caller holds the lock of `lookups_left` for the whole call.
Result<SimilarOutcome> find_similar(const std::filesystem::path& dataset_folder,
                                    std::string_view column, std::string_view text,
                                    uint64_t& lookups_left);

// The lower-cased column name that `column` (possibly "table.column", quoted
// or bracketed) designates in every table.
std::string column_key(std::string_view column);

// 2·M / (|a| + |b|) over the lower-cased characters; 1 for two empty texts.
double similarity(std::string_view a, std::string_view b);
// Characters matched by recursive longest-common-block matching; the earliest
// of equally long blocks wins, and no character is treated as junk.
size_t matching_chars(std::u32string_view a, std::u32string_view b);

// One match (rows 0) per distinct token of the column's pairs, in list
// order, scored as similarity(query, value); the excluded token is skipped.
std::vector<SimilarMatch> score_candidates(const std::vector<ValueToken>& pairs,
                                           std::string_view query, const std::string* excluded);

// best_matches of score_candidates over the column's pairs, without scoring
// to the end the values that cannot be among them by their length, by the
// characters they share with the query, or once better ones are found.
std::vector<SimilarMatch> best_candidates(const VaultColumn& column, std::string_view query,
                                          const std::string* excluded);

// Matches scoring at least the threshold, best first (ties by token bytes),
// at most kMaxMatches.
std::vector<SimilarMatch> best_matches(std::vector<SimilarMatch> matches);

}  // namespace kivo::store
