#include "pseudo/text_pass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/ascii.hpp"
#include "base/literal_set.hpp"
#include "base/parallel.hpp"
#include "base/unicode.hpp"
#include "detect/dates.hpp"
#include "detect/doc_patterns.hpp"
#include "detect/labeled_values.hpp"
#include "detect/model.hpp"
#include "detect/model_selection.hpp"
#include "detect/text_scanner.hpp"
#include "platform/runtime.hpp"
#include "pseudo/cooccurrence.hpp"
#include "pseudo/known_value_pass.hpp"
#include "pseudo/pseudonymize.hpp"
#include "pseudo/recurring_words.hpp"

namespace kivo::pseudo {

namespace {

using detect::Entity;
using detect::KnownValue;

std::string table_name(std::string_view table) {
  return "main." + sql::quote_identifier(table);
}

// "CAST("a" AS TEXT), CAST("b" AS TEXT)" for the columns in order.
std::string text_casts(const std::vector<std::string>& columns) {
  std::string out;
  for (const std::string& c : columns) {
    if (!out.empty()) out += ", ";
    out += fmt::format("CAST({} AS TEXT)", sql::quote_identifier(c));
  }
  return out;
}

// The column names of the entries of `list` that belong to `table`, in list order.
std::vector<std::string> columns_of(const std::vector<store::Column>& list,
                                    std::string_view table) {
  std::vector<std::string> out;
  for (const store::Column& c : list)
    if (c.table == table) out.push_back(c.column);
  return out;
}

bool holds(const std::vector<store::Column>& list, std::string_view table,
           std::string_view column) {
  return std::any_of(list.begin(), list.end(), [&](const store::Column& c) {
    return c.table == table && c.column == column;
  });
}

size_t count_alphanumerics(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size();) n += unicode::is_alphanumeric(utf8::next(text, i));
  return n;
}

// The details of a query's plan, in order; what was had where it failed.
std::vector<std::string> plan_of(sql::Database& db, const std::string& query) {
  std::vector<std::string> details;
  auto plan = db.prepare("EXPLAIN QUERY PLAN " + query);
  if (!plan) return details;
  while (plan->step().value_or(false)) details.push_back(plan->column_text(3));
  return details;
}

// Does `plain` give the rows of `distinct` (its SELECT DISTINCT) in their
// order, with repeats? It does where every column compares as bytes and both
// plans read the table alike, the distinct one dropping repeats through a
// temporary index: SQLite then gives each row the first time it reads it.
// The map drops a repeated row itself, and the temporary index, as large as
// the rows and written to a file at 1M rows, is spared.
bool same_rows_in_order(sql::Database& original, std::string_view table,
                        const std::vector<std::string>& columns, const std::string& distinct,
                        const std::string& plain) {
  for (const std::string& c : columns)
    if (!original.compares_texts_as_bytes(table, c).value_or(false)) return false;
  const std::vector<std::string> scan = plan_of(original, plain);
  return scan.size() == 1 && scan[0].starts_with("SCAN ") &&
         plan_of(original, distinct) ==
             std::vector<std::string>{scan[0], "USE TEMP B-TREE FOR DISTINCT"};
}

// Cells that cannot be read as UTF-8 text are left out like NULL. Without a
// map the queries are only prepared, for the errors preparing them may meet:
// the identifier pass has read the same cells already.
Result<> read_cooccurrence(sql::Database& original, const store::Meta& meta, Cooccurrence* map,
                           size_t workers) {
  for (const store::TableInfo& t : meta.tables) {
    std::vector<std::string> ids = columns_of(meta.identifiers, t.name);
    if (ids.size() < 2) continue;
    const std::string distinct =
        fmt::format("SELECT DISTINCT {} FROM {}", text_casts(ids), table_name(t.name));
    auto rows = original.prepare(distinct);
    if (!rows) return fail(std::move(rows.error()));
    if (map == nullptr) continue;
    const std::string plain = fmt::format("SELECT {} FROM {}", text_casts(ids), table_name(t.name));
    if (same_rows_in_order(original, t.name, ids, distinct, plain)) {
      if (auto scan = original.prepare(plain)) rows = std::move(scan);
    }
    // Rows go to the map a batch at a time, so that it looks their values
    // up together, beside the reading of the next batch.
    constexpr size_t kBatchRows = 4096;
    struct Batch {
      std::string texts;
      std::vector<size_t> ends, sizes;
    };
    Batch read, added;
    std::future<void> adding;  // of `added`; declared after it, so waited for first
    bool done = false;
    while (!done) {
      auto more = rows->step();
      if (!more) return fail(std::move(more.error()));
      done = !*more;
      if (!done) {
        const size_t before = read.ends.size();
        for (int i = 0; i < static_cast<int>(ids.size()); ++i) {
          if (rows->column_type(i) == sql::Type::Null) continue;
          auto cell = rows->column_text_view(i);
          if (!cell || !utf8::valid(*cell)) continue;
          read.texts += *cell;
          read.ends.push_back(read.texts.size());
        }
        read.sizes.push_back(read.ends.size() - before);
      }
      if (read.sizes.size() == kBatchRows || (done && !read.sizes.empty())) {
        if (adding.valid()) adding.get();
        std::swap(read, added);
        read.texts.clear();
        read.ends.clear();
        read.sizes.clear();
        adding = run_beside([&] { map->add_rows(added.texts, added.ends, added.sizes); });
      }
    }
    if (adding.valid()) adding.get();
  }
  if (map != nullptr) map->seal(workers);
  return {};
}

// The month words of the document columns that are free text. A document
// cell that cannot be read as UTF-8 is passed over, and a failing step ends
// the reading of its column.
Result<detect::MonthWords> learn_month_words(sql::Database& original, const store::Meta& meta,
                                             const std::vector<store::Column>& text_columns,
                                             const detect::DocPatterns& patterns) {
  RecurringWords words(patterns);
  for (const store::Column& c : meta.document_columns) {
    if (!holds(text_columns, c.table, c.column)) continue;
    auto rows = original.prepare(fmt::format("SELECT CAST({} AS TEXT) FROM {}",
                                             sql::quote_identifier(c.column), table_name(c.table)));
    if (!rows) return fail(std::move(rows.error()));
    while (rows->step().value_or(false)) {
      if (rows->column_type(0) == sql::Type::Null) continue;
      auto text = rows->column_text_view(0);
      if (!text || !utf8::valid(*text)) continue;
      auto added = words.add(*text);
      if (!added) return fail(std::move(added.error()));
    }
  }
  return detect::MonthWords::build(words.words());
}

// The first of rowid, oid and _rowid_ that no column of the table takes
// (compared without ASCII case): a column of that name would hide the row id.
Result<std::string> row_id_name(sql::Database& original, const std::string& table) {
  auto info =
      original.prepare(fmt::format("PRAGMA main.table_info({})", sql::quote_identifier(table)));
  if (!info) return fail(std::move(info.error()));
  std::vector<std::string> columns;
  while (true) {
    auto more = info->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    columns.push_back(info->column_text(1));
  }
  for (std::string_view name : {"rowid", "oid", "_rowid_"}) {
    if (std::none_of(columns.begin(), columns.end(),
                     [&](const std::string& c) { return equal_ignoring_ascii_case(c, name); })) {
      return std::string(name);
    }
  }
  return fail(
      fmt::format("cannot rewrite the free text of table {}: its columns rowid, oid "
                  "and _rowid_ hide the row id",
                  table));
}

Result<LinkedValues> read_linked_values(sql::Database& original, const store::Meta& meta,
                                        const store::Link& link) {
  LinkedValues linked;
  std::vector<std::string> ids = columns_of(meta.identifiers, link.from_table);
  if (ids.empty()) {
    linked.seal();
    return linked;
  }
  auto rows = original.prepare(fmt::format("SELECT CAST({} AS TEXT), {} FROM {}",
                                           sql::quote_identifier(link.from_key), text_casts(ids),
                                           table_name(link.from_table)));
  if (!rows) return fail(std::move(rows.error()));
  while (true) {
    auto more = rows->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) {
      linked.seal();
      return linked;
    }
    if (rows->column_type(0) == sql::Type::Null) continue;
    auto key = rows->column_text_utf8(0);
    if (!key) return fail(std::move(key.error()));
    for (int i = 1; i <= static_cast<int>(ids.size()); ++i) {
      if (rows->column_type(i) == sql::Type::Null) continue;
      auto value = rows->column_text_utf8_view(i);
      if (!value) return fail(std::move(value.error()));
      linked.add(*key, *value);
    }
  }
}

