#include "store/similar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/ascii.hpp"
#include "base/parallel.hpp"
#include "base/sqlite.hpp"
#include "base/unicode.hpp"
#include "platform/system.hpp"
#include "store/dataset_files.hpp"
#include "store/meta.hpp"
#include "store/row_counts.hpp"
#include "store/sandbox.hpp"
#include "store/token_finder.hpp"
#include "store/token_text.hpp"
#include "store/vault.hpp"
#include "store/vault_cache.hpp"

namespace kivo::store {

namespace {

using Path = std::filesystem::path;

constexpr std::string_view kColumnQuotes = "\"[]`";
constexpr std::string_view kValueQuotes = "'\"";

std::string_view strip(std::string_view text, std::string_view chars) {
  size_t start = text.find_first_not_of(chars);
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(chars);
  return text.substr(start, end - start + 1);
}

// Longest common block of a and b: where it starts in each, and its length.
struct Block {
  size_t a = 0;
  size_t b = 0;
  size_t length = 0;
};

// Scores many texts against one query, reusing its lower-cased characters
// and the run-length rows of the block search.
class Scorer {
 public:
  explicit Scorer(std::string_view query) : query_(lowered(query)) { count_query(); }

  double score(std::string_view value) { return score_lowered(lowered(value)); }

  // The score of a value already lower-cased and split into characters.
  double score_lowered(std::u32string_view other) {
    if (query_.empty() && other.empty()) return 1.0;
    size_t matched = matching(query_, other);
    return 2.0 * static_cast<double>(matched) / static_cast<double>(query_.size() + other.size());
  }

  // The score of a lower-cased value of `chars` characters, or nothing when
  // it cannot reach `floor` (the threshold or more): the matched characters
  // are at most the shorter length, at most the characters the two texts
  // share counted with their multiplicity, and, as the blocks are found, at
  // most those found plus the shorter side of each piece still to match.
  // The bound is the score's own expression, so a value skipped scores
  // below the floor.
  std::optional<double> score_if_reachable(std::string_view lowered_value, size_t chars,
                                           double floor = kSimilarityThreshold) {
    const size_t total = query_.size() + chars;
    if (total == 0) return 1.0;
    auto reachable = [&](size_t matched) {
      return 2.0 * static_cast<double>(matched) / static_cast<double>(total) >= floor;
    };
    if (!reachable(std::min(query_.size(), chars))) return std::nullopt;
    // A common subsequence pairs equal characters once each, so it never
    // outnumbers the shared characters: those bound only a query too long
    // for it.
    if (auto longest = common_subsequence(lowered_value, chars)) {
      if (!reachable(*longest)) return std::nullopt;
    } else if (!reachable(shared_chars(lowered_value))) {
      return std::nullopt;
    }
    other_.clear();
    for (size_t i = 0; i < lowered_value.size();) other_.push_back(utf8::next(lowered_value, i));
    auto matched = matching_while(query_, other_, reachable);
    if (!matched) return std::nullopt;
    return 2.0 * static_cast<double>(*matched) / static_cast<double>(query_.size() + other_.size());
  }

  size_t matching(std::u32string_view a, std::u32string_view b) {
    return *matching_while(a, b, [](size_t) { return true; });
  }

  // Recursive block matching, run with an explicit stack of the pieces still
  // to match so that long hostile texts cannot exhaust the call stack. The
  // result is a sum, so the order in which pieces are taken does not matter.
  // Nothing as soon as `reachable` says no to the most that can still be
  // matched.
  template <class Reachable>
  std::optional<size_t> matching_while(std::u32string_view a, std::u32string_view b,
                                       Reachable reachable) {
    auto most = [](const Piece& piece) { return std::min(piece.a.size(), piece.b.size()); };
    pending_.clear();
    pending_.push_back({a, b});
    size_t total = 0;
    size_t possible = most(pending_.back());  // total + most() of each pending piece
    while (!pending_.empty()) {
      const Piece piece = pending_.back();
      pending_.pop_back();
      possible -= most(piece);
      if (piece.a.empty() || piece.b.empty()) continue;
      Block block = longest_block(piece.a, piece.b);
      if (block.length == 0) {
        if (!reachable(possible)) return std::nullopt;
        continue;
      }
      total += block.length;
      const Piece before{piece.a.substr(0, block.a), piece.b.substr(0, block.b)};
      const Piece after{piece.a.substr(block.a + block.length),
                        piece.b.substr(block.b + block.length)};
      possible += block.length + most(before) + most(after);
      if (!reachable(possible)) return std::nullopt;
      pending_.push_back(before);
      pending_.push_back(after);
    }
    return total;
  }

