#include "store/original_texts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/ascii.hpp"
#include "store/dataset_files.hpp"
#include "store/meta.hpp"
#include "store/token_text.hpp"

namespace kivo::store {

namespace {

using Path = std::filesystem::path;

constexpr std::string_view kIndexItem = "rewritten texts";

uint64_t hash_text(std::string_view text) {
  return std::hash<std::string_view>{}(text);
}

bool is_token_char(char c) {
  return is_ascii_lower(c) || is_ascii_digit(c) || c == '_';
}

// The next stretch of `text` from `from` on that may be a token the build
// wrote, or [npos, npos): a lower-case letter, then lower-case letters,
// digits and "_", up to the end of the run's last "_" and number. Unlike
// token_pattern() it looks inside words, since a token may stand glued to
// the letters around it.
std::pair<size_t, size_t> next_token_stretch(std::string_view text, size_t from) {
  for (size_t at = from; at < text.size(); ++at) {
    if (!is_ascii_lower(text[at])) continue;
    size_t run_end = at;
    while (run_end < text.size() && is_token_char(text[run_end])) ++run_end;
    // The last "_" of the run followed by a digit from 1 to 9.
    for (size_t u = run_end; u-- > at + 1;) {
      if (text[u] != '_' || u + 1 >= run_end || text[u + 1] < '1' || text[u + 1] > '9') continue;
      size_t end = u + 1;
      while (end < run_end && is_ascii_digit(text[end])) ++end;
      return {at, end};
    }
    at = run_end;
  }
  return {std::string_view::npos, std::string_view::npos};
}

bool may_be_rewritten(std::string_view text) {
  return !is_token(text) && next_token_stretch(text, 0).first != std::string_view::npos;
}

// Reads the rewritten cells of each free-text column of the replica that
// may hold a token: their rowids by the hash of their text.
Result<std::shared_ptr<const RewrittenIndex>> build_index(const Path& replica, const Meta& meta) {
  std::vector<RewrittenIndex::Column> columns;
  std::vector<RewrittenIndex::Row> rows;
  if (meta.text_columns.empty()) {
    return std::make_shared<const RewrittenIndex>(std::move(columns), std::move(rows));
  }
  auto db = sql::Database::open(replica, sql::kReadOnly | sql::kNoMutex);
  if (!db) return fail(db.error());
  for (const Column& text_column : meta.text_columns) {
    // A table without rowids, or a column gone, has no rows to give back.
    auto cells = db->prepare(fmt::format(
        "SELECT rowid, CAST({0} AS TEXT) FROM {1} WHERE "
        "instr(CAST({0} AS TEXT), '_') > 0",
        sql::quote_identifier(text_column.column), sql::quote_identifier(text_column.table)));
    if (!cells) continue;
    const auto number = static_cast<uint32_t>(columns.size());
    columns.push_back({text_column.table, text_column.column});
    while (true) {
      auto more = cells->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      auto text = cells->column_text_view(1);
      if (!text) return fail(text.error());
      if (!may_be_rewritten(*text)) continue;
      rows.push_back({hash_text(*text), number, cells->column_int(0)});
    }
  }
  return std::make_shared<const RewrittenIndex>(std::move(columns), std::move(rows));
}

}  // namespace

RewrittenIndex::RewrittenIndex(std::vector<Column> columns, std::vector<Row> rows)
    : columns_(std::move(columns)), rows_(std::move(rows)) {
  std::sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) {
    return a.hash != b.hash ? a.hash < b.hash
                            : std::pair(a.column, a.rowid) < std::pair(b.column, b.rowid);
  });
  rows_.shrink_to_fit();
}

std::span<const RewrittenIndex::Row> RewrittenIndex::rows_of(std::string_view text) const {
  const uint64_t hash = hash_text(text);
  auto [first, last] = std::equal_range(rows_.begin(), rows_.end(), Row{hash, 0, 0},
                                        [](const Row& a, const Row& b) { return a.hash < b.hash; });
  return {first, last};
}