// One free-text column of the build, numbered in the order of the tables.
struct TextColumn {
  std::string table;
  std::string column;
  std::string row_id;  // the name under which the table's row id is reached
  bool document = false;
};

// The rewritten cells, written into the working copy a batch at a time on
// a thread of their own, beside the search of the next batch; the
// known-value pass at the end reads them back from there. Of each written
// cell only where this build's tokens stand is kept (sixteen bytes for the
// cell and eight a token, in flat lists), where holding the texts would take
// their whole size again and two allocations a cell.
class WrittenCells {
 public:
  explicit WrittenCells(sql::Database& working_copy) : db_(working_copy) {}
  WrittenCells(const WrittenCells&) = delete;
  WrittenCells& operator=(const WrittenCells&) = delete;
  // The text columns, numbered as `write` is given them.
  const std::vector<TextColumn>& columns() const { return columns_; }
  void add_column(TextColumn column);
  // Queues the cell's text for the next write_queued.
  void write(size_t column, int64_t rowid, std::string_view text, std::span<const Range> tokens);
  // Starts writing the cells queued, once those queued before are written;
  // gives the first failure met in writing those.
  Result<> write_queued();
  // Waits until every cell handed to write_queued is written; gives the
  // first failure met. The working copy is the caller's again after it.
  Result<> written();
  // The known-value pass over every non-NULL cell of the text columns as
  // the working copy holds it; gives the number of values replaced.
  Result<uint64_t> replace_known_values(const KnownValueReplacer& replacer);

 private:
  struct Cell {
    int64_t rowid;
    size_t first;  // its tokens run from here to the next cell's first
  };
  struct Written {
    std::vector<Cell> cells;  // in the order written
    std::vector<std::pair<uint32_t, uint32_t>> tokens;
  };
  // Cells waiting to be written: their texts one after another.
  struct Queued {
    struct Cell {
      size_t column;
      int64_t rowid;
      size_t end;  // of its text in `texts`, which begins at the previous cell's end
    };
    std::string texts;
    std::vector<Cell> cells;
  };
  Result<> update(size_t column, int64_t rowid, std::string_view text);
  Result<> update_all(const Queued& queued);
  Result<uint64_t> replace_in(size_t column, const KnownValueReplacer& replacer);

  sql::Database& db_;
  std::vector<TextColumn> columns_;
  std::vector<Written> written_;
  std::vector<std::optional<sql::Statement>> updates_;  // of each column, once used
  Queued queued_, handed_;
  Result<> failed_;                // the first failure of the writing thread
  std::future<Result<>> writing_;  // of handed_; declared after it, so waited for first
};

void WrittenCells::add_column(TextColumn column) {
  (void)written();  // the writing thread reads the columns; what it met is kept
  columns_.push_back(std::move(column));
}

Result<> WrittenCells::update(size_t column, int64_t rowid, std::string_view text) {
  if (updates_.size() <= column) updates_.resize(column + 1);
  std::optional<sql::Statement>& update = updates_[column];
  if (!update) {
    const TextColumn& c = columns_[column];
    auto prepared =
        db_.prepare(fmt::format("UPDATE {} SET {} = ?1 WHERE {} = ?2", table_name(c.table),
                                sql::quote_identifier(c.column), c.row_id));
    if (!prepared) return fail(std::move(prepared.error()));
    update = std::move(*prepared);
  }
  Result<> ok = update->reset();
  if (ok) ok = update->bind_text(1, text);
  if (ok) ok = update->bind_int(2, rowid);
  if (!ok) return ok;
  auto done = update->step();
  if (!done) return fail(std::move(done.error()));
  return {};
}

