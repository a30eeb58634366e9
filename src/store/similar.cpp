#include "store/similar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/ascii.hpp"
#include "base/sqlite.hpp"
#include "base/unicode.hpp"
#include "store/dataset_files.hpp"
#include "store/meta.hpp"
#include "store/sandbox.hpp"
#include "store/vault.hpp"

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

// "x_12" in form: an underscore that is not the first character, followed by
// nothing but one or more ASCII digits. What precedes it is not examined.
bool token_shaped(std::string_view text) {
  size_t underscore = text.rfind('_');
  if (underscore == std::string_view::npos || underscore == 0) return false;
  std::string_view digits = text.substr(underscore + 1);
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), is_ascii_digit<char>);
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
  explicit Scorer(std::string_view query) : query_(lowered(query)) {}

  double score(std::string_view value) {
    std::u32string other = lowered(value);
    if (query_.empty() && other.empty()) return 1.0;
    size_t matched = matching(query_, other);
    return 2.0 * static_cast<double>(matched) / static_cast<double>(query_.size() + other.size());
  }

  // Recursive block matching, run with an explicit stack of the pieces still
  // to match so that long hostile texts cannot exhaust the call stack. The
  // result is a sum, so the order in which pieces are taken does not matter.
  size_t matching(std::u32string_view a, std::u32string_view b) {
    struct Piece {
      std::u32string_view a, b;
    };
    std::vector<Piece> pending{{a, b}};
    size_t total = 0;
    while (!pending.empty()) {
      Piece piece = pending.back();
      pending.pop_back();
      if (piece.a.empty() || piece.b.empty()) continue;
      Block block = longest_block(piece.a, piece.b);
      if (block.length == 0) continue;
      total += block.length;
      pending.push_back({piece.a.substr(0, block.a), piece.b.substr(0, block.b)});
      pending.push_back(
          {piece.a.substr(block.a + block.length), piece.b.substr(block.b + block.length)});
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

  std::u32string query_;
  std::vector<size_t> before_;
  std::vector<size_t> current_;
};

// The pair whose token is `text` under ASCII case folding, in any column.
// A token stands for one real value in the whole vault, so any hit will do.
const ValueToken* find_token(const ColumnValues& columns, std::string_view text) {
  for (const std::string& column : columns.keys()) {
    for (const ValueToken& pair : *columns.find(column)) {
      if (equal_ignoring_ascii_case(pair.token, text)) return &pair;
    }
  }
  return nullptr;
}

Result<SimilarOutcome> search_vault(const Path& dataset_folder, const std::string& key,
                                    std::string_view text, uint64_t& lookups_left) {
  auto read = dataset_column_values(dataset_folder);
  if (!read) return fail(read.error());
  const ColumnValues& columns = *read;
  const std::vector<ValueToken>* candidates = columns.find(key);
  if (!candidates) return NotPseudonymized{};

  if (const ValueToken* given = find_token(columns, text)) {
    return Matches{score_candidates(*candidates, given->value, &given->token)};
  }
  if (token_shaped(text)) return UnknownToken{};
  if (unicode::longest_alphanumeric_run(text) < 3 || lookups_left == 0) return Refused{};
  --lookups_left;
  return Matches{score_candidates(*candidates, text, nullptr)};
}

Result<sql::Database> open_replica(const Path& dataset_folder) {
  return sql::Database::open(replica_path(dataset_folder), sql::kReadOnly | sql::kNoMutex);
}

// The table's first column whose lower-cased name is the key.
const std::string* find_column(const TableInfo& table, const std::string& key) {
  for (const std::string& name : table.columns) {
    if (unicode::to_lower(name) == key) return &name;
  }
  return nullptr;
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
    auto rows =
        db->prepare(fmt::format("SELECT DISTINCT CAST({0} AS TEXT) FROM {1} WHERE {0} IS NOT NULL",
                                sql::quote_identifier(*column), sql::quote_identifier(table.name)));
    if (!rows) return fail(rows.error());
    while (true) {
      auto more = rows->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      auto value = rows->column_text_utf8(0);
      if (!value) return fail(value.error());
      values.push_back(std::move(*value));
    }
  }
  if (values.empty()) return NotPseudonymized{};

  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  Scorer scorer(text);
  std::vector<SimilarMatch> matches;
  for (std::string& value : values) {
    if (value == text) continue;
    double score = scorer.score(value);
    matches.push_back({std::move(value), score, 0});
  }
  return Matches{std::move(matches)};
}

// Adds to each match the rows of every table whose column of that key holds
// its token. Runs (opening, reading meta.json, preparing) even for an empty list.
Result<std::vector<SimilarMatch>> count_token_rows(const Path& dataset_folder,
                                                   const std::string& key,
                                                   std::vector<SimilarMatch> matches) {
  auto db = open_replica(dataset_folder);
  if (!db) return fail(db.error());
  auto meta = load_meta(dataset_folder);
  if (!meta) return fail(meta.error());
  for (const TableInfo& table : meta->tables) {
    const std::string* column = find_column(table, key);
    if (!column) continue;
    auto count =
        db->prepare(fmt::format("SELECT COUNT(*) FROM {} WHERE CAST({} AS TEXT) = ?1",
                                sql::quote_identifier(table.name), sql::quote_identifier(*column)));
    if (!count) return fail(count.error());
    for (SimilarMatch& match : matches) {
      if (auto ok = count->reset(); !ok) return fail(ok.error());
      if (auto ok = count->bind_text(1, match.token); !ok) return fail(ok.error());
      auto row = count->step();
      if (!row) return fail(row.error());
      if (*row) match.rows += static_cast<uint64_t>(count->column_int(0));
    }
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
  std::stable_sort(matches.begin(), matches.end(),
                   [](const SimilarMatch& x, const SimilarMatch& y) {
                     if (x.score != y.score) return x.score > y.score;
                     return x.token < y.token;
                   });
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

  auto outcome = meta->is_protected ? search_vault(dataset_folder, key, value, lookups_left)
                                    : search_replica(dataset_folder, key, value);
  if (!outcome) return outcome;
  auto* found = std::get_if<Matches>(&*outcome);
  if (!found) return outcome;
  auto counted = count_token_rows(dataset_folder, key, best_matches(std::move(found->matches)));
  if (!counted) return fail(counted.error());
  return Matches{std::move(*counted)};
}

}  // namespace kivo::store
