// The query sandbox: one read-only statement on one database file, with no
// attached databases, a deadline, an optional row cap and a bound on the size
// of one value (kValueBytes: "string or blob too big" beyond it).
//
// run_query and preview_query run the statement in a process of their own
// once set_query_program has named the program to start (store/query_process):
// that process is killed when the deadline has passed by a small margin, and
// its memory is capped, so that no statement outlasts its time limit or takes
// the computer's memory. Their answers, error texts included, are the same
// as in this process.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"

namespace kivo::store {

// The largest string or blob a sandbox statement may make or read.
inline constexpr int kValueBytes = 256 << 20;

struct QueryResult {
  std::vector<std::string> columns;
  std::vector<std::vector<sql::SqlValue>> rows;
  bool truncated = false;  // a row existed beyond the cap
};

// A result whose cells stay packed (pack_cell's form), row after row, in
// blocks of whole rows: a large result costs no value or allocation per cell,
// and no block moves once made, nor a byte of it once written, however large
// the result grows.
struct PackedResult {
  struct Block {
    std::string cells;
    uint64_t rows = 0;
    uint64_t texts = 0;  // its text cells
  };
  // Told of each block, in order, once no row will be added to it (the last
  // block is not told: the statement's end tells it).
  using Sealed = std::function<void(const Block&)>;

  std::vector<std::string> columns;
  std::deque<Block> blocks;
  uint64_t rows = 0;
  bool truncated = false;  // a row existed beyond the cap

  // Appends a row given packed, holding `texts` text cells.
  void add_row(std::string_view cells, uint64_t texts, const Sealed& sealed = {});
};

// What a table shows of a result (store/render): the column names and each
// row already rendered, read without copying a cell whole.
struct QueryPreview {
  std::vector<std::string> columns;
  std::vector<std::string> rows;
  bool truncated = false;
  bool operator==(const QueryPreview&) const = default;
};

// A cell looked at without a copy: text (valid UTF-8) by a view of its bytes,
// a blob by its size and, when they were asked for, its bytes.
struct BlobCell {
  uint64_t size = 0;
  std::string_view bytes;
};
using CellView = std::variant<std::monostate, int64_t, double, std::string_view, BlobCell>;

// Opens `path` read-only, without attach rights, with a deadline `seconds`
// from now after which running statements are interrupted.
Result<sql::Database> open_read_only(const std::filesystem::path& path, uint64_t seconds);

// Runs one reading statement under the sandbox's rules.
Result<QueryResult> run_query(const std::filesystem::path& path, std::string_view sql,
                              std::optional<uint64_t> row_cap, uint64_t seconds);
// The same, giving the cells packed.
Result<PackedResult> run_query_packed(const std::filesystem::path& path, std::string_view sql,
                                      std::optional<uint64_t> row_cap, uint64_t seconds);
// The same into `result` (empty before), `sealed` told of its blocks as the
// rows arrive, on the calling thread; on failure `result` holds the rows
// read before it.
Result<> run_query_packed(const std::filesystem::path& path, std::string_view sql,
                          std::optional<uint64_t> row_cap, uint64_t seconds, PackedResult& result,
                          const PackedResult::Sealed& sealed);
// The same, giving what a table shows of the result.
Result<QueryPreview> preview_query(const std::filesystem::path& path, std::string_view sql,
                                   std::optional<uint64_t> row_cap, uint64_t seconds);

// Takes a statement's column names once, then each row as it is read; an
// error it returns ends the statement with that error.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual Result<> columns(std::vector<std::string> names) = 0;
  virtual Result<> row(const sql::Statement& statement, int columns) = 0;
};
// Runs the statement in this process, handing its rows to `sink`; true when
// a row existed beyond the cap.
Result<bool> run_query_rows(const std::filesystem::path& path, std::string_view sql,
                            std::optional<uint64_t> row_cap, uint64_t seconds, RowSink& sink);

// A cell by its storage class, valid until the statement's next step; text
// that is not UTF-8 is Null. A blob's bytes are read only with `blob_bytes`
// (a zero-filled blob is otherwise never made real). Fails when SQLite runs
// out of memory reading the cell.
Result<CellView> view_cell(const sql::Statement& statement, int i, bool blob_bytes);
// A u64 appended little-endian; read back from `at`, `at` moved past it
// (false, `at` unchanged, when fewer than 8 bytes are left).
void put_u64(std::string& out, uint64_t value);
bool get_u64(std::string_view bytes, size_t& at, uint64_t& value);
// Appends `cell` in the packed form: u8 storage class (CellView's index),
// then the u64 integer, the u64 bits of the double, or the text or blob as a
// u64 length and its bytes; nothing for NULL. Numbers are little-endian.
void pack_cell(std::string& out, const CellView& cell);
// The packed cell at `at` in `bytes`, `at` moved past it; nothing when the
// bytes there are no whole cell. Text and blob bytes are views into `bytes`.
std::optional<CellView> unpack_cell(std::string_view bytes, size_t& at);

// The current row as a table shows it (store/render's render_row), its cells
// looked at in place.
Result<std::string> render_current_row(const sql::Statement& statement, int columns);

}  // namespace kivo::store