Result<> WrittenCells::update_all(const Queued& queued) {
  size_t begin = 0;
  for (const Queued::Cell& c : queued.cells) {
    auto updated =
        update(c.column, c.rowid, std::string_view(queued.texts).substr(begin, c.end - begin));
    if (!updated) return updated;
    begin = c.end;
  }
  return {};
}

void WrittenCells::write(size_t column, int64_t rowid, std::string_view text,
                         std::span<const Range> tokens) {
  queued_.texts += text;
  queued_.cells.push_back({column, rowid, queued_.texts.size()});
  // A text the database takes is shorter than 2^31 bytes; a longer one
  // fails its UPDATE, and with it the pass.
  if (written_.size() <= column) written_.resize(column + 1);
  Written& w = written_[column];
  w.cells.push_back({rowid, w.tokens.size()});
  for (const Range& r : tokens)
    w.tokens.emplace_back(static_cast<uint32_t>(r.start), static_cast<uint32_t>(r.end));
}

Result<> WrittenCells::write_queued() {
  if (auto done = written(); !done) return done;
  std::swap(queued_, handed_);
  queued_.texts.clear();
  queued_.cells.clear();
  if (!handed_.cells.empty()) writing_ = run_beside([this] { return update_all(handed_); });
  return {};
}

Result<> WrittenCells::written() {
  if (writing_.valid()) {
    Result<> done = writing_.get();
    if (!done && failed_) failed_ = std::move(done);
  }
  return failed_;
}

Result<uint64_t> WrittenCells::replace_known_values(const KnownValueReplacer& replacer) {
  if (auto done = write_queued(); !done) return fail(std::move(done.error()));
  if (auto done = written(); !done) return fail(std::move(done.error()));
  uint64_t count = 0;
  if (replacer.empty()) return count;
  for (size_t c = 0; c < columns_.size(); ++c) {
    auto replaced = replace_in(c, replacer);
    if (!replaced) return replaced;
    count += *replaced;
  }
  return count;
}

// The column is read a batch of rows at a time in row id order, each batch's
// statement done before its cells are written again. The main thread only
// copies a batch's cells into one buffer; every processor then checks them
// for UTF-8 and searches them, and the cells that changed are written in row
// order. A cell that is not UTF-8 fails the pass before its batch is
// written, as reading it alone would.
Result<uint64_t> WrittenCells::replace_in(size_t column, const KnownValueReplacer& replacer) {
  // A batch ends at this many rows, or once its cells hold this many bytes:
  // few enough threads started per column, and a batch of long texts kept
  // small.
  constexpr size_t kBatchRows = 16384;
  constexpr size_t kBatchBytes = size_t{8} << 20;
  const TextColumn& c = columns_[column];
  if (written_.size() <= column) written_.resize(column + 1);
  const Written& w = written_[column];
  // The written cells by row id: as written where the rows came in row id
  // order, as they do from a table's own order.
  std::vector<uint32_t> order;
  const bool in_order =
      std::is_sorted(w.cells.begin(), w.cells.end(),
                     [](const Cell& a, const Cell& b) { return a.rowid < b.rowid; });
  if (!in_order) {
    order.resize(w.cells.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return w.cells[a].rowid < w.cells[b].rowid; });
  }
  auto cell_at = [&](size_t i) { return in_order ? i : order[i]; };

  const std::string select = fmt::format("SELECT {0}, CAST({1} AS TEXT) FROM {2}", c.row_id,
                                         sql::quote_identifier(c.column), table_name(c.table));
  const std::string order_by = fmt::format(" ORDER BY {} LIMIT {}", c.row_id, kBatchRows);
  auto first = db_.prepare(select + order_by);
  if (!first) return fail(std::move(first.error()));
  auto after = db_.prepare(fmt::format("{} WHERE {} > ?1{}", select, c.row_id, order_by));
  if (!after) return fail(std::move(after.error()));

  struct Read {
    int64_t rowid;
    size_t end;   // of its text in `texts`
    size_t cell;  // its place in w.cells, or kNone when it was not written
    uint64_t replaced = 0;
    bool valid = true;
    std::string changed;  // the text replaced, where replaced > 0
  };
  constexpr size_t kNone = static_cast<size_t>(-1);
  const size_t workers = platform::worker_count_from_environment().value_or(1);
  std::vector<std::vector<LiteralSet::Hit>> hits(workers);
  std::vector<std::vector<Range>> tokens(workers);
  std::vector<Read> batch;
  std::string texts;
  uint64_t count = 0;
  size_t next_cell = 0;
  std::optional<int64_t> last;
  while (true) {
    sql::Statement& rows = last ? *after : *first;
    Result<> ok = rows.reset();
    if (ok && last) ok = rows.bind_int(1, *last);
    if (!ok) return fail(std::move(ok.error()));
    batch.clear();
    texts.clear();
    // Ended: the statement gave fewer rows than its limit.
    bool ended = false;
    size_t read = 0;
    while (texts.size() < kBatchBytes) {
      auto more = rows.step();
      if (!more) return fail(std::move(more.error()));
      if (!*more) {
        ended = read < kBatchRows;
        break;
      }
      ++read;
      last = rows.column_int(0);
      if (rows.column_type(1) == sql::Type::Null) continue;
      auto text = rows.column_text_view(1);
      if (!text) return fail(std::move(text.error()));
      texts += *text;
      while (next_cell < w.cells.size() && w.cells[cell_at(next_cell)].rowid < *last) ++next_cell;
      const bool written = next_cell < w.cells.size() && w.cells[cell_at(next_cell)].rowid == *last;
      batch.push_back({*last, texts.size(), written ? cell_at(next_cell) : kNone});
    }
    ok = rows.reset();
    if (!ok) return fail(std::move(ok.error()));
    constexpr size_t kCellsAPiece = 64;
    const size_t pieces = (batch.size() + kCellsAPiece - 1) / kCellsAPiece;
    run_in_pieces(
        std::min(workers, std::max<size_t>(pieces, 1)), pieces, [&](size_t worker, size_t piece) {
          const size_t end = std::min(batch.size(), (piece + 1) * kCellsAPiece);
          for (size_t r = piece * kCellsAPiece; r < end; ++r) {
            Read& cell = batch[r];
            const size_t begin = r == 0 ? 0 : batch[r - 1].end;
            const std::string_view text = std::string_view(texts).substr(begin, cell.end - begin);
            cell.valid = utf8::valid(text);
            if (!cell.valid) continue;
            tokens[worker].clear();
            if (cell.cell != kNone) {
              const size_t i = cell.cell;
              const size_t last_token =
                  i + 1 < w.cells.size() ? w.cells[i + 1].first : w.tokens.size();
              for (size_t t = w.cells[i].first; t < last_token; ++t)
                tokens[worker].push_back({w.tokens[t].first, w.tokens[t].second});
            }
            cell.replaced = replacer.replace(text, tokens[worker], hits[worker], cell.changed);
          }
        });
    for (const Read& cell : batch) {
      if (!cell.valid) return fail("text is not valid UTF-8");
      if (cell.replaced == 0) continue;
      count += cell.replaced;
      auto written = update(column, cell.rowid, cell.changed);
      if (!written) return fail(std::move(written.error()));
    }
    if (ended) return count;
  }
}

