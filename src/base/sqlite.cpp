#include "base/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <utility>

#include "base/ascii.hpp"
#include "base/unicode.hpp"

namespace kivo::sql {

static_assert(kReadOnly == SQLITE_OPEN_READONLY && kReadWrite == SQLITE_OPEN_READWRITE &&
              kCreate == SQLITE_OPEN_CREATE && kUri == SQLITE_OPEN_URI &&
              kNoMutex == SQLITE_OPEN_NOMUTEX);
static_assert(kLimitAttached == SQLITE_LIMIT_ATTACHED);
static_assert(static_cast<int>(Type::Integer) == SQLITE_INTEGER &&
              static_cast<int>(Type::Float) == SQLITE_FLOAT &&
              static_cast<int>(Type::Text) == SQLITE_TEXT &&
              static_cast<int>(Type::Blob) == SQLITE_BLOB &&
              static_cast<int>(Type::Null) == SQLITE_NULL);

namespace {

// SQLite takes lengths as int; a longer text would be read as "up to the
// first NUL", so it is refused with SQLite's own message for the case.
bool too_long(std::string_view text) {
  return text.size() > static_cast<size_t>(INT_MAX);
}

std::unexpected<Error> too_big() {
  return fail(sqlite3_errstr(SQLITE_TOOBIG));
}

std::unexpected<Error> connection_error(sqlite3* db) {
  return fail(sqlite3_errmsg(db));
}

int call_progress(void* handler) noexcept {
  return (*static_cast<std::function<bool()>*>(handler))() ? 1 : 0;
}

void call_text_function(sqlite3_context* context, int, sqlite3_value** args) noexcept {
  if (sqlite3_value_type(args[0]) == SQLITE_NULL) return sqlite3_result_null(context);
  const unsigned char* text = sqlite3_value_text(args[0]);
  if (text == nullptr) return sqlite3_result_error_nomem(context);
  std::string_view argument(reinterpret_cast<const char*>(text),
                            static_cast<size_t>(sqlite3_value_bytes(args[0])));
  auto& function = *static_cast<TextFunction*>(sqlite3_user_data(context));
  std::optional<std::string_view> answer = function(argument);
  if (!answer) return sqlite3_result_null(context);
  sqlite3_result_text64(context, answer->data(), answer->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void delete_text_function(void* function) noexcept {
  delete static_cast<TextFunction*>(function);
}

// These pragmas set globals of the SQLite library when given a value, and do
// so while the statement is prepared, before any read-only test can run.
int deny_process_pragmas(void*, int action, const char* name, const char* value, const char*,
                         const char*) noexcept {
  if (action != SQLITE_PRAGMA || value == nullptr || name == nullptr) return SQLITE_OK;
  for (const char* global :
       {"hard_heap_limit", "soft_heap_limit", "temp_store_directory", "data_store_directory"})
    if (sqlite3_stricmp(name, global) == 0) return SQLITE_DENY;
  return SQLITE_OK;
}

std::string quote_with(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  for (char c : text) {
    if (c == quote) out.push_back(quote);
    out.push_back(c);
  }
  out.push_back(quote);
  return out;
}

// SQLite's own tables. "_" is a LIKE wildcard, so it is escaped: a user table
// such as "SQLiteExport" must not be taken for a reserved one.
// {} is the quoted schema name.
constexpr std::string_view kListUserTables =
    "SELECT name, sql FROM {}.sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite\\_%' "
    "ESCAPE '\\'";

Result<std::string> listed_text(const Statement& row, int i) {
  if (row.column_type(i) != Type::Text) {
    return fail(fmt::format("sqlite_master.{} holds a value that is not text", row.column_name(i)));
  }
  return row.column_text_utf8(i);
}

}  // namespace

std::string quote_identifier(std::string_view name) {
  return quote_with(name, '"');
}

std::string quote_literal(std::string_view text) {
  return quote_with(text, '\'');
}

Result<std::vector<TableEntry>> list_user_tables(Database& db, std::string_view schema) {
  auto rows = db.prepare(fmt::format(kListUserTables, quote_identifier(schema)));
  if (!rows) return fail(std::move(rows.error()));
  std::vector<TableEntry> tables;
  while (true) {
    auto more = rows->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return tables;
    auto name = listed_text(*rows, 0);
    if (!name) return fail(std::move(name.error()));
    auto create = listed_text(*rows, 1);
    if (!create) return fail(std::move(create.error()));
    tables.push_back({std::move(*name), std::move(*create)});
  }
}

namespace {

// SQLite enforces a hard heap limit only while it counts its memory.
std::atomic<bool> memory_counted{true};

}  // namespace

void configure_process(HeapCap cap) {
  static std::once_flag once;
  std::call_once(once, [cap] {
    if (sqlite3_config(SQLITE_CONFIG_URI, 0) != SQLITE_OK)
      throw InternalFailure("SQLite was configured after its first use");
    if (cap == HeapCap::kNone) {
      if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK)
        throw InternalFailure("SQLite was configured after its first use");
      memory_counted = false;
    }
  });
}

void limit_process_heap(int64_t bytes) {
  if (!memory_counted) throw InternalFailure("SQLite's heap cannot be capped in this process");
  sqlite3_hard_heap_limit64(bytes);
}

// --- Database ---

Database::Database(sqlite3* db) : db_(db) {}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), progress_(std::move(other.progress_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    progress_ = std::move(other.progress_);
  }
  return *this;
}

// close_v2: statements still open keep the connection alive until they are
// finalised, so destruction order between owners cannot leave a dangling handle.
Database::~Database() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<Database> Database::open(const std::filesystem::path& path, int flags) {
  // SQLite takes file names as UTF-8 on every platform.
  const std::u8string name = path.u8string();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle that holds the reason even on failure.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(std::move(message));
  }
  return Database(db);
}