size_t RewrittenIndex::bytes() const {
  size_t total = rows_.capacity() * sizeof(Row);
  for (const Column& column : columns_) total += column.table.size() + column.name.size() + 64;
  return total;
}

std::optional<OriginalTexts> OriginalTexts::open(VaultCache& cache, const Path& dataset_folder) {
  auto items = FileItems::open(cache, replica_path(dataset_folder));
  if (!items) return std::nullopt;
  auto index = std::static_pointer_cast<const RewrittenIndex>(items->find(kIndexItem));
  if (!index) {
    auto meta = load_meta(dataset_folder);
    if (!meta) return std::nullopt;
    auto built = build_index(items->file(), *meta);
    if (!built) return std::nullopt;
    index = std::move(*built);
    items->keep(kIndexItem, index, [raw = index.get()] { return raw->bytes(); });
  }
  return OriginalTexts(original_path(dataset_folder), std::move(index));
}

std::optional<std::string> OriginalTexts::read_original(const RewrittenIndex::Row& row) {
  if (!db_) {
    if (db_failed_) return std::nullopt;
    auto opened = sql::Database::open(original_, sql::kReadOnly | sql::kNoMutex);
    if (!opened) {
      db_failed_ = true;
      return std::nullopt;
    }
    db_.emplace(std::move(*opened));
  }
  auto read = reads_.find(row.column);
  if (read == reads_.end()) {
    const RewrittenIndex::Column& column = index_->columns()[row.column];
    auto prepared = db_->prepare(fmt::format("SELECT CAST({} AS TEXT) FROM {} WHERE rowid = ?1",
                                             sql::quote_identifier(column.name),
                                             sql::quote_identifier(column.table)));
    if (!prepared) return std::nullopt;
    read = reads_.emplace(row.column, std::move(*prepared)).first;
  }
  sql::Statement& statement = read->second;
  if (!statement.reset() || !statement.bind_int(1, row.rowid)) return std::nullopt;
  auto found = statement.step();
  if (!found || !*found || statement.column_type(0) == sql::Type::Null) return std::nullopt;
  auto text = statement.column_text_utf8(0);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string_view> OriginalTexts::original_of(std::string_view text) {
  auto asked = answers_.find(std::string(text));
  if (asked == answers_.end()) {
    std::optional<std::string> answer;
    bool several = false;
    if (may_be_rewritten(text)) {
      for (const RewrittenIndex::Row& row : index_->rows_of(text)) {
        std::optional<std::string> original = read_original(row);
        // A row of another text under the same hash, or one that changed
        // since, cannot have given `text`.
        if (!original || !could_be_rewritten_from(text, *original)) continue;
        if (answer && *answer != *original) {
          several = true;
          break;
        }
        if (!answer) answer = std::move(original);
      }
    }
    if (several) answer.reset();
    asked = answers_.emplace(std::string(text), std::move(answer)).first;
  }
  if (!asked->second) return std::nullopt;
  return *asked->second;
}

bool could_be_rewritten_from(std::string_view rewritten, std::string_view original) {
  // The literal pieces between the token stretches, matched leftmost in
  // order; the first must begin the original and the last end it.
  std::vector<std::string_view> pieces;
  size_t done = 0;
  for (auto [start, end] = next_token_stretch(rewritten, 0); start != std::string_view::npos;
       std::tie(start, end) = next_token_stretch(rewritten, end)) {
    pieces.push_back(rewritten.substr(done, start - done));
    done = end;
  }
  if (pieces.empty()) return rewritten == original;
  pieces.push_back(rewritten.substr(done));
  const std::string_view first = pieces.front();
  const std::string_view last = pieces.back();
  if (original.size() < first.size() + last.size() || !original.starts_with(first) ||
      !original.ends_with(last)) {
    return false;
  }
  size_t at = first.size();
  const size_t limit = original.size() - last.size();
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    const size_t found = original.substr(0, limit).find(pieces[i], at);
    if (found == std::string_view::npos) return false;
    at = found + pieces[i].size();
  }
  return true;
}

}  // namespace kivo::store