// Everything a cell is rewritten with, built once per pass.
struct PassState {
  const store::Meta& meta;
  TokenRegistry& registry;
  detect::TextScanner scanner = detect::build_text_scanner();
  detect::DocPatterns doc_patterns = detect::build_doc_patterns();
  std::optional<detect::TokenClassifier> model;
  detect::KnownValueForms known_forms;
  std::vector<detect::KnownValueForms> worker_forms;  // one cache for each worker
  Cooccurrence cooccurrence{registry.table()};
  // The co-occurring values by what a text must hold to show them.
  detect::KnownValueIndex known_index;
  // The identifier values holding "@", as the pass begins.
  std::optional<EmailIndex> emails;
  std::optional<detect::MonthWords> month_words;
  // The distinctive values of the registry as the pass begins, searched for
  // whole in every cell, and their tokens by their places in the set.
  std::optional<LiteralSet> distinctive;
  std::vector<std::string_view> distinctive_tokens;
  WrittenCells& cells;
  // The distinctive values replaced under a kind, for the known-value pass.
  FoundCandidates found;
  uint64_t replacements = 0;
};

// Longest first, so that of several values standing at one place the
// longest is taken; values of one length in byte order.
void find_distinctive_values(PassState& state, size_t workers) {
  using Pair = std::pair<std::string_view, std::string_view>;  // trimmed value, token
  // Picked out in pieces on the workers, joined in the registry's order.
  constexpr size_t kPiece = size_t{1} << 14;
  const TokenRegistry& registry = state.registry;
  const size_t pieces = (registry.size() + kPiece - 1) / kPiece;
  std::vector<std::vector<Pair>> parts(pieces);
  run_in_pieces(std::max<size_t>(1, std::min(workers, pieces)), pieces, [&](size_t, size_t p) {
    for (size_t e = p * kPiece; e < std::min(registry.size(), (p + 1) * kPiece); ++e) {
      const TokenRegistry::Entry entry = registry[e];
      if (is_distinctive(entry.value))
        parts[p].emplace_back(unicode::trim(entry.value), entry.token);
    }
  });
  std::vector<Pair> values = join_parts(std::move(parts));
  if (values.empty()) return;
  sort_in_parts(values, kParallelFold, [](const auto& a, const auto& b) {
    if (a.first.size() != b.first.size()) return a.first.size() > b.first.size();
    return a < b;
  });
  std::vector<std::string_view> literals;
  literals.reserve(values.size());
  state.distinctive_tokens.reserve(values.size());
  for (const auto& [value, token] : values) {
    literals.push_back(value);
    state.distinctive_tokens.push_back(token);
  }
  // Freed before the set is built, which takes several times their size
  // for a while.
  std::vector<Pair>().swap(values);
  state.distinctive.emplace(std::move(literals));
}

// What a row gives its cells: its identifier cells and the values of the
// rows linked to it, and which of them the co-occurrence lists know.
struct RowValues {
  static constexpr uint32_t kUnlisted = UINT32_MAX;
  std::vector<std::string_view> direct;
  std::vector<uint32_t> ids;  // of each direct value in the lists, else kUnlisted
  std::vector<uint32_t> listed;
};

// Fills `row`, whose lists are kept from row to row.
void row_values(const PassState& state, std::span<const std::optional<std::string_view>> cells,
                size_t n_ids, size_t n_text, const std::vector<LinkedValues>& links,
                RowValues& row) {
  row.direct.clear();
  row.ids.clear();
  row.listed.clear();
  for (size_t i = 0; i < n_ids; ++i)
    if (cells[i]) row.direct.push_back(*cells[i]);
  for (size_t l = 0; l < links.size(); ++l) {
    const std::optional<std::string_view>& key = cells[n_ids + n_text + l];
    if (!key) continue;
    for (std::string_view v : links[l].values_of(*key)) row.direct.push_back(v);
  }
  for (std::string_view v : row.direct) {
    const std::optional<uint32_t> id = state.cooccurrence.id_of(v);
    row.ids.push_back(id.value_or(RowValues::kUnlisted));
    if (id) row.listed.push_back(*id);
  }
}

// Empties a list kept from cell to cell, keeping its room; a failure held
// in its place gives way to an empty list.
template <class T>
std::vector<T>& emptied(Result<std::vector<T>>& list) {
  if (!list) list = std::vector<T>{};
  list->clear();
  return *list;
}