Result<> Database::exec(std::string_view sql) {
  while (!sql.empty()) {
    size_t tail = 0;
    auto statement = prepare(sql, &tail);
    if (!statement) return std::unexpected(std::move(statement.error()));
    if (!statement->empty()) {
      for (;;) {
        auto row = statement->step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
      }
    }
    // SQLite stops at a NUL byte without moving on; nothing after it is SQL.
    if (tail == 0) break;
    sql.remove_prefix(tail);
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql, size_t* tail) {
  if (too_long(sql)) return too_big();
  sqlite3_stmt* stmt = nullptr;
  const char* rest = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &rest);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return connection_error(db_);
  }
  if (tail != nullptr)
    *tail = rest != nullptr ? static_cast<size_t>(rest - sql.data()) : sql.size();
  return Statement(db_, stmt);
}

std::string Database::message() const {
  return sqlite3_errmsg(db_);
}

int Database::error_offset() const {
  return sqlite3_error_offset(db_);
}

int Database::set_limit(int limit_id, int value) {
  return sqlite3_limit(db_, limit_id, value);
}

void Database::set_progress_handler(int instructions, std::function<bool()> handler) {
  // The new handler is installed before the old one is freed, so SQLite never
  // holds a pointer to a destroyed function.
  auto owned = std::make_unique<std::function<bool()>>(std::move(handler));
  sqlite3_progress_handler(db_, instructions, call_progress, owned.get());
  progress_ = std::move(owned);
}

void Database::deny_process_settings() {
  sqlite3_set_authorizer(db_, deny_process_pragmas, nullptr);
}

void Database::deny_quoted_strings() {
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
}

Result<> Database::define_text_function(std::string_view name, TextFunction function) {
  // SQLite owns the copy from here on and deletes it, also when defining fails.
  auto* owned = new TextFunction(std::move(function));
  int rc = sqlite3_create_function_v2(db_, std::string(name).c_str(), 1,
                                      SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, owned,
                                      call_text_function, nullptr, nullptr, delete_text_function);
  if (rc != SQLITE_OK) return connection_error(db_);
  return {};
}

Result<bool> Database::text_is_utf8() {
  auto encoding = prepare("PRAGMA encoding");
  if (!encoding) return fail(std::move(encoding.error()));
  auto row = encoding->step();
  if (!row) return fail(std::move(row.error()));
  return *row && encoding->column_text(0) == "UTF-8";
}

Result<bool> Database::compares_texts_as_bytes(std::string_view table, std::string_view column) {
  auto declared = column_metadata(table, column);
  if (!declared || !equal_ignoring_ascii_case(declared->collation, "BINARY")) return false;
  // In UTF-16 the texts are compared as UTF-16, after a conversion that
  // their bytes read back as UTF-8 need not show.
  return text_is_utf8();
}

Result<ColumnMetadata> Database::column_metadata(std::string_view table, std::string_view column,
                                                 std::string_view schema) {
  // SQLite reads the names up to a NUL: a name holding one would name another table.
  for (std::string_view name : {table, column, schema}) {
    if (name.find('\0') != std::string_view::npos) return fail("no such table column");
  }
  const char* type = nullptr;
  const char* collation = nullptr;
  int not_null = 0;
  int primary_key = 0;
  int autoincrement = 0;
  int rc = sqlite3_table_column_metadata(
      db_, std::string(schema).c_str(), std::string(table).c_str(), std::string(column).c_str(),
      &type, &collation, &not_null, &primary_key, &autoincrement);
  if (rc != SQLITE_OK) return connection_error(db_);
  return ColumnMetadata{type ? type : "", collation ? collation : "BINARY", not_null != 0,
                        primary_key != 0, autoincrement != 0};
}

