/*
 * Runs one caller-given SQL statement read-only on a database file and hands its rows to a
 * RowSink. open_read_only sets the limits and a deadline, and run_query_rows prepares exactly one
 * statement, refuses writing or parameterised ones, then gives the sink the column names once and
 * each row until the end or the cap. Three sinks turn rows into owned values, packed bytes or
 * rendered lines. The public entry points pass the work to a child process when query_program()
 * names one, and otherwise run here through the same path. pack_cell and unpack_cell define the
 * tagged little-endian cell form that PackedResult stores in fixed-capacity blocks.
 */
#include "store/sandbox.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <utility>

#include "base/unicode.hpp"
#include "store/dataset_files.hpp"
#include "store/query_process.hpp"
#include "store/render.hpp"

namespace kivo::store {

namespace {

using Clock = std::chrono::steady_clock;

// SQLite calls the progress handler after this many virtual-machine steps;
// the deadline costs one clock reading per call, not one per row.
constexpr int kProgressSteps = 10000;

bool deadline_passed(Clock::time_point deadline) {
  // Strictly later; a true return makes SQLite interrupt the running statement.
  return Clock::now() > deadline;
}

// now + seconds, held at the clock's end instead of overflowing.
Clock::time_point deadline_after(uint64_t seconds) {
  const Clock::time_point now = Clock::now();
  // Whole seconds left before the clock's maximum; checking against them before adding keeps the
  // time_point from overflowing, e.g. room 100 and seconds 100 gives time_point::max().
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (seconds >= static_cast<uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::seconds(seconds);
}

// The caller's text without surrounding white space and trailing ";".
std::string_view normalise(std::string_view sql) {
  // Only trailing semicolons with nothing between them are dropped: "SELECT 1 ;;" becomes "SELECT
  // 1 " and then "SELECT 1".
  std::string_view text = unicode::trim(sql);
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  return unicode::trim(text);
}

Error prepare_error(const sql::Database& db, Error error, std::string_view text) {
  // A negative offset means SQLite reported no position, so the error is returned unchanged.
  const int offset = db.error_offset();
  if (offset < 0) return error;
  return Error(fmt::format("{} in {} at offset {}", error.message(), text, offset));
}

// Prepares the one statement of `text`; a second statement is refused, a
// rest of white space and comments is ignored.
Result<sql::Statement> prepare_single(sql::Database& db, std::string_view text) {
  // After the first prepare, `tail` is the number of bytes that the first statement used.
  size_t tail = 0;
  auto first = db.prepare(text, &tail);
  if (!first) return fail(prepare_error(db, std::move(first.error()), text));
  const std::string_view rest = text.substr(tail);
  // A rest of only white space or comments prepares to an empty statement and is accepted; a
  // syntax error in the rest reports its offset within the rest, not within the whole text.
  if (!rest.empty()) {
    auto second = db.prepare(rest);
    if (!second) return fail(prepare_error(db, std::move(second.error()), rest));
    if (!second->empty()) return fail("Multiple statements provided");
  }
  return first;
}

// The error of a value past the length limit, naming the limit.
Error step_error(Error error) {
  // Only this exact message is rewritten; with kValueBytes at 256 << 20 it names 256 MiB.
  if (error.message() != "string or blob too big") return error;
  return Error(
      fmt::format("string or blob too big: a value may hold at most {} MiB", kValueBytes >> 20));
}

// Collects the rows packed (pack_cell) into a given result.
class PackedSink : public RowSink {
 public:
  PackedSink(PackedResult& result, const PackedResult::Sealed& sealed)
      : result(result), sealed_(sealed) {}
  Result<> columns(std::vector<std::string> names) override {
    result.columns = std::move(names);
    return {};
  }
  Result<> row(const sql::Statement& statement, int columns) override {
    // The buffer is reused across rows, so packing allocates only when a row outgrows every
    // earlier one.
    row_.clear();
    uint64_t texts = 0;
    for (int i = 0; i < columns; ++i) {
      auto cell = view_cell(statement, i, true);
      if (!cell) return fail(cell.error());
      pack_cell(row_, *cell);
      // Only valid UTF-8 text counts, because view_cell turns invalid text into NULL.
      texts += std::holds_alternative<std::string_view>(*cell) ? 1 : 0;
    }
    result.add_row(row_, texts, sealed_);
    return {};
  }
  PackedResult& result;

 private:
  // Held by reference: the Sealed callback must outlive the sink.
  const PackedResult::Sealed& sealed_;
  std::string row_;
};

// Collects the rows as values.
class ResultSink : public RowSink {
 public:
  Result<> columns(std::vector<std::string> names) override {
    result.columns = std::move(names);
    return {};
  }
  Result<> row(const sql::Statement& statement, int columns) override {
    std::vector<sql::SqlValue>& values = result.rows.emplace_back();
    values.reserve(static_cast<size_t>(columns));
    for (int i = 0; i < columns; ++i) {
      auto cell = view_cell(statement, i, true);
      if (!cell) return fail(cell.error());
      values.push_back(value_of(*cell));
    }
    return {};
  }
  // Each view is copied into an owning value, because text and blob views are valid only until the
  // statement's next step.
  static sql::SqlValue value_of(const CellView& cell) {
    struct Visitor {
      sql::SqlValue operator()(std::monostate) const { return std::monostate{}; }
      sql::SqlValue operator()(int64_t v) const { return v; }
      sql::SqlValue operator()(double v) const { return v; }
      sql::SqlValue operator()(std::string_view v) const { return std::string(v); }
      sql::SqlValue operator()(const BlobCell& v) const { return sql::Blob{std::string(v.bytes)}; }
    };
    return std::visit(Visitor{}, cell);
  }

  QueryResult result;
};

// Renders each row as a table shows it.
class PreviewSink : public RowSink {
 public:
  Result<> columns(std::vector<std::string> names) override {
    result.columns = std::move(names);
    return {};
  }
  Result<> row(const sql::Statement& statement, int columns) override {
    // Blob bytes are never read here; render_current_row asks only for sizes.
    auto line = render_current_row(statement, columns);
    if (!line) return fail(line.error());
    result.rows.push_back(std::move(*line));
    return {};
  }

  QueryPreview result;
};

}  // namespace

Result<sql::Database> open_read_only(const std::filesystem::path& path, uint64_t seconds) {
  auto db = open_dataset_database(path);
  if (!db) return db;
  // With the limit at zero, any ATTACH in the statement fails, keeping it on this one file.
  db->set_limit(sql::kLimitAttached, 0);
  // SQLite answers a negative value to read the limit back without changing it.
  if (db->set_limit(sql::kLimitAttached, -1) != 0)
    return fail(fmt::format("{} is invalid", "SQLITE_LIMIT_ATTACHED"));
  // Values past this length fail with "string or blob too big", which step_error rewrites.
  db->set_limit(sql::kLimitLength, kValueBytes);
  db->deny_process_settings();
  const Clock::time_point deadline = deadline_after(seconds);
  // The deadline is fixed at open, so preparing the statement also uses up its time; the handler
  // is checked every kProgressSteps VM steps.
  db->set_progress_handler(kProgressSteps, [deadline] { return deadline_passed(deadline); });
  return db;
}

Result<bool> run_query_rows(const std::filesystem::path& path, std::string_view sql,
                            std::optional<uint64_t> row_cap, uint64_t seconds, RowSink& sink) {
  auto db = open_read_only(path, seconds);
  if (!db) return std::unexpected(std::move(db.error()));
  auto statement = prepare_single(*db, normalise(sql));
  if (!statement) return std::unexpected(std::move(statement.error()));
  // The connection is read-only anyway; this refuses a writing statement
  // before it can run, with a message the assistant can act on.
  if (!statement->readonly()) return fail("only reading queries are allowed");

  const int columns = statement->column_count();
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(columns));
  for (int i = 0; i < columns; ++i) names.push_back(statement->column_name(i));
  if (auto taken = sink.columns(std::move(names)); !taken) return fail(taken.error());