// What a cell's search needs that no token given out during the pass can
// change: found for many rows at once, on every processor. Its lists are
// kept from batch to batch, emptied by reset() before each cell.
struct CellPrep {
  // Of what the row knows (its direct values and their companions, sorted
  // by bytes without repeats), those that the text may hold: the listed
  // ones that are candidates, and the direct values the lists do not hold.
  // Those left out are found nowhere in the text, so the search finds what
  // it would find with all of them, in the same order; a common first name
  // brings thousands of companions, a text a handful, and of its row's own
  // values a note mostly holds one or two.
  Result<std::vector<std::string_view>> known = std::vector<std::string_view>{};
  Result<std::vector<std::string_view>> emails = std::vector<std::string_view>{};
  std::vector<detect::WholeValue> whole;  // the distinctive values standing whole in it
  // The search itself, where it can run on the workers (no model loaded):
  // its stretches and the known values it was given. Those that came with
  // a token as the batch began take it; values without one then are left
  // out, so the search holds only while they still have none. A labelled
  // document value's token is given in row order before the cell is
  // written (`labelled`, with its place among `values` if it was added).
  bool found = false;
  Result<std::vector<detect::FoundStretch>> stretches = std::vector<detect::FoundStretch>{};
  std::vector<KnownValue> values;
  size_t row_known = 0;  // the first values: the row's, as with_tokens gives them
  std::vector<std::string_view> untokened_row;   // looked up as the row begins
  std::vector<std::string_view> untokened_mail;  // looked up as the cell begins
  struct Labelled {
    std::string_view value;  // in labelled_texts
    std::string_view kind;
    std::optional<size_t> at;
  };
  std::vector<Labelled> labelled;
  // The labelled values' texts, which `values` and `labelled` view: the
  // strings stay in place while the list is moved, and it is not changed
  // again before the cell is written.
  std::vector<std::string> labelled_texts;

  void reset() {
    emptied(known);
    emptied(emails);
    whole.clear();
    found = false;
    emptied(stretches);
    values.clear();
    row_known = 0;
    untokened_row.clear();
    untokened_mail.clear();
    labelled.clear();
    labelled_texts.clear();
  }
};

// What a worker keeps from cell to cell.
struct CellScratch {
  std::vector<uint32_t> candidates;
  std::vector<LiteralSet::Hit> hits;
  std::vector<Entity> spans;
};

// Reads only what stays fixed during the pass: safe on several threads at once.
void prepare_cell(const PassState& state, const RowValues& row, std::string_view text,
                  CellScratch& scratch, CellPrep& prep) {
  prep.reset();
  std::vector<std::string_view>& texts = *prep.known;
  if (row.listed.empty()) {
    texts.assign(row.direct.begin(), row.direct.end());
  } else {
    auto found = state.known_index.candidates(state.scanner, text, scratch.candidates);
    if (!found) {
      prep.known = fail(std::move(found.error()));
      return;
    }
    const std::vector<uint32_t>& candidates = scratch.candidates;
    for (size_t i = 0; i < row.direct.size(); ++i) {
      const uint32_t id = row.ids[i];
      if (id == RowValues::kUnlisted ||
          std::binary_search(candidates.begin(), candidates.end(), id))
        texts.push_back(row.direct[i]);
    }
    for (uint32_t c : candidates) {
      // A value of the row itself is among its direct values already.
      if (std::find(row.listed.begin(), row.listed.end(), c) != row.listed.end()) continue;
      if (std::any_of(row.listed.begin(), row.listed.end(),
                      [&](uint32_t v) { return state.cooccurrence.stood_with(v, c); })) {
        texts.push_back(state.cooccurrence.value(c));
      }
    }
  }
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  prep.emails = detect::collect_emails(state.scanner, text);
  if (state.distinctive) {
    scratch.hits.clear();
    state.distinctive->find_words(text, scratch.hits);
    for (const LiteralSet::Hit& hit : scratch.hits)
      prep.whole.push_back({hit.start, hit.end, state.distinctive_tokens[hit.index]});
  }
}

// The known values of a cell with their tokens as the registry holds them
// now, added to `known`; values without a token are left out.
void with_tokens(const PassState& state, const std::vector<std::string_view>& values,
                 std::vector<KnownValue>& known) {
  for (std::string_view t : values) {
    if (auto token = state.registry.token_of(t)) known.push_back({t, *token});
  }
}

// The known values of one cell grow past its row's only here: labelled
// document values and the values behind the cell's e-mail addresses. They
// are added to the list given, which holds the row's values, distinct.
class CellKnown {
 public:
  explicit CellKnown(std::vector<KnownValue>& values) : values_(values) {}
  // False for a value held already.
  bool add(std::string_view value, std::string_view token) {
    if (has(value)) return false;
    values_.push_back({value, token});
    return true;
  }
  // A short list is searched as it stands; a longer one through a set of
  // its values, filled as it is first needed.
  bool has(std::string_view value) {
    constexpr size_t kSearched = 16;
    if (values_.size() <= kSearched) {
      return std::any_of(values_.begin(), values_.end(),
                         [&](const KnownValue& v) { return v.value == value; });
    }
    for (; in_set_ < values_.size(); ++in_set_) set_.insert(values_[in_set_].value);
    return set_.contains(value);
  }
  const std::vector<KnownValue>& values() const { return values_; }

 private:
  std::vector<KnownValue>& values_;
  std::unordered_set<std::string_view> set_;
  size_t in_set_ = 0;  // values_ before this are in set_
};

// A cell's spans and known values past its row's: in document columns its
// labelled values (kept in `labelled_texts` and handed to `labelled` with
// the kind of token they take, which adds them) and dates, then the values
// behind its e-mail addresses (`emails`) that `token_of` gives a token.
template <class Labelled, class TokenOf>
Result<> grow_cell(const PassState& state, bool document, std::string_view text,
                   const Result<std::vector<std::string_view>>& emails, CellKnown& known,
                   std::vector<Entity>& spans, std::vector<std::string>& labelled_texts,
                   const Labelled& labelled, const TokenOf& token_of) {
  if (document) {
    auto values = detect::find_labeled_values(state.doc_patterns, text);
    if (!values) return fail(std::move(values.error()));
    labelled_texts = std::move(*values);
    for (const std::string& v : labelled_texts) {
      size_t digits = count_ascii_digits(v);
      if (digits >= 3 && count_alphanumerics(v) < 5) {
        for (const auto& [start, end] : detect::find_labeled_occurrences(text, v))
          spans.push_back({"id", start, end});
      }
      labelled(v, digits < 3 ? std::string_view("name") : std::string_view("id"));
    }
    auto dates = detect::find_dates(state.doc_patterns, text, *state.month_words);
    if (!dates) return fail(std::move(dates.error()));
    for (const auto& [start, end] : *dates) spans.push_back({"date", start, end});
  }
  if (!emails) return fail(Error(emails.error()));
  for (std::string_view e : *emails) {
    std::optional<std::string_view> value = state.emails->find(unicode::to_lower(e));
    if (!value) continue;
    auto add = [&](std::string_view v) {
      if (known.has(v)) return;
      if (std::optional<std::string_view> token = token_of(v)) known.add(v, *token);
    };
    add(*value);
    for (uint32_t w : state.cooccurrence.companions(*value)) add(state.cooccurrence.value(w));
  }
  return {};
}

