// SQLite: the one way this system opens, reads and writes a database; no
// other module touches SQLite's C interface. Connections, statements and
// transactions are move-only owners; a dropped transaction rolls back. Errors
// carry SQLite's own message unchanged. Text is read by length (it may hold
// NUL) and is not checked for UTF-8 unless the caller asks (column_text_utf8,
// column_value).
//
// Threads: a Database opened with kNoMutex, and every Statement prepared on
// it, may be used by one thread at a time; hand it over between threads only
// with a happens-before edge (a lock, a joined task). Without kNoMutex SQLite
// serialises calls itself.
// Lifetimes: a Statement may outlive its Database; the connection is closed
// when the last of them is gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kivo::sql {

// Open flags, the values of SQLite's SQLITE_OPEN_* constants.
enum OpenFlags : int {
  kReadOnly = 0x00000001,
  kReadWrite = 0x00000002,
  kCreate = 0x00000004,
  kUri = 0x00000040,
  kNoMutex = 0x00008000,
};

// Per-connection limits, the values of SQLite's SQLITE_LIMIT_* constants.
enum Limit : int {
  kLimitLength = 0,
  kLimitColumn = 2,
  kLimitAttached = 7,
};

// Whether limit_process_heap() can serve in this process. The cap needs
// SQLite to count its memory, which puts one process-wide lock around every
// allocation of every connection: a cost wherever threads run SQLite at once.
enum class HeapCap { kPossible, kNone };
// Process-wide settings, called once at start-up before any connection:
// paths beginning "file:" are never read as URIs unless kUri asks; with
// HeapCap::kNone, SQLite's memory is not counted. Calling it after SQLite has
// started is a programming error (InternalFailure); later calls change nothing.
void configure_process(HeapCap cap = HeapCap::kPossible);
// Caps the memory SQLite may take in this process at `bytes`; past it, its
// calls fail with "out of memory". For a process that runs nothing else. In
// a process configured with HeapCap::kNone the cap would not hold: a
// programming error (InternalFailure).
void limit_process_heap(int64_t bytes);

enum class Type { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// One cell as stored: Null, Integer, Real, Text (UTF-8) or Blob, in this order.
using SqlValue = std::variant<std::monostate, int64_t, double, std::string, Blob>;

// `name` as an SQL identifier: in double quotes, inner double quotes doubled.
std::string quote_identifier(std::string_view name);
// `text` as an SQL string literal: in single quotes, inner single quotes doubled.
std::string quote_literal(std::string_view text);

class Statement;

// What a table's schema declares of one of its columns.
struct ColumnMetadata {
  std::string declared_type;  // empty when none is declared
  std::string collation;      // as declared; "BINARY" when none is
  bool not_null = false;
  bool primary_key = false;
  bool autoincrement = false;
  bool operator==(const ColumnMetadata&) const = default;
};

// An SQL function of one argument: the argument read as text (never NULL)
// -> the result text, or nothing for NULL. The answer is copied before the
// function is called again.
using TextFunction = std::function<std::optional<std::string_view>(std::string_view)>;

class Database {
 public:
  static Result<Database> open(const std::filesystem::path& path, int flags);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  // Runs one or more statements without results (DDL, PRAGMA, BEGIN ...).
  Result<> exec(std::string_view sql);
  // Prepares the first statement of `sql`; `tail` receives the byte offset
  // where the unused rest begins.
  Result<Statement> prepare(std::string_view sql, size_t* tail = nullptr);
  // SQLite's current message for this connection.
  std::string message() const;
  // Byte offset of the last error in the SQL text, or -1.
  int error_offset() const;
  // Sets a per-connection limit (SQLITE_LIMIT_*); returns the previous value.
  // A negative value only reads it.
  int set_limit(int limit_id, int value);
  // Calls `handler` every `instructions` virtual-machine steps; a true
  // answer interrupts the running statement. Replaces any earlier handler.
  void set_progress_handler(int instructions, std::function<bool()> handler);
  // Refuses, at prepare, every statement that would change a setting of the
  // whole process (heap limits, temporary and data folders): SQL run on this
  // connection then cannot reach other connections of the process.
  void deny_process_settings();
  // A double-quoted name that names no column is an error ("no such
  // column"), never read as a string literal.
  void deny_quoted_strings();
  // Defines `name`(x) for the SQL of this connection: deterministic, and
  // usable only in statements run on it, never from a trigger, view or other
  // part of a schema. A NULL argument gives NULL without calling `function`;
  // any other is read as text. Replaces an earlier function of that name.
  Result<> define_text_function(std::string_view name, TextFunction function);
  // The declaration of `column` of the table `table` in `schema` (names
  // compared as SQL compares them); an Error with SQLite's message when the
  // table or the column does not exist, or `table` is a view.
  Result<ColumnMetadata> column_metadata(std::string_view table, std::string_view column,
                                         std::string_view schema = "main");
  // Whether the database keeps its text in UTF-8 (not UTF-16): then a text
  // bound or read is compared and stored as its bytes, never converted.
  Result<bool> text_is_utf8();
  // Whether SQL compares the texts of `column` of the table `table` (and a
  // CAST of it, which keeps its collation) as their bytes, as a reader of
  // them in UTF-8 would: a table's column declared with collation BINARY, in
  // a UTF-8 database. False for a view, a name the table lacks (which SQL may
  // read as a string literal), another collation, or a UTF-16 database.
  Result<bool> compares_texts_as_bytes(std::string_view table, std::string_view column);
  int64_t changes() const;
  // The rowid of the last row this connection inserted (0 before any).
  int64_t last_insert_rowid() const;