int64_t Database::changes() const {
  return sqlite3_changes64(db_);
}

int64_t Database::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

// --- Statement ---

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

Result<bool> Statement::step() {
  // A text without a statement cannot be stepped; SQLite's answer is a misuse
  // that leaves the connection's message as it was.
  if (stmt_ == nullptr) return connection_error(db_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return connection_error(db_);
}

Result<> Statement::reset() {
  if (sqlite3_reset(stmt_) != SQLITE_OK) return connection_error(db_);
  return {};
}

Result<> Statement::bind_text(int index, std::string_view value) {
  int rc =
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return connection_error(db_);
  return {};
}

Result<> Statement::bind_text_static(int index, std::string_view value) {
  int rc =
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return connection_error(db_);
  return {};
}

Result<> Statement::bind_int(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return connection_error(db_);
  return {};
}

Result<> Statement::bind_double(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) return connection_error(db_);
  return {};
}

Result<> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return connection_error(db_);
  return {};
}

Result<> Statement::bind_blob(int index, std::string_view bytes) {
  // A null pointer would bind NULL: an empty blob needs a pointer of its own.
  static const char kEmpty = 0;
  const char* data = bytes.data() != nullptr ? bytes.data() : &kEmpty;
  if (sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK)
    return connection_error(db_);
  return {};
}