// The search of a cell on a worker, where no model is loaded: reads only
// what stays fixed while the workers run (the registry as the batch began).
void find_in_cell(const PassState& state, bool document, std::string_view text, CellPrep& prep,
                  CellScratch& scratch, detect::KnownValueForms& forms) {
  if (state.model || !prep.known) return;
  prep.found = true;
  for (std::string_view t : *prep.known) {
    if (auto token = state.registry.token_of(t))
      prep.values.push_back({t, *token});
    else
      prep.untokened_row.push_back(t);
  }
  prep.row_known = prep.values.size();
  CellKnown known(prep.values);
  scratch.spans.clear();
  auto grown = grow_cell(
      state, document, text, prep.emails, known, scratch.spans, prep.labelled_texts,
      [&](std::string_view v, std::string_view kind) {
        std::optional<size_t> at = prep.values.size();
        if (!known.add(v, {})) at.reset();
        prep.labelled.push_back({v, kind, at});
      },
      [&](std::string_view v) {
        std::optional<std::string_view> token = state.registry.token_of(v);
        if (!token) prep.untokened_mail.push_back(v);
        return token;
      });
  if (!grown) {
    prep.stretches = fail(std::move(grown.error()));
    return;
  }
  prep.stretches = detect::find_text_identifiers(state.scanner, text, prep.values, scratch.spans,
                                                 &forms, prep.whole);
}

// Do the values still have no token?
bool still_untokened(const PassState& state, const std::vector<std::string_view>& values) {
  return std::none_of(values.begin(), values.end(),
                      [&](std::string_view v) { return state.registry.token_of(v).has_value(); });
}

// The found values' sink of a cell's rewriting.
FoundValueSink found_values(PassState& state) {
  return [&state](std::string_view value) { state.found.add(value, state.registry); };
}

// A cell in which nothing was replaced stays as it is.
Result<> keep_cell(PassState& state, const PseudonymizedText& out, int64_t rowid,
                   size_t column_index) {
  state.replacements += out.count;
  if (out.count == 0) return {};
  state.cells.write(column_index, rowid, out.text, out.tokens);
  return {};
}

// A cell the workers searched: its labelled values' tokens given, then its
// stretches written.
Result<> write_found_cell(PassState& state, size_t column_index, int64_t rowid,
                          std::string_view text, CellPrep& prep) {
  if (!prep.stretches) return fail(Error(prep.stretches.error()));
  for (const CellPrep::Labelled& l : prep.labelled) {
    std::string_view token = state.registry.allocate_token(l.kind, l.value);
    if (l.at) prep.values[*l.at].token = token;
  }
  return keep_cell(state,
                   write_tokens(text, *prep.stretches, prep.values, prep.whole, found_values(state),
                                state.registry),
                   rowid, column_index);
}

// `known` holds the row's values with their tokens; the cell's own are
// added to it.
Result<> rewrite_cell(PassState& state, const TextColumn& column, size_t column_index,
                      int64_t rowid, std::string_view text, const CellPrep& prep,
                      std::vector<KnownValue>& row_known) {
  std::vector<Entity> spans;
  if (state.model) {
    auto found = column.document ? detect::detect_entities(*state.model, text)
                                 : detect::detect_entities_filtered(*state.model, text);
    if (!found) return fail(std::move(found.error()));
    for (Entity& e : *found)
      if (!column.document || e.kind != "organization") spans.push_back(std::move(e));
  }
  CellKnown known(row_known);
  std::vector<std::string> labelled_texts;
  auto grown = grow_cell(
      state, column.document, text, prep.emails, known, spans, labelled_texts,
      [&](std::string_view v, std::string_view kind) {
        known.add(v, state.registry.allocate_token(kind, v));
      },
      [&](std::string_view v) { return state.registry.token_of(v); });
  if (!grown) return grown;
  auto out = pseudonymize_text(state.scanner, text, known.values(), spans, found_values(state),
                               state.registry, &state.known_forms, prep.whole);
  if (!out) return fail(std::move(out.error()));
  return keep_cell(state, *out, rowid, column_index);
}

// A batch of a table's rows as read: each row's selected cells, their
// texts in one buffer that, like the lists, is kept from batch to batch.
struct RowBatch {
  std::vector<int64_t> rowids;
  std::string text;
  std::vector<std::pair<size_t, size_t>> bounds;       // of each cell in `text`; kNull for NULL
  std::vector<std::optional<std::string_view>> cells;  // row after row, made from the above
  Result<> fault;  // a read that failed ends the table after the rows before it
  bool done = false;
  static constexpr size_t kNull = static_cast<size_t>(-1);
  std::span<const std::optional<std::string_view>> row(size_t r, size_t width) const {
    return std::span(cells).subspan(r * width, width);
  }
};