 private:
  static std::u32string lowered(std::string_view text) {
    return utf8::decode(unicode::to_lower(text));
  }

  // Run-length table kept as two rows: `before[j + 1]` is the length of the
  // common run ending at the previous character of a and at b[j]. Only a
  // strictly longer run replaces the best, so among equally long blocks the
  // one starting earliest in a, then earliest in b, wins.
  Block longest_block(std::u32string_view a, std::u32string_view b) {
    before_.assign(b.size() + 1, 0);
    current_.assign(b.size() + 1, 0);
    Block best;
    for (size_t i = 0; i < a.size(); ++i) {
      for (size_t j = 0; j < b.size(); ++j) {
        if (a[i] != b[j]) {
          current_[j + 1] = 0;
          continue;
        }
        size_t run = before_[j] + 1;
        current_[j + 1] = run;
        if (run > best.length) best = {i + 1 - run, j + 1 - run, run};
      }
      std::swap(before_, current_);
    }
    return best;
  }

  // The length of the longest common subsequence of the query and `value`,
  // which the blocks of matching() never outnumber (they lie in the same
  // order in both): nothing for a query of more than 64 characters. Bit
  // vectors over the query's positions, a word operation per character of
  // the value (the bit-parallel count), where matching() costs a table per
  // block.
  std::optional<size_t> common_subsequence(std::string_view value, size_t chars) const {
    if (query_.size() > 64) return std::nullopt;
    uint64_t v = ~uint64_t{0};
    auto step = [&](uint64_t at) {
      const uint64_t u = v & at;
      v = (v + u) | (v - u);
    };
    // A value of as many bytes as characters is ASCII: a table look-up each.
    if (chars == value.size()) {
      for (char c : value) step(ascii_at_[static_cast<unsigned char>(c)]);
    } else {
      for (size_t i = 0; i < value.size();) {
        const char32_t c = utf8::next(value, i);
        uint64_t at = 0;
        if (c < 128) {
          at = ascii_at_[c];
        } else {
          for (const auto& [other, positions] : other_at_) {
            if (other == c) at = positions;
          }
        }
        step(at);
      }
    }
    const uint64_t in_query =
        query_.size() == 64 ? ~uint64_t{0} : (uint64_t{1} << query_.size()) - 1;
    return static_cast<size_t>(std::popcount(~v & in_query));
  }

  // The query's characters with their counts: ASCII in a table, the
  // others in a short list; and, for a query of at most 64 characters,
  // the positions of each.
  void count_query() {
    if (query_.size() <= 64) {
      for (size_t i = 0; i < query_.size(); ++i) {
        const char32_t c = query_[i];
        if (c < 128) {
          ascii_at_[c] |= uint64_t{1} << i;
          continue;
        }
        auto it = std::find_if(other_at_.begin(), other_at_.end(),
                               [&](const auto& entry) { return entry.first == c; });
        if (it == other_at_.end()) {
          other_at_.emplace_back(c, uint64_t{1} << i);
        } else {
          it->second |= uint64_t{1} << i;
        }
      }
    }
    ascii_counts_.fill(0);
    for (char32_t c : query_) {
      if (c < 128) {
        ++ascii_counts_[c];
        continue;
      }
      auto it = std::find_if(other_counts_.begin(), other_counts_.end(),
                             [&](const auto& entry) { return entry.first == c; });
      if (it == other_counts_.end()) {
        other_counts_.emplace_back(c, 1);
      } else {
        ++it->second;
      }
    }
  }

