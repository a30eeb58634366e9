#include "store/original_texts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/ascii.hpp"
#include "base/parallel.hpp"
#include "base/sqlite.hpp"
#include "store/dataset_files.hpp"
#include "store/meta.hpp"
#include "store/token_text.hpp"

namespace kivo::store {

namespace {

using Path = std::filesystem::path;

constexpr std::string_view kIndexItem = "rewritten texts";
// Reading SQLite rows one at a time is the work of these parts: up to one
// per processor, as the vault's pass over its tokens takes them.
constexpr size_t kReadParts = 8;
// A text's lookup (a few reads by rowid) counts as this many rows of work.
constexpr size_t kRowsPerText = 8;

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

// A connection for reading rows in rowid order, once each: a small page
// cache serves it as well as a large one, and a part's costs no more memory.
Result<sql::Database> open_reading(const Path& file) {
  auto db = sql::Database::open(file, sql::kReadOnly | sql::kNoMutex);
  if (!db) return fail(db.error());
  if (auto small = db->exec("PRAGMA cache_size = -256"); !small) return fail(small.error());
  return db;
}

// The rows of one free-text column whose rewritten text may hold a token,
// with the hash of that text, for rowids `rows` of the table.
Result<std::vector<RewrittenIndex::Row>> column_rows(sql::Database& db,
                                                     const RewrittenIndex::Column& column,
                                                     uint32_t number, sql::RowidRange rows) {
  auto cells = db.prepare(fmt::format(
      "SELECT {0}, CAST({1} AS TEXT) FROM {2} WHERE {0} BETWEEN ?1 AND ?2 AND "
      "instr(CAST({1} AS TEXT), '_') > 0",
      column.rowid, sql::quote_identifier(column.name), sql::quote_identifier(column.table)));
  if (!cells) return fail(cells.error());
  if (auto bound = cells->bind_int(1, rows.first); !bound) return fail(bound.error());
  if (auto bound = cells->bind_int(2, rows.last); !bound) return fail(bound.error());
  std::vector<RewrittenIndex::Row> out;
  while (true) {
    auto more = cells->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto text = cells->column_text_view(1);
    if (!text) return fail(text.error());
    if (may_be_rewritten(*text))
      out.push_back({RewrittenIndex::hash(*text), number, cells->column_int(0)});
  }
  return out;
}

// Reads the rewritten cells of each free-text column of the replica that
// may hold a token: their rowids by the hash of their text. A large column
// is read in rowid ranges at once, a connection each.
Result<std::shared_ptr<const RewrittenIndex>> build_index(const Path& replica, const Meta& meta) {
  std::vector<RewrittenIndex::Column> columns;
  std::vector<std::vector<RewrittenIndex::Row>> rows;
  if (meta.text_columns.empty()) {
    return std::make_shared<const RewrittenIndex>(std::move(columns), std::move(rows));
  }
  auto db = open_reading(replica);
  if (!db) return fail(db.error());
  for (const Column& text_column : meta.text_columns) {
    // A table without rowids or rows has none to give back.
    auto span = sql::rowid_span(*db, text_column.table);
    if (!span) return fail(span.error());
    if (!*span) continue;
    const auto number = static_cast<uint32_t>(columns.size());
    columns.push_back({text_column.table, text_column.column, (*span)->rowid});
    const sql::RowidRange all = (*span)->rows;
    const uint64_t count = static_cast<uint64_t>(all.last) - static_cast<uint64_t>(all.first);
    const size_t parts = count >= SIZE_MAX ? vault_parts_for(SIZE_MAX, kReadParts)
                                           : vault_parts_for(count + 1, kReadParts);
    const std::vector<sql::RowidRange> ranges = sql::split_rowids(all, parts);
    std::vector<std::optional<Result<std::vector<RewrittenIndex::Row>>>> read(parts);
    run_in_parallel(parts, [&](size_t part) {
      if (part == 0) {
        read[part] = column_rows(*db, columns.back(), number, ranges[part]);
        return;
      }
      auto own = open_reading(replica);
      if (!own) {
        read[part] = fail(own.error());
        return;
      }
      read[part] = column_rows(*own, columns.back(), number, ranges[part]);
    });
    for (auto& part : read) {
      if (!*part) return fail(part->error());
      rows.push_back(std::move(**part));
    }
  }
  return std::make_shared<const RewrittenIndex>(std::move(columns), std::move(rows));
}

}  // namespace

RewrittenIndex::RewrittenIndex(std::vector<Column> columns, std::vector<std::vector<Row>> parts)
    : columns_(std::move(columns)) {
  size_t total = 0;
  for (const std::vector<Row>& part : parts) total += part.size();
  // About four rows a run. The rows are laid out run by run as they are
  // counted (each part let go once it is laid out), then each run sorted.
  bits_ = static_cast<unsigned>(std::bit_width(total / 4));
  starts_.assign((size_t{1} << bits_) + 1, 0);
  for (const std::vector<Row>& part : parts) {
    for (const Row& row : part) ++starts_[run_of(row.hash) + 1];
  }
  for (size_t run = 1; run < starts_.size(); ++run) starts_[run] += starts_[run - 1];
  rows_.resize(total);
  std::vector<size_t> next(starts_.begin(), starts_.end() - 1);
  for (std::vector<Row>& part : parts) {
    for (const Row& row : part) rows_[next[run_of(row.hash)]++] = row;
    part = {};
  }
  const size_t runs = starts_.size() - 1;
  const size_t sorters = vault_parts_for(total);
  run_in_parallel(sorters, [&](size_t sorter) {
    for (size_t run = runs * sorter / sorters; run < runs * (sorter + 1) / sorters; ++run) {
      std::sort(rows_.begin() + static_cast<std::ptrdiff_t>(starts_[run]),
                rows_.begin() + static_cast<std::ptrdiff_t>(starts_[run + 1]),
                [](const Row& a, const Row& b) {
                  return a.hash != b.hash
                             ? a.hash < b.hash
                             : std::pair(a.column, a.rowid) < std::pair(b.column, b.rowid);
                });
    }
  });
}

uint64_t RewrittenIndex::hash(std::string_view text) {
  return std::hash<std::string_view>{}(text);
}

std::span<const RewrittenIndex::Row> RewrittenIndex::rows_of(uint64_t hash) const {
  if (rows_.empty()) return {};
  const size_t run = run_of(hash);
  const auto begin = rows_.begin() + static_cast<std::ptrdiff_t>(starts_[run]);
  const auto end = rows_.begin() + static_cast<std::ptrdiff_t>(starts_[run + 1]);
  auto [first, last] = std::equal_range(begin, end, Row{hash, 0, 0},
                                        [](const Row& a, const Row& b) { return a.hash < b.hash; });
  return {first, last};
}

size_t RewrittenIndex::bytes() const {
  size_t total = rows_.capacity() * sizeof(Row) + starts_.capacity() * sizeof(size_t);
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

// Reads original texts by rowid on a connection of its own.
class OriginalTexts::Reader {
 public:
  Reader(const Path& original, const RewrittenIndex& index) : index_(index) {
    auto opened = open_reading(original);
    // One read transaction for all its reads: else each read by rowid takes
    // and drops the file's lock, and checks the file, with calls of its own.
    if (opened && opened->exec("BEGIN")) db_.emplace(std::move(*opened));
  }

  // Appends the one original behind `text` (of RewrittenIndex::hash `hash`)
  // to `out` and returns where it stands there; nothing (and `out`
  // unchanged) when there is none.
  std::optional<std::pair<size_t, size_t>> original_into(std::string_view text, uint64_t hash,
                                                         std::string& out) {
    if (!db_ || !may_be_rewritten(text)) return std::nullopt;
    const size_t start = out.size();
    bool found = false;
    for (const RewrittenIndex::Row& row : index_.rows_of(hash)) {
      std::optional<std::string_view> original = read(row);
      // A row of another text under the same hash, or one whose original
      // changed since the build, cannot have given `text`.
      if (!original || !could_be_rewritten_from(text, *original)) continue;
      if (!found) {
        out.append(*original);
        found = true;
      } else if (std::string_view(out).substr(start) != *original) {
        out.resize(start);
        return std::nullopt;
      }
    }
    if (!found) return std::nullopt;
    return std::pair(start, out.size() - start);
  }

 private:
  // The original cell of `row`, valid until the next read.
  std::optional<std::string_view> read(const RewrittenIndex::Row& row) {
    auto statement = reads_.find(row.column);
    if (statement == reads_.end()) {
      const RewrittenIndex::Column& column = index_.columns()[row.column];
      auto prepared = db_->prepare(fmt::format("SELECT CAST({} AS TEXT) FROM {} WHERE {} = ?1",
                                               sql::quote_identifier(column.name),
                                               sql::quote_identifier(column.table), column.rowid));
      if (!prepared) return std::nullopt;
      statement = reads_.emplace(row.column, std::move(*prepared)).first;
    }
    sql::Statement& cell = statement->second;
    if (!cell.reset() || !cell.bind_int(1, row.rowid)) return std::nullopt;
    auto found = cell.step();
    if (!found || !*found || cell.column_type(0) == sql::Type::Null) return std::nullopt;
    auto text = cell.column_text_utf8_view(0);
    if (!text) return std::nullopt;
    return *text;
  }

  const RewrittenIndex& index_;
  std::optional<sql::Database> db_;
  std::unordered_map<uint32_t, sql::Statement> reads_;  // per column
};

std::optional<std::string> OriginalTexts::original_of(std::string_view text) const {
  std::string out;
  if (!Reader(original_, *index_).original_into(text, RewrittenIndex::hash(text), out)) {
    return std::nullopt;
  }
  return out;
}

OriginalTexts::Found OriginalTexts::originals_of(std::span<const std::string_view> texts,
                                                 std::span<const uint64_t> hashes) const {
  Found out;
  out.originals.resize(texts.size());
  if (texts.empty() || index_->empty()) return out;
  const size_t parts = vault_parts_for(texts.size() * kRowsPerText, kReadParts);
  // Each part keeps its originals in one text of its own, with no
  // allocation per original; the views are made once all are read.
  out.texts.resize(parts);
  std::vector<std::optional<std::pair<size_t, size_t>>> places(texts.size());
  run_in_parallel(parts, [&](size_t part) {
    Reader reader(original_, *index_);
    for (size_t i = texts.size() * part / parts; i < texts.size() * (part + 1) / parts; ++i) {
      places[i] = reader.original_into(texts[i], hashes[i], out.texts[part]);
    }
  });
  for (size_t part = 0; part < parts; ++part) {
    for (size_t i = texts.size() * part / parts; i < texts.size() * (part + 1) / parts; ++i) {
      if (places[i]) {
        out.originals[i] =
            std::string_view(out.texts[part]).substr(places[i]->first, places[i]->second);
      }
    }
  }
  return out;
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