// Up to a batch of rows (the row id, then `width` cells) into `batch`.
void read_rows(sql::Statement& rows, size_t width, RowBatch& batch) {
  constexpr size_t kBatchRows = 4096;
  batch.rowids.clear();
  batch.text.clear();
  batch.bounds.clear();
  batch.fault = Result<>{};
  batch.done = false;
  while (batch.rowids.size() < kBatchRows) {
    auto more = rows.step();
    if (!more) {
      batch.fault = fail(std::move(more.error()));
      break;
    }
    if (!*more) {
      batch.done = true;
      break;
    }
    const size_t first = batch.bounds.size();
    for (size_t i = 0; i < width; ++i) {
      if (rows.column_type(static_cast<int>(i + 1)) == sql::Type::Null) {
        batch.bounds.emplace_back(RowBatch::kNull, RowBatch::kNull);
        continue;
      }
      auto cell = rows.column_text_utf8_view(static_cast<int>(i + 1));
      if (!cell) {
        batch.fault = fail(std::move(cell.error()));
        break;
      }
      batch.bounds.emplace_back(batch.text.size(), batch.text.size() + cell->size());
      batch.text += *cell;
    }
    if (!batch.fault) {
      batch.bounds.resize(first);
      break;
    }
    batch.rowids.push_back(rows.column_int(0));
  }
  batch.cells.resize(batch.bounds.size());
  for (size_t c = 0; c < batch.bounds.size(); ++c) {
    const auto [begin, end] = batch.bounds[c];
    if (begin == RowBatch::kNull)
      batch.cells[c].reset();
    else
      batch.cells[c] = std::string_view(batch.text).substr(begin, end - begin);
  }
}

// The search of a batch on the workers, beside the writing of the batch
// before it, which adds tokens to the registry the search reads: the
// registry is held still while the search runs, an add that would move it
// first waiting for the search to end.
class SearchBeside {
 public:
  explicit SearchBeside(TokenTable& table) : table_(table) {}
  SearchBeside(const SearchBeside&) = delete;
  SearchBeside& operator=(const SearchBeside&) = delete;
  ~SearchBeside() {
    if (search_.valid()) search_.wait();
    table_.let_move();
  }
  template <class Work>
  void start(const Work& work) {
    table_.hold_still([this] { wait(); });
    search_ = run_beside(work);
  }
  // Waits for the search started, and lets the registry move again.
  void wait() {
    table_.let_move();
    if (search_.valid()) search_.get();
  }

 private:
  TokenTable& table_;
  std::future<void> search_;
};

// Reads the table's rows and rewrites their free-text cells, a batch of
// rows at a time: the rows need not all be held in memory, and what a row
// gives its cells depends on nothing rewritten before it but the tokens
// the registry holds as the row begins.
Result<> rewrite_table(sql::Database& original, PassState& state, const store::TableInfo& t,
                       const std::vector<store::Column>& text_columns) {
  const store::Meta& meta = state.meta;
  const std::vector<TextColumn>& columns = state.cells.columns();
  std::vector<std::string> texts = columns_of(text_columns, t.name);
  if (texts.empty()) return {};
  std::vector<std::string> ids = columns_of(meta.identifiers, t.name);
  std::vector<LinkedValues> links;
  std::vector<std::string> keys;
  for (const store::Link& link : meta.links) {
    if (link.table != t.name) continue;
    auto linked = read_linked_values(original, meta, link);
    if (!linked) return fail(std::move(linked.error()));
    links.push_back(std::move(*linked));
    keys.push_back(link.key);
  }
  auto row_id = row_id_name(original, t.name);
  if (!row_id) return fail(std::move(row_id.error()));
  const size_t first_column = columns.size();
  for (const std::string& c : texts)
    state.cells.add_column({t.name, c, *row_id, holds(meta.document_columns, t.name, c)});

  std::vector<std::string> selected = ids;
  selected.insert(selected.end(), texts.begin(), texts.end());
  selected.insert(selected.end(), keys.begin(), keys.end());
  auto rows = original.prepare(
      fmt::format("SELECT {}, {} FROM {}", *row_id, text_casts(selected), table_name(t.name)));
  if (!rows) {
    return fail(std::move(rows.error())
                    .context(fmt::format("cannot read the free text of table {}", t.name)));
  }
  // Rows are read a batch at a time; their cells are searched for the batch
  // on every processor (where no model is loaded), then the tokens are
  // written one cell after another in row order, so that they are numbered
  // as one thread would number them. Three batches are under way at once:
  // one is written while the next is searched and the one after is read.
  // A search that ran before the batches ahead of it were written met an
  // older registry; the writing finds, as the row or cell begins, whether a
  // value it was searched without has a token now, and searches again.
  const size_t n_ids = ids.size(), n_texts = texts.size(), width = selected.size();
  const size_t workers = platform::worker_count_from_environment().value_or(1);
  std::array<RowBatch, 3> batches;
  // Kept from batch to batch and refilled in place on the workers: their
  // lists keep their room, so that a cell's search seldom allocates.
  struct Searched {
    std::vector<RowValues> rows;
    std::vector<CellPrep> preps;
  };
  std::array<Searched, 2> searched;
  std::vector<CellScratch> scratch(workers);
  std::vector<std::vector<KnownValue>> known(n_texts);
  if (state.worker_forms.size() < workers) state.worker_forms.resize(workers);
  auto search = [&](const RowBatch& batch, Searched& into) {
    const size_t n_rows = batch.rowids.size();
    if (into.rows.size() < n_rows) into.rows.resize(n_rows);
    if (into.preps.size() < n_rows * n_texts) into.preps.resize(n_rows * n_texts);
    constexpr size_t kRowsAPiece = 64;
    const size_t pieces = (n_rows + kRowsAPiece - 1) / kRowsAPiece;
    run_in_pieces(
        std::min(workers, std::max<size_t>(pieces, 1)), pieces, [&](size_t worker, size_t piece) {
          const size_t end = std::min(n_rows, (piece + 1) * kRowsAPiece);
          for (size_t r = piece * kRowsAPiece; r < end; ++r) {
            const std::span<const std::optional<std::string_view>> cells = batch.row(r, width);
            row_values(state, cells, n_ids, n_texts, links, into.rows[r]);
            for (size_t j = 0; j < n_texts; ++j) {
              CellPrep& prep = into.preps[r * n_texts + j];
              const std::optional<std::string_view>& text = cells[n_ids + j];
              if (!text) {
                prep.reset();
                continue;
              }
              prepare_cell(state, into.rows[r], *text, scratch[worker], prep);
              find_in_cell(state, columns[first_column + j].document, *text, prep, scratch[worker],
                           state.worker_forms[worker]);
            }
          }
        });
  };
  auto more_after = [](const RowBatch& batch) { return !batch.done && batch.fault; };
  std::future<void> reading;  // declared after the buffers, so waited for first
  auto read_beside = [&](RowBatch& into) {
    reading = run_beside([&rows, width, &into] { read_rows(*rows, width, into); });
  };
  read_rows(*rows, width, batches[0]);
  if (more_after(batches[0])) read_beside(batches[1]);
  search(batches[0], searched[0]);
  SearchBeside beside(state.registry.table());
  for (size_t k = 0;; ++k) {
    const RowBatch& batch = batches[k % 3];
    std::vector<CellPrep>& preps = searched[k % 2].preps;
    if (more_after(batch)) {
      reading.get();
      RowBatch& following = batches[(k + 1) % 3];
      if (more_after(following)) read_beside(batches[(k + 2) % 3]);
      beside.start(
          [&search, &following, &into = searched[(k + 1) % 2]] { search(following, into); });
    }
    for (size_t r = 0; r < batch.rowids.size(); ++r) {
      const std::span<const std::optional<std::string_view>> cells = batch.row(r, width);
      // Every cell's known values take their tokens as the row begins,
      // before its cells add tokens to the registry.
      // A cell searched on a worker is written as found while the values
      // it was searched without still have no token; else it is searched
      // again here, as one thread would.
      for (size_t j = 0; j < n_texts; ++j) {
        known[j].clear();
        if (!cells[n_ids + j]) continue;
        CellPrep& prep = preps[r * n_texts + j];
        if (!prep.known) return fail(Error(prep.known.error()));
        if (prep.found && still_untokened(state, prep.untokened_row)) continue;
        prep.found = false;
        with_tokens(state, *prep.known, known[j]);
      }
      for (size_t j = 0; j < n_texts; ++j) {
        const std::optional<std::string_view>& text = cells[n_ids + j];
        if (!text) continue;
        CellPrep& prep = preps[r * n_texts + j];
        Result<> rewritten;
        if (prep.found && still_untokened(state, prep.untokened_mail)) {
          rewritten = write_found_cell(state, first_column + j, batch.rowids[r], *text, prep);
        } else {
          if (prep.found) {
            known[j].assign(prep.values.begin(),
                            prep.values.begin() + static_cast<ptrdiff_t>(prep.row_known));
          }
          rewritten = rewrite_cell(state, columns[first_column + j], first_column + j,
                                   batch.rowids[r], *text, prep, known[j]);
        }
        if (!rewritten) return rewritten;
      }
    }
    if (auto queued = state.cells.write_queued(); !queued) return queued;
    beside.wait();
    if (!batch.fault) return batch.fault;
    if (batch.done) return {};
  }
}

}  // namespace