  // Characters of `value` that find a still unused equal character in the
  // query: the size of the two texts' multiset intersection.
  size_t shared_chars(std::string_view value) {
    std::array<uint32_t, 128> ascii = ascii_counts_;
    others_left_.assign(other_counts_.begin(), other_counts_.end());
    size_t shared = 0;
    for (size_t i = 0; i < value.size();) {
      char32_t c = utf8::next(value, i);
      if (c < 128) {
        if (ascii[c] > 0) {
          --ascii[c];
          ++shared;
        }
        continue;
      }
      for (auto& [other, left] : others_left_) {
        if (other == c && left > 0) {
          --left;
          ++shared;
          break;
        }
      }
    }
    return shared;
  }

  struct Piece {
    std::u32string_view a, b;
  };

  std::u32string query_;
  std::u32string other_;        // the value scored last
  std::vector<Piece> pending_;  // of matching_while()
  std::vector<size_t> before_;
  std::vector<size_t> current_;
  std::array<uint32_t, 128> ascii_counts_{};
  std::array<uint64_t, 128> ascii_at_{};  // of common_subsequence()
  std::vector<std::pair<char32_t, uint64_t>> other_at_;
  std::vector<std::pair<char32_t, uint32_t>> other_counts_;
  std::vector<std::pair<char32_t, uint32_t>> others_left_;
};

// Whether `x` comes before `y` in best_matches' order: score descending,
// then token bytes ascending.
bool ranks_before(const SimilarMatch& x, const SimilarMatch& y) {
  if (x.score != y.score) return x.score > y.score;
  return x.token < y.token;
}

// The best matches offered so far, as best_matches keeps them. Once it holds
// kMaxMatches, a value scoring below the last of them can never be kept,
// whatever comes after: floor() says how high a value must reach to count.
class BestSoFar {
 public:
  double floor() const {
    return best_.size() < kMaxMatches ? kSimilarityThreshold : best_.back().score;
  }
  void offer(std::string_view token, double score) {
    if (!(score >= floor())) return;
    SimilarMatch match{std::string(token), score, 0};
    auto at = std::upper_bound(best_.begin(), best_.end(), match, ranks_before);
    if (at == best_.end() && best_.size() == kMaxMatches) return;
    best_.insert(at, std::move(match));
    if (best_.size() > kMaxMatches) best_.pop_back();
  }
  std::vector<SimilarMatch> take() { return std::move(best_); }