 private:
  explicit Database(sqlite3* db);
  sqlite3* db_ = nullptr;
  std::unique_ptr<std::function<bool()>> progress_;
};

class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  // True when a row is ready, false when the statement is done. A statement
  // prepared from a text without SQL fails with the connection's current message.
  Result<bool> step();
  Result<> reset();
  Result<> bind_text(int index, std::string_view value);  // 1-based
  // The same without a copy: the text must stay in place, unchanged, until
  // the statement is stepped for the last time with it.
  Result<> bind_text_static(int index, std::string_view value);
  Result<> bind_int(int index, int64_t value);
  Result<> bind_double(int index, double value);  // a NaN is stored as NULL
  Result<> bind_null(int index);
  Result<> bind_blob(int index, std::string_view bytes);
  // Binds a value with its own storage class.
  Result<> bind(int index, const SqlValue& value);

  int column_count() const;
  std::string column_name(int i) const;
  Type column_type(int i) const;
  int64_t column_int(int i) const;
  double column_double(int i) const;
  // The cell's bytes as text (SQLite converts other types to text).
  std::string column_text(int i) const;
  // The cell as text, or an Error when it is not valid UTF-8.
  Result<std::string> column_text_utf8(int i) const;
  std::string column_blob(int i) const;
  // The cell's size in bytes as stored (a blob's size, without making a
  // zero-filled blob real).
  uint64_t column_bytes(int i) const;
  // The blob's bytes without a copy, valid as column_text_view's view; an
  // Error when SQLite ran out of memory reading them.
  Result<std::string_view> column_blob_view(int i) const;
  // The cell with its storage class kept; an Error when it is text that is
  // not valid UTF-8, or SQLite ran out of memory reading it.
  Result<SqlValue> column_value(int i) const;
  // The cell's bytes as text without a copy (SQLite converts other types to
  // text; NULL is empty). The view stays valid until the next step, reset or
  // read of the same cell as another type, or until the statement is gone.
  Result<std::string_view> column_text_view(int i) const;
  // The same view, or an Error when the text is not valid UTF-8.
  Result<std::string_view> column_text_utf8_view(int i) const;
  bool readonly() const;
  int parameter_count() const;
  // True when the prepared text held no statement (only white space or comments).
  bool empty() const { return stmt_ == nullptr; }

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN on construction; rolls back on destruction unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Database& db, std::string_view kind = "DEFERRED");
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<> commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

// A user table of a database: its name and the statement that created it.
struct TableEntry {
  std::string name;
  std::string sql;
};

// The user's tables of the database `schema` ("main", or the name of an
// attached one) in the order of its sqlite_master, without SQLite's own
// (names beginning "sqlite_"; a name such as "SQLiteExport" is a user's).
// A name or statement that is not UTF-8 text is an error.
Result<std::vector<TableEntry>> list_user_tables(Database& db, std::string_view schema = "main");

// Runs `select` on `db` and hands `take` the first cell of each row as
// UTF-8 text (a view valid during the call), row by row. The first failure
// (to prepare, to step, a cell that is not valid UTF-8) ends it and is
// returned; a stop asked for ends it with the error "stopped".
template <class Take>
Result<> each_text(Database& db, std::string_view select, Take&& take, std::stop_token stop = {}) {
  auto rows = db.prepare(select);
  if (!rows) return fail(std::move(rows.error()));
  while (true) {
    if (stop.stop_requested()) return fail("stopped");
    auto more = rows->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return {};
    auto text = rows->column_text_utf8_view(0);
    if (!text) return fail(std::move(text.error()));
    take(*text);
  }
}
// The same cells, in row order, in a list.
Result<std::vector<std::string>> read_texts(Database& db, std::string_view select);

// Rowids `first` to `last`, both included.
struct RowidRange {
  int64_t first = 0;
  int64_t last = 0;
  bool operator==(const RowidRange&) const = default;
};
// The one row of `ends`, a statement that gives the lowest and the highest
// rowid of some rows (NULLs when there are none): nothing when there are none.
Result<std::optional<RowidRange>> read_rowid_range(Statement& ends);
// The rowids of `all` cut into `parts` ranges of whole rowids, in ascending
// order and as even as they come (sizes differ by at most one); `all` must
// hold at least `parts` rowids.
std::vector<RowidRange> split_rowids(RowidRange all, size_t parts);

// A table's rows as rowids, for reading them in parts: the name that reads
// the rowid, and the lowest and highest rowid.
struct RowidSpan {
  std::string rowid;
  RowidRange rows;
};
// Nothing when `table` (named as SQL names it) is no plain table with a
// rowid (a view, a virtual or WITHOUT ROWID table), has columns of its own
// under all three of the rowid's names ("rowid", "_rowid_", "oid"; hidden
// and generated columns count), or has no rows.
Result<std::optional<RowidSpan>> rowid_span(Database& db, std::string_view table);

}  // namespace kivo::sql