Result<TextPassResult> run_text_pass(sql::Database& original, sql::Database& working_copy,
                                     const store::Meta& meta,
                                     const std::vector<store::Column>& text_columns,
                                     TokenRegistry& registry,
                                     const std::function<void()>& tokens_complete) {
  WrittenCells cells(working_copy);
  PassState state{.meta = meta, .registry = registry, .cells = cells};
  const size_t workers = platform::worker_count_from_environment().value_or(1);
  // The e-mail index and the distinctive values read only the registry,
  // which nothing changes before the cells: they are made beside the
  // reading of the identifier rows.
  std::future<void> from_registry;
  if (!text_columns.empty()) {
    from_registry = run_beside([&] {
      state.emails.emplace(registry.table(), workers);
      find_distinctive_values(state, workers);
    });
  }
  // Without free text the lists would go unused: their queries are only
  // prepared, so that a build fails alike with and without free-text columns.
  auto cooccurring = read_cooccurrence(
      original, meta, text_columns.empty() ? nullptr : &state.cooccurrence, workers);
  if (!cooccurring) return fail(std::move(cooccurring.error()));
  if (text_columns.empty()) return TextPassResult{};
  {
    std::vector<uint32_t> listed;
    for (uint32_t id = 0; id < state.cooccurrence.size(); ++id)
      if (state.cooccurrence.listed(id)) listed.push_back(id);
    state.known_index.add_all_and_seal(
        state.scanner, listed, [&](uint32_t id) { return state.cooccurrence.value(id); }, workers);
  }

  auto model = detect::load_identifier_model();
  if (!model) return fail(std::move(model.error()));
  state.model = std::move(*model);
  from_registry.get();
  auto month_words = learn_month_words(original, meta, text_columns, state.doc_patterns);
  if (!month_words) return fail(std::move(month_words.error()));
  state.month_words = std::move(*month_words);

  for (const store::TableInfo& t : meta.tables) {
    auto done = rewrite_table(original, state, t, text_columns);
    // The cells written beside come before what failed here.
    if (!done) {
      auto written = cells.written();
      return fail(std::move(written ? done.error() : written.error()));
    }
  }
  // The known-value pass needs only the values found and the registry: what
  // the search of the cells used is freed before it, and before the vault's
  // order, made beside it once the tokens are complete, takes its room.
  const bool model_loaded = state.model.has_value();
  const auto drop_search_state = [&state] {
    state.model.reset();
    state.known_forms = {};
    std::vector<detect::KnownValueForms>().swap(state.worker_forms);
    state.cooccurrence.release();
    state.known_index = {};
    state.emails.reset();
    state.month_words.reset();
    state.distinctive.reset();
    std::vector<std::string_view>().swap(state.distinctive_tokens);
  };
  drop_search_state();
  if (tokens_complete) tokens_complete();
  auto known =
      cells.replace_known_values(KnownValueReplacer(state.found.values(registry), registry));
  if (!known) return fail(std::move(known.error()));
  state.replacements += *known;
  return TextPassResult{state.replacements, model_loaded};
}

}  // namespace kivo::pseudo
