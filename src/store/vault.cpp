#include "store/vault.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/ascii.hpp"
#include "base/parallel.hpp"
#include "base/sqlite.hpp"
#include "base/unicode.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "store/dataset_files.hpp"

namespace kivo::store {

namespace {

// One batch; each statement after the first begins on a new line indented by
// nine spaces, as vaults have always been written.
constexpr std::string_view kCreateVault =
    "CREATE TABLE tokens (token TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "         CREATE TABLE colvals (col TEXT NOT NULL, value TEXT NOT NULL, token TEXT NOT NULL);";
// Made once the rows are in, in the same transaction: SQLite then sorts the
// entries once and fills its pages in order, where an index kept up row by
// row puts every column but the last in key order into the middle of the
// tree, splitting pages half-empty (half the time of writing a vault). The
// schema ends the same, the index last.
constexpr std::string_view kCreateColumnIndex = "CREATE INDEX colvals_col ON colvals(col);";
// A vault is written once and then read: 16 KiB pages take a quarter of the
// page writes and B-tree pages of 4 KiB ones. Lookups by token and reads of a
// column measured the same on either size.
constexpr std::string_view kVaultPageSize = "PRAGMA page_size = 16384";
// OR FAIL: an INSERT of many rows that may abort midway must first copy every
// page it changes into a statement journal, to undo its own rows; with OR
// FAIL it keeps them, and the writer, which only ever commits when every add
// succeeded, undoes everything by rolling the transaction back.
constexpr std::string_view kInsertToken = "INSERT OR FAIL INTO tokens VALUES (?1, ?2)";
constexpr std::string_view kInsertColumnToken = "INSERT OR FAIL INTO colvals VALUES (?1, ?2, ?3)";
constexpr std::string_view kSelectColumnTokens = "SELECT col, value, token FROM colvals";
constexpr std::string_view kSelectTokens = "SELECT token, value FROM tokens";
constexpr std::string_view kSelectValues = "SELECT value FROM tokens";
// The index on col keeps a column's entries in rowid order.
constexpr std::string_view kScanColumnTokens =
    "SELECT col, value, token FROM colvals ORDER BY rowid";
constexpr std::string_view kSelectColumn =
    "SELECT value, token FROM colvals WHERE col = ?1 ORDER BY rowid";
// Each end apart: with both in one query, SQLite would read every row of the col.
constexpr std::string_view kSelectColumnRowids =
    "SELECT (SELECT min(rowid) FROM colvals WHERE col = ?1),"
    " (SELECT max(rowid) FROM colvals WHERE col = ?1)";
constexpr std::string_view kSelectColumnRange =
    "SELECT value, token FROM colvals WHERE col = ?1 AND rowid BETWEEN ?2 AND ?3 ORDER BY rowid";
constexpr std::string_view kScanRange =
    "SELECT col, value, token FROM colvals WHERE rowid BETWEEN ?1 AND ?2 ORDER BY rowid";
constexpr std::string_view kRowsInRange =
    "SELECT rowid, col, value, token FROM colvals WHERE rowid BETWEEN ?1 AND ?2 ORDER BY rowid";
constexpr std::string_view kSelectRow = "SELECT col, value, token FROM colvals WHERE rowid = ?1";
// Each end apart: with both in one query, SQLite would read every row.
constexpr std::string_view kSelectRowids =
    "SELECT (SELECT min(rowid) FROM colvals), (SELECT max(rowid) FROM colvals)";
constexpr std::string_view kMapVault = "PRAGMA mmap_size = 1073741824";
constexpr std::string_view kSelectTokenValue = "SELECT value FROM tokens WHERE token = ?1";
constexpr std::string_view kLargestTokenRowid = "SELECT max(rowid) FROM tokens";

// The vault's cells are text by construction; anything else means the file
// is not what the replica builder wrote, and is refused rather than converted.
Result<std::string> text_cell(const sql::Statement& row, int i) {
  if (row.column_type(i) != sql::Type::Text) {
    return fail(fmt::format("vault column {} holds a value that is not text", row.column_name(i)));
  }
  return row.column_text_utf8(i);
}

// The cell as text_cell() reads it, without a copy.
Result<std::string_view> text_view(const sql::Statement& row, int i) {
  if (row.column_type(i) != sql::Type::Text) {
    return fail(fmt::format("vault column {} holds a value that is not text", row.column_name(i)));
  }
  auto view = row.column_text_view(i);
  if (!view) return fail(view.error());
  if (!utf8::valid(*view)) return fail("text is not valid UTF-8");
  return *view;
}

// Appends the row's value and token (cells `first` and `first + 1`).
Result<> add_pair(const sql::Statement& row, int first, ColumnPairs& pairs) {
  auto value = text_view(row, first);
  if (!value) return fail(value.error());
  auto token = text_view(row, first + 1);
  if (!token) return fail(token.error());
  pairs.add(*value, *token);
  return {};
}

// Read-only and without the create flag: a vault deleted after the caller's
// existence test fails to open instead of coming back empty.
Result<sql::Database> open_vault(const std::filesystem::path& vault) {
  return open_dataset_database(vault);
}

// Steps a prepared statement to its end and hands each row's N text cells
// to `take`.
template <size_t N, class Take>
Result<> take_rows(sql::Statement& rows, Take take) {
  while (true) {
    auto more = rows.step();
    if (!more) return fail(more.error());
    if (!*more) return {};
    std::array<std::string, N> cells;
    for (size_t i = 0; i < N; ++i) {
      auto cell = text_cell(rows, static_cast<int>(i));
      if (!cell) return fail(cell.error());
      cells[i] = std::move(*cell);
    }
    take(cells);
  }
}

// Runs `select` and hands each row's N text cells to `take`.
template <size_t N, class Take>
Result<> read_rows(const std::filesystem::path& vault, std::string_view select, Take take) {
  auto db = open_vault(vault);
  if (!db) return fail(db.error());
  auto rows = db->prepare(select);
  if (!rows) return fail(rows.error());
  return take_rows<N>(*rows, take);
}

}  // namespace

// --- ColumnValues ---

void ColumnValues::add(std::string_view column, std::string value, std::string token) {
  auto it = index_.find(column);
  if (it == index_.end()) {
    it = index_.emplace(std::string(column), keys_.size()).first;
    keys_.emplace_back(column);
    lists_.emplace_back();
  }
  lists_[it->second].push_back({std::move(value), std::move(token)});
}

const std::vector<ValueToken>* ColumnValues::find(std::string_view column) const {
  auto it = index_.find(column);
  return it == index_.end() ? nullptr : &lists_[it->second];
}

std::vector<std::pair<std::string, std::vector<ValueToken>>> ColumnValues::release() {
  std::vector<std::pair<std::string, std::vector<ValueToken>>> out;
  out.reserve(keys_.size());
  for (size_t i = 0; i < keys_.size(); ++i)
    out.emplace_back(std::move(keys_[i]), std::move(lists_[i]));
  keys_.clear();
  lists_.clear();
  index_.clear();
  return out;
}

// --- ColumnPairs ---

ColumnPairs::ColumnPairs(std::span<const ValueToken> pairs) {
  for (const ValueToken& pair : pairs) add(pair.value, pair.token);
}

ColumnPairs::Span& ColumnPairs::next_span() {
  if (size_ % kSpansPerBlock == 0) {
    if (spare_span_blocks_ == 0) {
      const size_t blocks = span_blocks_.empty() ? 1 : kSpanBlocksAtOnce;
      memory_.push_back(platform::allocate_large(blocks * kSpansPerBlock * sizeof(Span)));
      spare_spans_ = static_cast<Span*>(memory_.back().get());
      spare_span_blocks_ = blocks;
      bytes_ += blocks * kSpansPerBlock * sizeof(Span);
    }
    span_blocks_.push_back(spare_spans_);
    spare_spans_ += kSpansPerBlock;
    --spare_span_blocks_;
  }
  return span_blocks_.back()[size_++ % kSpansPerBlock];
}

void ColumnPairs::add(std::string_view value, std::string_view token) {
  char* at = texts_.reserve(value.size() + token.size());
  if (!value.empty()) std::memcpy(at, value.data(), value.size());
  if (!token.empty()) std::memcpy(at + value.size(), token.data(), token.size());
  next_span() = {at, static_cast<uint32_t>(value.size()), static_cast<uint32_t>(token.size())};
}

void ColumnPairs::append(ColumnPairs&& other) {
  // The spans point into the texts, which move over without moving.
  texts_.absorb(std::move(other.texts_));
  for (size_t i = 0; i < other.size_; ++i) {
    next_span() = other.span_blocks_[i / kSpansPerBlock][i % kSpansPerBlock];
  }
  other = ColumnPairs();
}

// --- VaultWriter ---

// Members are destroyed in reverse order: the statements first, then the
// transaction (rolled back unless committed), then the connection.
struct VaultWriter::State {
  sql::Database db;
  std::optional<sql::Transaction> transaction;
  std::optional<sql::Statement> insert_token;
  std::optional<sql::Statement> insert_column_token;
  // The same INSERTs with kBatchRows rows each, prepared at first use.
  std::optional<sql::Statement> insert_tokens;
  std::optional<sql::Statement> insert_column_tokens;
  // The first failed add: a failed statement may have kept some of its rows,
  // so nothing is committed after it.
  std::optional<Error> failed;
};

namespace {

// Rows per multi-row INSERT: each statement run costs a reset and a step
// besides its rows, which dominate when rows are small.
constexpr size_t kBatchRows = 64;

// The INSERT `one` with kBatchRows row tuples of `columns` parameters each.
std::string batch_insert(std::string_view one, size_t columns) {
  std::string tuple = "(?";
  for (size_t i = 1; i < columns; ++i) tuple += ", ?";
  tuple += ")";
  std::string sql(one.substr(0, one.find('(')));
  for (size_t row = 0; row < kBatchRows; ++row) sql += (row == 0 ? "" : ", ") + tuple;
  return sql;
}

// Binds the rows' texts in order, without copies, and runs the statement.
template <size_t N>
Result<> run_rows(sql::Statement& insert, std::span<const std::array<std::string_view, N>> rows) {
  auto reset = insert.reset();
  if (!reset) return reset;
  int slot = 0;
  for (const auto& row : rows) {
    for (std::string_view text : row) {
      auto bound = insert.bind_text_static(++slot, text);
      if (!bound) return bound;
    }
  }
  auto done = insert.step();
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Whole batches through `batch` (prepared from `one` when first needed), the
// rest one row at a time through `single`.
template <size_t N>
Result<> insert_rows(sql::Database& db, std::string_view one, sql::Statement& single,
                     std::optional<sql::Statement>& batch,
                     std::span<const std::array<std::string_view, N>> rows) {
  while (rows.size() >= kBatchRows) {
    if (!batch) {
      auto prepared = db.prepare(batch_insert(one, N));
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      batch.emplace(std::move(*prepared));
    }
    auto done = run_rows<N>(*batch, rows.first(kBatchRows));
    if (!done) return done;
    rows = rows.subspan(kBatchRows);
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    auto done = run_rows<N>(single, rows.subspan(i, 1));
    if (!done) return done;
  }
  return {};
}

}  // namespace

VaultWriter::VaultWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
VaultWriter::VaultWriter(VaultWriter&&) noexcept = default;
VaultWriter& VaultWriter::operator=(VaultWriter&&) noexcept = default;
VaultWriter::~VaultWriter() = default;

Result<VaultWriter> VaultWriter::create(const std::filesystem::path& file) {
  if (platform::entry_exists(file)) (void)platform::remove_file(file);
  auto db = sql::Database::open(file, sql::kReadWrite | sql::kCreate | sql::kNoMutex);
  if (!db) return std::unexpected(std::move(db.error()));
  auto state = std::make_unique<State>(State{std::move(*db), {}, {}, {}, {}, {}, {}});
  // Before the first table: a database's page size is set while it is empty.
  auto sized = state->db.exec(kVaultPageSize);
  if (!sized) return std::unexpected(std::move(sized.error()));
  auto transaction = sql::Transaction::begin(state->db, "DEFERRED");
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  state->transaction.emplace(std::move(*transaction));
  auto created = state->db.exec(kCreateVault);
  if (!created) return std::unexpected(std::move(created.error()));
  auto insert_token = state->db.prepare(kInsertToken);
  if (!insert_token) return std::unexpected(std::move(insert_token.error()));
  state->insert_token.emplace(std::move(*insert_token));
  auto insert_column_token = state->db.prepare(kInsertColumnToken);
  if (!insert_column_token) return std::unexpected(std::move(insert_column_token.error()));
  state->insert_column_token.emplace(std::move(*insert_column_token));
  return VaultWriter(std::move(state));
}

Result<> VaultWriter::add_tokens(std::span<const TokenRow> rows) {
  if (state_->failed) return std::unexpected(*state_->failed);
  return noted(
      insert_rows<2>(state_->db, kInsertToken, *state_->insert_token, state_->insert_tokens, rows));
}

Result<> VaultWriter::add_column_tokens(std::span<const ColumnTokenRow> rows) {
  if (state_->failed) return std::unexpected(*state_->failed);
  return noted(insert_rows<3>(state_->db, kInsertColumnToken, *state_->insert_column_token,
                              state_->insert_column_tokens, rows));
}

Result<> VaultWriter::noted(Result<> added) {
  if (!added) state_->failed = added.error();
  return added;
}

Result<> VaultWriter::commit() {
  if (state_->failed) return std::unexpected(*state_->failed);
  // A statement left mid-run would keep the commit from ending the transaction.
  (void)state_->insert_token->reset();
  (void)state_->insert_column_token->reset();
  if (state_->insert_tokens) (void)state_->insert_tokens->reset();
  if (state_->insert_column_tokens) (void)state_->insert_column_tokens->reset();
  auto indexed = state_->db.exec(kCreateColumnIndex);
  if (!indexed) return noted(std::move(indexed));
  return state_->transaction->commit();
}

// --- Readers ---

Result<ColumnValues> read_column_values(const std::filesystem::path& vault) {
  ColumnValues columns;
  auto read = read_rows<3>(vault, kSelectColumnTokens, [&](auto& cells) {
    columns.add(cells[0], std::move(cells[1]), std::move(cells[2]));
  });
  if (!read) return fail(read.error());
  return columns;
}

Result<TokenValues> read_token_values(const std::filesystem::path& vault) {
  TokenValues tokens;
  auto read = read_rows<2>(vault, kSelectTokens, [&](auto& cells) {
    tokens.insert_or_assign(std::move(cells[0]), std::move(cells[1]));
  });
  if (!read) return fail(read.error());
  return tokens;
}

Result<std::vector<std::string>> read_token_value_texts(const std::filesystem::path& vault) {
  auto db = open_vault(vault);
  if (!db) return fail(db.error());
  auto rows = db->prepare(kSelectValues);
  if (!rows) return fail(rows.error());
  std::vector<std::string> values;
  while (true) {
    auto more = rows->step();
    if (!more || !*more) return values;
    auto value = rows->column_text_utf8_view(0);
    if (value) values.emplace_back(*value);
  }
}

// --- VaultReader ---

// Members are destroyed in reverse order: statements, the read transaction,
// then the connection.
struct VaultReader::State {
  sql::Database db;
  std::optional<sql::Transaction> snapshot;
  std::optional<sql::Statement> column;
  std::optional<sql::Statement> token_value;
};

VaultReader::VaultReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
VaultReader::VaultReader(VaultReader&&) noexcept = default;
VaultReader& VaultReader::operator=(VaultReader&&) noexcept = default;
VaultReader::~VaultReader() = default;

Result<VaultReader> VaultReader::open(const std::filesystem::path& vault, Pages pages) {
  auto db = open_vault(vault);
  if (!db) return fail(db.error());
  auto state = std::make_unique<State>(State{std::move(*db), {}, {}, {}});
  if (pages == Pages::Mapped) {
    if (auto mapped = state->db.exec(kMapVault); !mapped) return fail(mapped.error());
  }
  // One read transaction: every later statement reads the same version.
  auto snapshot = sql::Transaction::begin(state->db, "DEFERRED");
  if (!snapshot) return fail(snapshot.error());
  state->snapshot.emplace(std::move(*snapshot));
  return VaultReader(std::move(state));
}

Result<std::vector<std::string>> VaultReader::column_keys() {
  auto read = scan([](std::string_view) { return false; });
  if (!read) return fail(read.error());
  return std::move(read->keys);
}

Result<ColumnPairs> VaultReader::column(std::string_view key) {
  if (!state_->column) {
    auto prepared = state_->db.prepare(kSelectColumn);
    if (!prepared) return fail(prepared.error());
    state_->column.emplace(std::move(*prepared));
  }
  sql::Statement& rows = *state_->column;
  if (auto reset = rows.reset(); !reset) return fail(reset.error());
  if (auto bound = rows.bind_text(1, key); !bound) return fail(bound.error());
  ColumnPairs pairs;
  while (true) {
    auto more = rows.step();
    if (!more) return fail(more.error());
    if (!*more) break;
    if (auto added = add_pair(rows, 0, pairs); !added) return fail(added.error());
  }
  return pairs;
}

Result<std::optional<sql::RowidRange>> VaultReader::column_rowids(std::string_view key) {
  auto ends = state_->db.prepare(kSelectColumnRowids);
  if (!ends) return fail(ends.error());
  if (auto bound = ends->bind_text(1, key); !bound) return fail(bound.error());
  return sql::read_rowid_range(*ends);
}

Result<ColumnPairs> VaultReader::column(std::string_view key, sql::RowidRange range) {
  auto rows = state_->db.prepare(kSelectColumnRange);
  if (!rows) return fail(rows.error());
  if (auto bound = rows->bind_text(1, key); !bound) return fail(bound.error());
  if (auto bound = rows->bind_int(2, range.first); !bound) return fail(bound.error());
  if (auto bound = rows->bind_int(3, range.last); !bound) return fail(bound.error());
  ColumnPairs pairs;
  while (true) {
    auto more = rows->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    if (auto added = add_pair(*rows, 0, pairs); !added) return fail(added.error());
  }
  return pairs;
}

static Result<VaultReader::Scan> scan_rows(sql::Statement& rows,
                                           const std::function<bool(std::string_view key)>& wanted);

Result<VaultReader::Scan> VaultReader::scan(
    const std::function<bool(std::string_view key)>& wanted) {
  auto rows = state_->db.prepare(kScanColumnTokens);
  if (!rows) return fail(rows.error());
  return scan_rows(*rows, wanted);
}

Result<VaultReader::Scan> VaultReader::scan(const std::function<bool(std::string_view key)>& wanted,
                                            sql::RowidRange range) {
  auto rows = state_->db.prepare(kScanRange);
  if (!rows) return fail(rows.error());
  if (auto bound = rows->bind_int(1, range.first); !bound) return fail(bound.error());
  if (auto bound = rows->bind_int(2, range.last); !bound) return fail(bound.error());
  return scan_rows(*rows, wanted);
}

Result<std::optional<sql::RowidRange>> VaultReader::rowids() {
  auto ends = state_->db.prepare(kSelectRowids);
  if (!ends) return fail(ends.error());
  return sql::read_rowid_range(*ends);
}

Result<> VaultReader::each_row(sql::RowidRange range, const EachRow& each) {
  auto rows = state_->db.prepare(kRowsInRange);
  if (!rows) return fail(rows.error());
  if (auto bound = rows->bind_int(1, range.first); !bound) return fail(bound.error());
  if (auto bound = rows->bind_int(2, range.last); !bound) return fail(bound.error());
  while (true) {
    auto more = rows->step();
    if (!more) return fail(more.error());
    if (!*more) return {};
    std::array<std::string_view, 3> cells;
    for (int i = 0; i < 3; ++i) {
      auto cell = text_view(*rows, i + 1);
      if (!cell) return fail(cell.error());
      cells[static_cast<size_t>(i)] = *cell;
    }
    each(rows->column_int(0), cells[0], cells[1], cells[2]);
  }
}

Result<std::optional<ColumnToken>> VaultReader::row(int64_t rowid) {
  auto row = state_->db.prepare(kSelectRow);
  if (!row) return fail(row.error());
  if (auto bound = row->bind_int(1, rowid); !bound) return fail(bound.error());
  auto found = row->step();
  if (!found) return fail(found.error());
  if (!*found) return std::optional<ColumnToken>();
  std::array<std::string, 3> cells;
  for (int i = 0; i < 3; ++i) {
    auto cell = text_cell(*row, i);
    if (!cell) return fail(cell.error());
    cells[static_cast<size_t>(i)] = std::move(*cell);
  }
  return std::optional<ColumnToken>(
      ColumnToken{std::move(cells[0]), std::move(cells[1]), std::move(cells[2])});
}

// The keys and wanted columns of the rows `rows_` gives (col, value, token).
static Result<VaultReader::Scan> scan_rows(
    sql::Statement& rows, const std::function<bool(std::string_view key)>& wanted) {
  struct Key {
    size_t column;  // in `columns`, or npos when not wanted
  };
  constexpr size_t npos = static_cast<size_t>(-1);
  VaultReader::Scan out;
  std::vector<std::optional<Error>> column_errors;  // parallel to out.columns
  std::unordered_map<std::string, Key> seen;
  std::optional<Error> key_error;  // of the first key that is not UTF-8
  std::string last_key;
  Key* last = nullptr;
  while (true) {
    auto more = rows.step();
    if (!more) return fail(more.error());
    if (!*more) break;
    // A cell that is not text fails the read wherever it lies, before any
    // other fault: a call that reads no column still learns that the vault
    // is damaged. The row's cells are read in order, as a read of the whole
    // table meets them.
    if (rows.column_type(0) != sql::Type::Text || rows.column_type(1) != sql::Type::Text ||
        rows.column_type(2) != sql::Type::Text) {
      for (int i = 0; i < 3; ++i) {
        if (auto cell = text_view(rows, i); !cell) return fail(cell.error());
      }
    }
    auto col = rows.column_text_view(0);
    if (!col) return fail(col.error());
    if (!last || *col != last_key) {
      last_key.assign(*col);
      auto [at, added] = seen.try_emplace(last_key, Key{npos});
      last = &at->second;
      if (added) {
        if (!utf8::valid(*col)) {
          if (!key_error) key_error = Error("text is not valid UTF-8");
        } else {
          out.keys.push_back(last_key);
          if (wanted(last_key)) {
            last->column = out.columns.size();
            out.columns.emplace_back(last_key, ColumnPairs());
            column_errors.emplace_back();
          }
        }
      }
    }
    if (last->column == npos) continue;
    std::optional<Error>& error = column_errors[last->column];
    if (error) continue;
    if (auto added = add_pair(rows, 1, out.columns[last->column].second); !added) {
      error = added.error();
    }
  }
  if (key_error) return fail(*key_error);
  for (auto& error : column_errors) {
    if (error) return fail(*error);
  }
  return out;
}

Result<std::optional<std::string>> VaultReader::token_value(std::string_view token) {
  auto value = token_value_view(token);
  if (!value) return fail(value.error());
  if (!*value) return std::optional<std::string>();
  return std::optional<std::string>(**value);
}

Result<std::optional<std::string_view>> VaultReader::token_value_view(std::string_view token) {
  if (!state_->token_value) {
    auto prepared = state_->db.prepare(kSelectTokenValue);
    if (!prepared) return fail(prepared.error());
    state_->token_value.emplace(std::move(*prepared));
  }
  sql::Statement& row = *state_->token_value;
  if (auto reset = row.reset(); !reset) return fail(reset.error());
  // Not copied: the statement reads the text only in the step below, and is
  // bound anew before every other step.
  if (auto bound = row.bind_text_static(1, token); !bound) return fail(bound.error());
  auto found = row.step();
  if (!found) return fail(found.error());
  if (!*found) return std::optional<std::string_view>();
  auto value = text_view(row, 0);
  if (!value) return fail(value.error());
  return std::optional<std::string_view>(*value);
}

Result<int64_t> VaultReader::token_rows_bound() {
  auto row = state_->db.prepare(kLargestTokenRowid);
  if (!row) return fail(row.error());
  auto found = row->step();
  if (!found) return fail(found.error());
  return *found ? row->column_int(0) : 0;
}

namespace {

// Reads one text cell of each row of `select` (none, or several).
Result<std::vector<std::string>> text_rows(sql::Database& db, std::string_view select,
                                           std::string_view bound = {}) {
  auto rows = db.prepare(select);
  if (!rows) return fail(rows.error());
  if (!bound.empty()) {
    if (auto bound_text = rows->bind_text(1, bound); !bound_text) return fail(bound_text.error());
  }
  std::vector<std::string> out;
  while (true) {
    auto more = rows->step();
    if (!more) return fail(more.error());
    if (!*more) return out;
    out.push_back(rows->column_text(0));
  }
}

// The name of the index a search by token goes through, when tokens is laid
// out as the writer lays it out, so that a text names at most one row, and
// names it exactly when the row's key is text of the same bytes: a UTF-8
// file (a bound text is compared as it is, never converted); `token`
// declared TEXT (its keys are text, blobs or NULLs, never numbers a text
// could turn into) with BINARY collation; and the table's one index is its
// primary key on `token` alone. Nothing for any other layout.
Result<std::optional<std::string>> writer_token_index(sql::Database& db) {
  auto utf8 = db.text_is_utf8();
  if (!utf8) return fail(utf8.error());
  if (!*utf8) return std::nullopt;
  auto token = db.column_metadata("tokens", "token");
  if (!token) return fail(token.error());
  if (!equal_ignoring_ascii_case(token->declared_type, "TEXT") ||
      !equal_ignoring_ascii_case(token->collation, "BINARY") || !token->primary_key) {
    return std::nullopt;
  }
  auto indexes = text_rows(db,
                           "SELECT name FROM pragma_index_list('tokens') WHERE origin = 'pk' AND "
                           "\"unique\" AND (SELECT count(*) FROM pragma_index_list('tokens')) = 1");
  if (!indexes) return fail(indexes.error());
  if (indexes->size() != 1) return std::nullopt;
  auto keys = text_rows(db,
                        "SELECT name || ' ' || upper(coll) FROM pragma_index_xinfo(?1) "
                        "WHERE key",
                        indexes->front());
  if (!keys) return fail(keys.error());
  if (*keys != std::vector<std::string>{"token BINARY"}) return std::nullopt;
  return indexes->front();
}

// Rank of a key's storage class in an index's order: NULL, numbers, text,
// blob.
int class_rank(sql::Type type) {
  switch (type) {
    case sql::Type::Null:
      return 0;
    case sql::Type::Integer:
    case sql::Type::Float:
      return 1;
    case sql::Type::Text:
      return 2;
    case sql::Type::Blob:
      return 3;
  }
  return 3;
}

}  // namespace

namespace {

using KeyRow = std::pair<int64_t, uint32_t>;  // a rowid, the place of its text in the asked

// The rows of tokens[first, last) as the key's index names them, appended to
// `rows_of`, from `keys` (token and rowid in key order, from the first key
// the part may hold). False where the pass cannot vouch for them: keys out
// of order (a search would descend elsewhere) or any error. The first of
// equal keys is the one a search finds.
bool read_key_rows(sql::Statement& keys, std::span<const VaultReader::Numbered> tokens,
                   size_t first, size_t last, std::vector<KeyRow>& rows_of) {
  std::string last_key;
  int last_rank = 0;
  for (size_t next = first; next < last;) {
    auto more = keys.step();
    if (!more) return false;
    if (!*more) break;
    const int rank = class_rank(keys.column_type(0));
    if (rank < last_rank) return false;
    if (rank != 2) {
      last_rank = rank;
      continue;
    }
    auto key = keys.column_text_view(0);
    if (!key) return false;
    if (last_rank == 2 && *key < last_key) return false;
    last_rank = rank;
    last_key.assign(*key);
    while (next < last && tokens[next].first < *key) ++next;
    if (next < last && tokens[next].first == *key) {
      rows_of.emplace_back(keys.column_int(1), static_cast<uint32_t>(next));
      ++next;
    }
  }
  return true;
}

// The first damaged value met: the place of its text in the asked, its error.
using Damaged = std::optional<std::pair<size_t, Error>>;

// The values of `rows_of` (sorted by rowid), handed to `found`, from `rows`
// (rowid and value in rowid order, from at or before the first of them);
// nothing where the pass cannot vouch for them: rowids out of order, a
// rowid the table lacks, any error.
std::optional<Damaged> read_value_rows(
    sql::Statement& rows, std::span<const KeyRow> rows_of,
    std::span<const VaultReader::Numbered> tokens,
    const std::function<void(uint32_t, std::string_view)>& found) {
  Damaged damaged;  // the first in byte order
  int64_t last_rowid = 0;
  bool first_row = true;
  for (size_t next = 0; next < rows_of.size();) {
    auto more = rows.step();
    if (!more || !*more) return std::nullopt;  // an error, or a rowid the table lacks
    const int64_t rowid = rows.column_int(0);
    if (!first_row && rowid <= last_rowid) return std::nullopt;
    first_row = false;
    last_rowid = rowid;
    if (rows_of[next].first < rowid) return std::nullopt;
    if (rows_of[next].first > rowid) continue;
    auto value = text_view(rows, 1);
    for (; next < rows_of.size() && rows_of[next].first == rowid; ++next) {
      const uint32_t place = rows_of[next].second;
      if (value) {
        found(tokens[place].second, *value);
      } else if (!damaged || place < damaged->first) {
        damaged.emplace(place, value.error());
      }
    }
  }
  return damaged;
}

// The pass's pieces per part (see token_values).
constexpr size_t kPiecesPerPart = 4;

// From this many rows, the pass's rows are sorted by rowid in parts at once.
constexpr size_t kSortInParts = size_t{1} << 16;

// Where `size` items split into `parts` slices of about equal length.
std::vector<size_t> slice_bounds(size_t size, size_t parts) {
  std::vector<size_t> bounds(parts + 1);
  for (size_t part = 0; part <= parts; ++part) bounds[part] = size * part / parts;
  return bounds;
}

}  // namespace

std::optional<Result<>> VaultReader::token_values(std::span<const Numbered> tokens,
                                                  const Found& found) {
  VaultReader* self = this;
  return token_values(
      std::span<VaultReader* const>(&self, 1), tokens,
      [&](size_t, uint32_t number, std::string_view value) { found(number, value); });
}

// The pass reads what the searches read: the key's index (a search's token
// is the index's, its rowid the index's) and the table's rows (the value of
// that rowid), so a file whose index and table disagree answers alike. It
// gives up, for the searches to answer, wherever it cannot vouch for that:
// keys out of order, a rowid the table lacks, any error of SQLite's,
// including on pages no search would read. A part after the first starts
// where a search for its first text (or rowid) lands: the same descent.
std::optional<Result<>> VaultReader::token_values(std::span<VaultReader* const> readers,
                                                  std::span<const Numbered> tokens,
                                                  const FoundInPart& found) {
  const size_t parts = std::clamp<size_t>(tokens.size(), 1, readers.size());
  auto index = writer_token_index(readers[0]->state_->db);
  if (!index || !*index) return std::nullopt;
  // The work comes in pieces, several per part, each taken by the next
  // reader that is free (a part whose processor is busy with other work
  // takes fewer). Each piece reads the keys of its slice of the texts, from
  // its first text (the first piece from the index's start) to the next
  // slice's first.
  const size_t pieces = std::min(tokens.size(), parts == 1 ? 1 : parts * kPiecesPerPart);
  const std::vector<size_t> slices = slice_bounds(tokens.size(), pieces);
  std::vector<std::vector<KeyRow>> rows_in(pieces);  // rowid, place in tokens
  std::vector<char> read(pieces, 0);
  run_in_pieces(parts, pieces, [&](size_t part, size_t piece) {
    const bool low = piece > 0, high = piece + 1 < pieces;
    std::string where = low && high ? " WHERE token >= ?1 AND token < ?2"
                        : low       ? " WHERE token >= ?1"
                        : high      ? " WHERE token < ?2"
                                    : "";
    auto keys = readers[part]->state_->db.prepare(
        fmt::format("SELECT token, rowid FROM tokens INDEXED BY {}{} ORDER BY token",
                    sql::quote_identifier(**index), where));
    if (!keys) return;
    if (low && !keys->bind_text(1, tokens[slices[piece]].first)) return;
    if (high && !keys->bind_text(2, tokens[slices[piece + 1]].first)) return;
    // At most one row per text: room at once (fresh memory is costly, and
    // growth would take it twice).
    rows_in[piece].reserve(slices[piece + 1] - slices[piece]);
    read[piece] = read_key_rows(*keys, tokens, slices[piece], slices[piece + 1], rows_in[piece]);
  });
  if (std::find(read.begin(), read.end(), 0) != read.end()) return std::nullopt;
  std::vector<KeyRow> rows_of = join_parts(std::move(rows_in));
  if (rows_of.empty()) return Result<>();
  // The values, in the table's rowid order: each piece the rows from its
  // first wanted rowid to its last (the one piece, the whole table); rows
  // of one rowid stay in one piece.
  sort_in_parts(rows_of, kSortInParts);
  std::vector<size_t> ranges = slice_bounds(rows_of.size(), std::min(pieces, rows_of.size()));
  for (size_t i = 1; i + 1 < ranges.size(); ++i) {
    size_t& bound = ranges[i];
    bound = std::max(bound, ranges[i - 1]);
    while (bound < rows_of.size() && rows_of[bound - 1].first == rows_of[bound].first) ++bound;
  }
  const size_t value_pieces = ranges.size() - 1;
  std::vector<std::optional<Damaged>> damaged_in(value_pieces);
  run_in_pieces(parts, value_pieces, [&](size_t part, size_t piece) {
    const std::span<const KeyRow> wanted =
        std::span<const KeyRow>(rows_of).subspan(ranges[piece], ranges[piece + 1] - ranges[piece]);
    if (wanted.empty()) {
      damaged_in[piece].emplace();
      return;
    }
    const bool whole = value_pieces == 1;
    auto rows = readers[part]->state_->db.prepare(
        whole ? "SELECT rowid, value FROM tokens NOT INDEXED ORDER BY rowid"
              : "SELECT rowid, value FROM tokens NOT INDEXED WHERE rowid BETWEEN ?1 AND ?2 "
                "ORDER BY rowid");
    if (!rows) return;
    if (!whole &&
        (!rows->bind_int(1, wanted.front().first) || !rows->bind_int(2, wanted.back().first))) {
      return;
    }
    damaged_in[piece] = read_value_rows(
        *rows, wanted, tokens,
        [&](uint32_t number, std::string_view value) { found(part, number, value); });
  });
  Damaged damaged;
  for (std::optional<Damaged>& piece : damaged_in) {
    if (!piece) return std::nullopt;
    if (*piece && (!damaged || (*piece)->first < damaged->first)) damaged = std::move(*piece);
  }
  if (damaged) return fail(damaged->second);
  return Result<>();
}

Result<ColumnValues> dataset_column_values(const std::filesystem::path& dataset_folder) {
  std::filesystem::path vault = vault_path(dataset_folder);
  if (!platform::entry_exists(vault)) return ColumnValues{};
  return read_column_values(vault);
}

Result<TokenValues> dataset_token_values(const std::filesystem::path& dataset_folder) {
  std::filesystem::path vault = vault_path(dataset_folder);
  if (!platform::entry_exists(vault)) return TokenValues{};
  return read_token_values(vault);
}

}  // namespace kivo::store
