#include "store/vault.hpp"

#include <fmt/format.h>

#include <array>
#include <initializer_list>
#include <optional>
#include <utility>

#include "base/sqlite.hpp"
#include "platform/files.hpp"

namespace kivo::store {

namespace {

// One batch; each statement after the first begins on a new line indented by
// nine spaces, as vaults have always been written.
constexpr std::string_view kCreateVault =
    "CREATE TABLE tokens (token TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
    "         CREATE TABLE colvals (col TEXT NOT NULL, value TEXT NOT NULL, token TEXT NOT NULL);\n"
    "         CREATE INDEX colvals_col ON colvals(col);";
constexpr std::string_view kInsertToken = "INSERT INTO tokens VALUES (?1, ?2)";
constexpr std::string_view kInsertColumnToken = "INSERT INTO colvals VALUES (?1, ?2, ?3)";
constexpr std::string_view kSelectColumnTokens = "SELECT col, value, token FROM colvals";
constexpr std::string_view kSelectTokens = "SELECT token, value FROM tokens";

// The vault's cells are text by construction; anything else means the file
// is not what the replica builder wrote, and is refused rather than converted.
Result<std::string> text_cell(const sql::Statement& row, int i) {
  if (row.column_type(i) != sql::Type::Text) {
    return fail(fmt::format("vault column {} holds a value that is not text", row.column_name(i)));
  }
  return row.column_text_utf8(i);
}

// Runs `select` and hands each row's N text cells to `take`.
template <size_t N, class Take>
Result<> read_rows(const std::filesystem::path& vault, std::string_view select, Take take) {
  // Read-only and without the create flag: a vault deleted after the
  // caller's existence test fails to open instead of coming back empty.
  auto db = sql::Database::open(vault, sql::kReadOnly | sql::kNoMutex);
  if (!db) return fail(db.error());
  auto rows = db->prepare(select);
  if (!rows) return fail(rows.error());
  while (true) {
    auto more = rows->step();
    if (!more) return fail(more.error());
    if (!*more) return {};
    std::array<std::string, N> cells;
    for (size_t i = 0; i < N; ++i) {
      auto cell = text_cell(*rows, static_cast<int>(i));
      if (!cell) return fail(cell.error());
      cells[i] = std::move(*cell);
    }
    take(cells);
  }
}

// Binds the texts to ?1, ?2 ... and runs the statement once.
Result<> run_insert(sql::Statement& insert, std::initializer_list<std::string_view> texts) {
  auto reset = insert.reset();
  if (!reset) return reset;
  int slot = 0;
  for (std::string_view text : texts) {
    auto bound = insert.bind_text(++slot, text);
    if (!bound) return bound;
  }
  auto done = insert.step();
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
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

// --- VaultWriter ---

// Members are destroyed in reverse order: the statements first, then the
// transaction (rolled back unless committed), then the connection.
struct VaultWriter::State {
  sql::Database db;
  std::optional<sql::Transaction> transaction;
  std::optional<sql::Statement> insert_token;
  std::optional<sql::Statement> insert_column_token;
};

VaultWriter::VaultWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
VaultWriter::VaultWriter(VaultWriter&&) noexcept = default;
VaultWriter& VaultWriter::operator=(VaultWriter&&) noexcept = default;
VaultWriter::~VaultWriter() = default;

Result<VaultWriter> VaultWriter::create(const std::filesystem::path& file) {
  if (platform::entry_exists(file)) (void)platform::remove_file(file);
  auto db = sql::Database::open(file, sql::kReadWrite | sql::kCreate | sql::kNoMutex);
  if (!db) return std::unexpected(std::move(db.error()));
  auto state = std::make_unique<State>(State{std::move(*db), {}, {}, {}});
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

Result<> VaultWriter::add_token(std::string_view token, std::string_view value) {
  return run_insert(*state_->insert_token, {token, value});
}

Result<> VaultWriter::add_column_token(const ColumnToken& row) {
  return run_insert(*state_->insert_column_token, {row.col, row.value, row.token});
}

Result<> VaultWriter::commit() {
  // A statement left mid-run would keep the commit from ending the transaction.
  (void)state_->insert_token->reset();
  (void)state_->insert_column_token->reset();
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