 private:
  std::vector<SimilarMatch> best_;  // in best_matches' order
};

// The row counts scan whole tables through the connection's small page
// cache: mapped into memory, every page read would count in the process's
// resident memory while the connection lives, hundreds of MB for a table of
// a million rows.
Result<sql::Database> open_replica(const Path& dataset_folder) {
  return open_dataset_database(replica_path(dataset_folder));
}

// The most values a column may hold for its rows to be counted whole and
// the counts kept (about 100 bytes a distinct value): a larger one has the
// rows of its few matches counted on each call, a pass over its tables in
// parts at once.
constexpr size_t kMostCountedWhole = size_t{1} << 17;

// A large table is counted in parts at once, one connection each; more
// than four took more processor time and memory than they saved in time.
CountingParts counting_parts() {
  return {.most = std::clamp<size_t>(platform::processor_count(), 1, 4)};
}

// The table's first column whose lower-cased name is the key.
const std::string* find_column(const TableInfo& table, const std::string& key) {
  for (const std::string& name : table.columns) {
    if (unicode::to_lower(name) == key) return &name;
  }
  return nullptr;
}

// The first pair whose token is `text` under ASCII case folding.
std::optional<ColumnPairs::Pair> pair_of_token(const ColumnPairs& pairs, std::string_view text) {
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (equal_ignoring_ascii_case(pairs[i].token, text)) return pairs[i];
  }
  return std::nullopt;
}

// The candidates scored against the given pair's value, on a thread of its
// own (on the thread that asks for the result when none can be had).
std::future<std::vector<SimilarMatch>> score_apart(std::shared_ptr<const VaultColumn> candidates,
                                                   ColumnPairs::Pair given) {
  return run_beside(
      [candidates = std::move(candidates), value = std::string(given.value),
       token = std::string(given.token)] { return best_candidates(*candidates, value, &token); });
}

// The text as free text, scored against the candidates, when it is no token.
SimilarOutcome free_text(const VaultColumn& candidates, std::string_view text,
                         uint64_t& lookups_left) {
  if (ends_like_token(text)) return UnknownToken{};
  if (unicode::longest_alphanumeric_run(text) < 3 || lookups_left == 0) return Refused{};
  --lookups_left;
  return Matches{best_candidates(candidates, text, nullptr)};
}

// The vault's columns searched for the text and scored against the column
// of `key`, when the vault has that key.
Result<SimilarOutcome> search_columns(VaultSnapshot& snapshot, const std::string& key,
                                      std::string_view text, uint64_t& lookups_left) {
  // The vault's token finder answers what a read of every column would,
  // without those columns in memory.
  if (auto found = find_with_token_finder(snapshot, key, text)) {
    if (!*found) return fail(found->error());
    const FoundPair& pair = **found;
    if (!pair.column) return NotPseudonymized{};
    if (pair.given) {
      return Matches{best_candidates(*pair.column, pair.given->value, &pair.given->token)};
    }
    return free_text(*pair.column, text, lookups_left);
  }
  // A first search with the key reads every column below: when the keys are
  // not kept, they and the columns are read in one go.
  snapshot.read_ahead([](std::string_view) { return true; });
  auto keys = snapshot.columns([](std::string_view) { return false; });
  if (!keys) return fail(keys.error());
  if (std::find(keys->keys->begin(), keys->keys->end(), key) == keys->keys->end()) {
    return NotPseudonymized{};
  }
  // The text may be the token of a value of any column: the first pair,
  // in key order, whose token it is under ASCII case folding. A token
  // stands for one real value in the whole vault, so any hit will do. Once
  // both it and the column of `key` are read, the candidates are scored
  // while the later columns are read; one of those may still fail the call.
  std::shared_ptr<const VaultColumn> candidates;
  std::optional<ColumnPairs::Pair> given;
  std::future<std::vector<SimilarMatch>> scored;
  auto columns = snapshot.columns([](std::string_view) { return true; },
                                  [&](const NamedColumn& read) {
                                    if (read.first == key) candidates = read.second;
                                    if (!given) given = pair_of_token(read.second->pairs(), text);
                                    if (given && candidates && !scored.valid()) {
                                      scored = score_apart(candidates, *given);
                                    }
                                  });
  if (!columns) return fail(columns.error());
  if (given) return Matches{scored.get()};
  return free_text(*candidates, text, lookups_left);
}

// The replica's columns of one key counted whole ahead of the count of the
// matches, which finds the counts kept. Its replica and its view of the
// kept counts are opened before the count starts on another thread.
class CountAhead {
 public:
  // Nothing when every column of the key is counted already (or by SQL),
  // or the replica cannot be opened: the count of the matches then meets
  // what there is to meet.
  static std::unique_ptr<CountAhead> open(const Path& dataset_folder, const std::string& key,
                                          const Meta& meta) {
    auto kept = FileItems::open(shared_row_count_cache(), replica_path(dataset_folder));
    if (!kept) return nullptr;
    auto db = open_replica(dataset_folder);
    if (!db) return nullptr;
    auto ahead = std::make_unique<CountAhead>(std::move(*db));
    ahead->counter_.emplace(
        std::move(kept), ahead->replica_, [dataset_folder] { return open_replica(dataset_folder); },
        counting_parts());
    for (const TableInfo& table : meta.tables) {
      const std::string* column = find_column(table, key);
      if (column && ahead->counter_->may_count_whole(table.name, *column)) {
        ahead->columns_.emplace_back(table.name, *column);
      }
    }
    if (ahead->columns_.empty()) return nullptr;
    return ahead;
  }

  explicit CountAhead(sql::Database replica) : replica_(std::move(replica)) {}

  void run() {
    for (const auto& [table, column] : columns_) counter_->count_ahead(table, column);
  }