Result<> Statement::bind(int index, const SqlValue& value) {
  struct Visitor {
    Statement& s;
    int index;
    Result<> operator()(std::monostate) const { return s.bind_null(index); }
    Result<> operator()(int64_t v) const { return s.bind_int(index, v); }
    Result<> operator()(double v) const { return s.bind_double(index, v); }
    Result<> operator()(const std::string& v) const { return s.bind_text(index, v); }
    Result<> operator()(const Blob& v) const { return s.bind_blob(index, v.bytes); }
  };
  return std::visit(Visitor{*this, index}, value);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

std::string Statement::column_name(int i) const {
  const char* name = sqlite3_column_name(stmt_, i);
  return name != nullptr ? std::string(name) : std::string();
}

Type Statement::column_type(int i) const {
  return static_cast<Type>(sqlite3_column_type(stmt_, i));
}

int64_t Statement::column_int(int i) const {
  return sqlite3_column_int64(stmt_, i);
}

double Statement::column_double(int i) const {
  return sqlite3_column_double(stmt_, i);
}

std::string Statement::column_text(int i) const {
  const unsigned char* text = sqlite3_column_text(stmt_, i);
  if (text == nullptr) return {};
  // The length is asked after the text: the conversion to text may change it.
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

Result<std::string> Statement::column_text_utf8(int i) const {
  auto text = column_text_utf8_view(i);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::string(*text);
}

Result<std::string_view> Statement::column_text_utf8_view(int i) const {
  auto text = column_text_view(i);
  if (text && !utf8::valid(*text)) return fail("text is not valid UTF-8");
  return text;
}

std::string Statement::column_blob(int i) const {
  const void* blob = sqlite3_column_blob(stmt_, i);
  if (blob == nullptr) return {};
  return std::string(static_cast<const char*>(blob),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

uint64_t Statement::column_bytes(int i) const {
  return static_cast<uint64_t>(sqlite3_column_bytes(stmt_, i));
}

Result<std::string_view> Statement::column_blob_view(int i) const {
  const void* blob = sqlite3_column_blob(stmt_, i);
  const auto size = static_cast<size_t>(sqlite3_column_bytes(stmt_, i));
  if (blob == nullptr) {
    // A blob of bytes that reads back as nothing ran out of memory.
    if (size > 0) return connection_error(db_);
    return std::string_view();
  }
  return std::string_view(static_cast<const char*>(blob), size);
}

Result<SqlValue> Statement::column_value(int i) const {
  switch (column_type(i)) {
    case Type::Integer:
      return column_int(i);
    case Type::Float:
      return column_double(i);
    case Type::Text: {
      auto text = column_text_utf8(i);
      if (!text) return std::unexpected(std::move(text.error()));
      return std::move(*text);
    }
    case Type::Blob: {
      const void* blob = sqlite3_column_blob(stmt_, i);
      const auto size = static_cast<size_t>(sqlite3_column_bytes(stmt_, i));
      // A blob of bytes that reads back as nothing ran out of memory.
      if (blob == nullptr && size > 0) return connection_error(db_);
      return Blob{blob == nullptr ? std::string()
                                  : std::string(static_cast<const char*>(blob), size)};
    }
    case Type::Null:
      break;
  }
  return std::monostate{};
}

Result<std::string_view> Statement::column_text_view(int i) const {
  const unsigned char* text = sqlite3_column_text(stmt_, i);
  if (text == nullptr) {
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::string_view();
    return connection_error(db_);
  }
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

bool Statement::readonly() const {
  return sqlite3_stmt_readonly(stmt_) != 0;
}

int Statement::parameter_count() const {
  return sqlite3_bind_parameter_count(stmt_);
}

// --- Transaction ---

Result<Transaction> Transaction::begin(Database& db, std::string_view kind) {
  std::string sql = "BEGIN ";
  sql += kind;
  auto done = db.exec(sql);
  if (!done) return std::unexpected(std::move(done.error()));
  return Transaction(&db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  // A failed rollback leaves nothing to do: SQLite rolls back on close.
  if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

Result<> Transaction::commit() {
  if (db_ == nullptr) throw InternalFailure("commit of a finished transaction");
  auto done = db_->exec("COMMIT");
  if (!done) return done;  // still open: the destructor rolls it back
  db_ = nullptr;
  return {};
}

Result<std::vector<std::string>> read_texts(Database& db, std::string_view select) {
  std::vector<std::string> texts;
  auto read = each_text(db, select, [&](std::string_view text) { texts.emplace_back(text); });
  if (!read) return fail(std::move(read.error()));
  return texts;
}

Result<std::optional<RowidRange>> read_rowid_range(Statement& ends) {
  auto row = ends.step();
  if (!row) return fail(std::move(row.error()));
  if (!*row || ends.column_type(0) == Type::Null) return std::nullopt;
  return RowidRange{ends.column_int(0), ends.column_int(1)};
}

std::vector<RowidRange> split_rowids(RowidRange all, size_t parts) {
  // In unsigned arithmetic, as distances from the first: INT64_MIN to
  // INT64_MAX holds 2^64 rowids, one more than a uint64_t counts.
  const uint64_t span_less_one = static_cast<uint64_t>(all.last) - static_cast<uint64_t>(all.first);
  uint64_t per_part = span_less_one / parts;
  uint64_t left_over = span_less_one % parts + 1;  // rowids beyond per_part * parts
  if (left_over == parts) {
    ++per_part;
    left_over = 0;
  }
  auto first_of = [&](size_t part) {
    return static_cast<int64_t>(static_cast<uint64_t>(all.first) + per_part * part +
                                left_over * part / parts);
  };
  std::vector<RowidRange> ranges(parts);
  for (size_t part = 0; part < parts; ++part) {
    ranges[part].first = first_of(part);
    ranges[part].last = part + 1 < parts ? first_of(part + 1) - 1 : all.last;
  }
  return ranges;
}

Result<std::optional<RowidSpan>> rowid_span(Database& db, std::string_view table) {
  auto kind = db.prepare("SELECT type, wr FROM pragma_table_list(?1)");
  if (!kind) return fail(kind.error());
  if (auto bound = kind->bind_text(1, table); !bound) return fail(bound.error());
  auto row = kind->step();
  if (!row) return fail(row.error());
  if (!*row || kind->column_text(0) != "table" || kind->column_int(1) != 0) return std::nullopt;
  // table_xinfo, not table_info: a generated column named "rowid" is
  // listed only there, and would read its own values in the rowid's place.
  auto columns = db.prepare("SELECT name FROM pragma_table_xinfo(?1)");
  if (!columns) return fail(columns.error());
  if (auto bound = columns->bind_text(1, table); !bound) return fail(bound.error());
  std::vector<std::string> names;
  while (true) {
    auto more = columns->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    names.push_back(columns->column_text(0));
  }
  RowidSpan span;
  for (std::string_view rowid : {"rowid", "_rowid_", "oid"}) {
    if (std::none_of(names.begin(), names.end(), [&](const std::string& name) {
          return equal_ignoring_ascii_case(name, rowid);
        })) {
      span.rowid = rowid;
      break;
    }
  }
  if (span.rowid.empty()) return std::nullopt;
  // Each end apart: with both in one query, SQLite would scan the table.
  auto ends =
      db.prepare(fmt::format("SELECT (SELECT min({0}) FROM {1}), (SELECT max({0}) FROM {1})",
                             span.rowid, quote_identifier(table)));
  if (!ends) return fail(ends.error());
  auto rows = read_rowid_range(*ends);
  if (!rows) return fail(rows.error());
  if (!*rows) return std::nullopt;
  span.rows = **rows;
  return span;
}

}  // namespace kivo::sql