  // Nothing is ever bound, so a statement with any placeholder fails, e.g. "?" gives "Got 0,
  // needed 1".
  if (const int needed = statement->parameter_count(); needed > 0)
    return fail(
        fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", 0, needed));

  // Cap 2 on three rows: rows 1 and 2 go to the sink, and the third step returns true. Cap 0
  // returns true on the first row. Exactly cap rows end with a done step and return false.
  uint64_t rows = 0;
  for (;;) {
    auto row = statement->step();
    // An interruption by the deadline arrives here as a step error.
    if (!row) return fail(step_error(std::move(row.error())));
    if (!*row) return false;
    // The row beyond the cap is only proof that more exist; the rest is never run.
    if (row_cap && rows >= *row_cap) return true;
    if (auto taken = sink.row(*statement, columns); !taken) return fail(taken.error());
    ++rows;
  }
}

Result<CellView> view_cell(const sql::Statement& statement, int i, bool blob_bytes) {
  switch (statement.column_type(i)) {
    case sql::Type::Integer:
      return statement.column_int(i);
    case sql::Type::Float:
      return statement.column_double(i);
    case sql::Type::Text: {
      auto text = statement.column_text_view(i);
      if (!text) return fail(text.error());
      // Text that is not valid UTF-8 becomes NULL instead of failing the row.
      if (!utf8::valid(*text)) return std::monostate{};
      return *text;
    }
    case sql::Type::Blob: {
      if (!blob_bytes) return BlobCell{statement.column_bytes(i), {}};
      auto bytes = statement.column_blob_view(i);
      if (!bytes) return fail(bytes.error());
      return BlobCell{bytes->size(), *bytes};
    }
    case sql::Type::Null:
      break;
  }
  return std::monostate{};
}

void put_u64(std::string& out, uint64_t value) {
  char bytes[8];
  // Byte i holds bits 8i to 8i+7, so 0x0102 is written as 02 01 followed by six zero bytes.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  out.append(bytes, 8);
}

bool get_u64(std::string_view bytes, size_t& at, uint64_t& value) {
  // Requires `at` ≤ bytes.size().
  if (bytes.size() - at < 8) return false;
  value = 0;
  // Reads from the highest byte down, so byte 0 ends up lowest, the inverse of put_u64.
  for (int i = 7; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
  at += 8;
  return true;
}

void pack_cell(std::string& out, const CellView& cell) {
  // The tag is the variant index (0 NULL, 1 integer, 2 double, 3 text, 4 blob); unpack_cell's
  // cases depend on this order.
  out.push_back(static_cast<char>(cell.index()));
  struct Visitor {
    std::string& out;
    void operator()(std::monostate) const {}
    void operator()(int64_t v) const { put_u64(out, static_cast<uint64_t>(v)); }
    // bit_cast keeps the double's exact bits through the round trip.
    void operator()(double v) const { put_u64(out, std::bit_cast<uint64_t>(v)); }
    void operator()(std::string_view v) const {
      put_u64(out, v.size());
      out.append(v);
    }
    void operator()(const BlobCell& v) const {
      put_u64(out, v.bytes.size());
      out.append(v.bytes);
    }
  };
  std::visit(Visitor{out}, cell);
}

std::optional<CellView> unpack_cell(std::string_view bytes, size_t& at) {
  if (at >= bytes.size()) return std::nullopt;
  const char kind = bytes[at];
  size_t next = at + 1;
  uint64_t n = 0;
  std::optional<CellView> cell;
  switch (kind) {
    case 0:
      cell = std::monostate{};
      break;
    case 1:
      if (get_u64(bytes, next, n)) cell = static_cast<int64_t>(n);
      break;
    case 2:
      if (get_u64(bytes, next, n)) cell = std::bit_cast<double>(n);
      break;
    case 3:
    case 4:
      // Comparing n with the bytes left, rather than adding n to next, rejects a length past the
      // end without overflow.
      if (!get_u64(bytes, next, n) || n > bytes.size() - next) break;
      if (kind == 3) {
        cell = bytes.substr(next, n);
      } else {
        // The unpacked blob carries its bytes, so its size always equals their length.
        cell = BlobCell{n, bytes.substr(next, n)};
      }
      next += n;
      break;
    default:
      break;
  }
  // On a truncated or unknown cell `at` stays put, so a caller can stop at the same place.
  if (cell) at = next;
  return cell;
}

Result<std::string> render_current_row(const sql::Statement& statement, int columns) {
  std::vector<CellView> cells;
  cells.reserve(static_cast<size_t>(columns));
  for (int i = 0; i < columns; ++i) {
    auto cell = view_cell(statement, i, false);
    if (!cell) return fail(cell.error());
    cells.push_back(*cell);
  }
  return render_row(cells);
}

// Example: a block holding 262100 of its 262144 bytes sends a 50-byte row to a new block.
void PackedResult::add_row(std::string_view cells, uint64_t texts, const Sealed& sealed) {
  // A block's room is taken at once, and a row that does not fit begins the
  // next: a block never grows, so nothing written is copied again.
  constexpr size_t kBlockBytes = size_t{256} << 10;
  if (blocks.empty() ||
      blocks.back().cells.capacity() - blocks.back().cells.size() < cells.size()) {
    // The previous block is sealed before the new one is created, so sealing follows block order;
    // the last block is never sealed here.
    if (!blocks.empty() && sealed) sealed(blocks.back());
    // Reserving the larger of the two sizes lets a row over 256 KiB fit in a block of its own.
    blocks.emplace_back().cells.reserve(std::max(kBlockBytes, cells.size()));
  }
  Block& block = blocks.back();
  block.cells.append(cells);
  ++block.rows;
  block.texts += texts;
  ++rows;
}

namespace {

// Runs a statement in this process into a fresh Sink and hands over what it
// collected, marked truncated when a row existed beyond the cap.
template <class Sink>
auto collect_here(const std::filesystem::path& path, std::string_view sql,
                  std::optional<uint64_t> row_cap, uint64_t seconds)
    -> Result<decltype(Sink::result)> {
  // Each Sink exposes a public `result`, which the return type is taken from.
  Sink sink;
  auto truncated = run_query_rows(path, sql, row_cap, seconds, sink);
  if (!truncated) return fail(truncated.error());
  // `truncated` is set only after a successful run.
  sink.result.truncated = *truncated;
  return std::move(sink.result);
}

}  // namespace

Result<QueryResult> run_query(const std::filesystem::path& path, std::string_view sql,
                              std::optional<uint64_t> row_cap, uint64_t seconds) {
  // When a query program is named, the statement runs in a child process and nothing runs in this
  // one.
  if (auto program = query_program())
    return run_query_in_child(*program, path, sql, row_cap, seconds);
  return collect_here<ResultSink>(path, sql, row_cap, seconds);
}

Result<PackedResult> run_query_packed(const std::filesystem::path& path, std::string_view sql,
                                      std::optional<uint64_t> row_cap, uint64_t seconds) {
  PackedResult result;
  // An empty Sealed callback means no block is reported while rows arrive.
  auto ran = run_query_packed(path, sql, row_cap, seconds, result, {});
  if (!ran) return fail(ran.error());
  return result;
}

Result<> run_query_packed(const std::filesystem::path& path, std::string_view sql,
                          std::optional<uint64_t> row_cap, uint64_t seconds, PackedResult& result,
                          const PackedResult::Sealed& sealed) {
  if (auto program = query_program())
    return run_query_packed_in_child(*program, path, sql, row_cap, seconds, result, sealed);
  PackedSink sink(result, sealed);
  auto truncated = run_query_rows(path, sql, row_cap, seconds, sink);
  if (!truncated) return fail(truncated.error());
  result.truncated = *truncated;
  return {};
}

Result<QueryPreview> preview_query(const std::filesystem::path& path, std::string_view sql,
                                   std::optional<uint64_t> row_cap, uint64_t seconds) {
  if (auto program = query_program())
    return preview_query_in_child(*program, path, sql, row_cap, seconds);
  return collect_here<PreviewSink>(path, sql, row_cap, seconds);
}

}  // namespace kivo::store