 private:
  sql::Database replica_;
  std::optional<RowCounter> counter_;                         // on replica_
  std::vector<std::pair<std::string, std::string>> columns_;  // table, column
};

// How the rows of the matches are counted: from the counts of the whole
// column, kept, or by a pass over the tables for the matches alone.
enum class Counting { Whole, Apart };

// Sets `counting` to the way that suits the column of `key`.
Result<SimilarOutcome> search_vault(const Path& dataset_folder, const Meta& meta,
                                    const std::string& key, std::string_view text,
                                    uint64_t& lookups_left, Counting& counting) {
  auto snapshot = VaultSnapshot::open(shared_vault_cache(), vault_path(dataset_folder));
  if (!snapshot) return NotPseudonymized{};
  // The vault's pairs of a column are its distinct values in the replica.
  const std::optional<size_t> values = snapshot->column_size_at_most(key);
  counting = values && *values > kMostCountedWhole ? Counting::Apart : Counting::Whole;
  // The first search of a column waits on reading the vault, and its
  // count on counting the replica's column whole: the two run at once when
  // the key is one of the dataset's identifiers (which the vault's keys are).
  const bool identifier =
      std::any_of(meta.identifiers.begin(), meta.identifiers.end(),
                  [&](const Column& column) { return unicode::to_lower(column.column) == key; });
  std::unique_ptr<CountAhead> ahead = identifier && counting == Counting::Whole
                                          ? CountAhead::open(dataset_folder, key, meta)
                                          : nullptr;
  std::optional<Result<SimilarOutcome>> outcome;
  run_in_parallel(ahead ? 2 : 1, [&](size_t part) {
    if (part == 1) {
      ahead->run();
    } else {
      outcome = search_columns(*snapshot, key, text, lookups_left);
    }
  });
  return std::move(*outcome);
}

Result<SimilarOutcome> search_replica(const Path& dataset_folder, const std::string& key,
                                      std::string_view text) {
  auto db = open_replica(dataset_folder);
  if (!db) return fail(db.error());
  auto meta = load_meta(dataset_folder);
  if (!meta) return fail(meta.error());

  std::vector<std::string> values;
  for (const TableInfo& table : meta->tables) {
    const std::string* column = find_column(table, key);
    if (!column) continue;
    auto read = sql::each_text(
        *db,
        fmt::format("SELECT DISTINCT CAST({0} AS TEXT) FROM {1} WHERE {0} IS NOT NULL",
                    sql::quote_identifier(*column), sql::quote_identifier(table.name)),
        [&](std::string_view value) { values.emplace_back(value); });
    if (!read) return fail(read.error());
  }
  if (values.empty()) return NotPseudonymized{};

  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  Scorer scorer(text);
  BestSoFar best;
  for (const std::string& value : values) {
    if (value == text) continue;
    const std::string lowered = unicode::to_lower(value);
    if (auto score = scorer.score_if_reachable(lowered, utf8::length(lowered), best.floor())) {
      best.offer(value, *score);
    }
  }
  return Matches{best.take()};
}

// Adds to each match the rows of every table whose column of that key holds
// its token. Runs (opening, reading meta.json, preparing) even for an empty list.
Result<std::vector<SimilarMatch>> count_token_rows(const Path& dataset_folder,
                                                   const std::string& key,
                                                   std::vector<SimilarMatch> matches,
                                                   Counting counting) {
  // The view of kept counts first: what is read after it belongs to its identity.
  auto kept = FileItems::open(shared_row_count_cache(), replica_path(dataset_folder));
  auto db = open_replica(dataset_folder);
  if (!db) return fail(db.error());
  auto meta = load_meta(dataset_folder);
  if (!meta) return fail(meta.error());
  RowCounter counter(
      std::move(kept), *db, [&] { return open_replica(dataset_folder); }, counting_parts());
  std::vector<std::string_view> tokens;
  for (const SimilarMatch& match : matches) tokens.push_back(match.token);
  for (const TableInfo& table : meta->tables) {
    const std::string* column = find_column(table, key);
    if (!column) continue;
    auto rows = counting == Counting::Whole ? counter.count(table.name, *column, tokens)
                                            : counter.count_apart(table.name, *column, tokens);
    if (!rows) return fail(rows.error());
    for (size_t i = 0; i < matches.size(); ++i) matches[i].rows += (*rows)[i];
  }
  return matches;
}

}  // namespace

std::vector<SimilarMatch> score_candidates(const std::vector<ValueToken>& pairs,
                                           std::string_view query, const std::string* excluded) {
  Scorer scorer(query);
  std::unordered_set<std::string_view> yielded;
  std::vector<SimilarMatch> matches;
  for (const ValueToken& pair : pairs) {
    if (excluded && pair.token == *excluded) continue;
    // The same lower-cased column name in several tables lists a pair twice.
    if (!yielded.insert(pair.token).second) continue;
    matches.push_back({pair.token, scorer.score(pair.value), 0});
  }
  return matches;
}

std::vector<SimilarMatch> best_candidates(const VaultColumn& column, std::string_view query,
                                          const std::string* excluded) {
  const ColumnPairs& pairs = column.pairs();
  const LoweredValues& forms = column.lowered();
  // Each pair is scored on its own, so a large column is scored in parts at
  // once, each keeping its own best; the best of all is among theirs.
  const size_t size = pairs.size();
  const size_t parts = vault_parts_for(size, kColumnParts);
  std::vector<std::vector<SimilarMatch>> found(parts);
  run_in_parallel(parts, [&](size_t part) {
    Scorer scorer(query);
    BestSoFar best;
    LoweredValues::Reader lowered(forms, pairs, size * part / parts);
    for (size_t i = size * part / parts; i < size * (part + 1) / parts; ++i) {
      const std::string_view text = lowered.next();
      // A pair whose token came before is skipped; an excluded token has no
      // other pair that could be yielded in its place.
      if (!forms.first_of_token[i]) continue;
      if (excluded && pairs[i].token == *excluded) continue;
      if (auto score = scorer.score_if_reachable(text, forms.characters(i), best.floor())) {
        best.offer(pairs[i].token, *score);
      }
    }
    found[part] = best.take();
  });
  return best_matches(join_parts(std::move(found)));
}

std::string column_key(std::string_view column) {
  std::string_view name = strip(column, kColumnQuotes);
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos) {
    std::string_view table = name.substr(0, dot);
    name = name.substr(dot + 1);
    // "table"."column": both parts quoted leave a quote before the column
    // name; a single quoted part is taken exactly as stripped above.
    if (!table.empty() && kColumnQuotes.find(table.back()) != std::string_view::npos) {
      name = strip(name, kColumnQuotes);
    }
  }
  return unicode::to_lower(name);
}

double similarity(std::string_view a, std::string_view b) {
  return Scorer(a).score(b);
}

size_t matching_chars(std::u32string_view a, std::u32string_view b) {
  return Scorer("").matching(a, b);
}

std::vector<SimilarMatch> best_matches(std::vector<SimilarMatch> matches) {
  std::erase_if(matches,
                [](const SimilarMatch& match) { return !(match.score >= kSimilarityThreshold); });
  std::stable_sort(matches.begin(), matches.end(), ranks_before);
  if (matches.size() > kMaxMatches) matches.resize(kMaxMatches);
  return matches;
}

Result<SimilarOutcome> find_similar(const std::filesystem::path& dataset_folder,
                                    std::string_view column, std::string_view text,
                                    uint64_t& lookups_left) {
  auto meta = load_meta(dataset_folder);
  if (!meta) return fail(meta.error());
  std::string key = column_key(column);
  std::string_view value = strip(text, kValueQuotes);

  Counting counting = Counting::Whole;
  auto outcome = meta->is_protected
                     ? search_vault(dataset_folder, *meta, key, value, lookups_left, counting)
                     : search_replica(dataset_folder, key, value);
  if (!outcome) return outcome;
  auto* found = std::get_if<Matches>(&*outcome);
  if (!found) return outcome;
  auto counted =
      count_token_rows(dataset_folder, key, best_matches(std::move(found->matches)), counting);
  if (!counted) return fail(counted.error());
  return Matches{std::move(*counted)};
}

}  // namespace kivo::store
