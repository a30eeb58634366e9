#include "store/sandbox.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "base/digits.hpp"
#include "base/unicode.hpp"
#include "store/dataset_files.hpp"

namespace kivo::store {

namespace {

using Clock = std::chrono::steady_clock;

// SQLite calls the progress handler after this many virtual-machine steps;
// the deadline costs one clock reading per call, not one per row.
constexpr int kProgressSteps = 10000;
// render_table cuts longer cells to this many characters and an ellipsis.
constexpr size_t kCellChars = 200;

bool deadline_passed(Clock::time_point deadline) {
  return Clock::now() > deadline;
}

// now + seconds, held at the clock's end instead of overflowing.
Clock::time_point deadline_after(uint64_t seconds) {
  const Clock::time_point now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (seconds >= static_cast<uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::seconds(seconds);
}

// The caller's text without surrounding white space and trailing ";".
std::string_view normalise(std::string_view sql) {
  std::string_view text = unicode::trim(sql);
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  return unicode::trim(text);
}

Error prepare_error(const sql::Database& db, Error error, std::string_view text) {
  const int offset = db.error_offset();
  if (offset < 0) return error;
  return Error(fmt::format("{} in {} at offset {}", error.message(), text, offset));
}

// Prepares the one statement of `text`; a second statement is refused, a
// rest of white space and comments is ignored.
Result<sql::Statement> prepare_single(sql::Database& db, std::string_view text) {
  size_t tail = 0;
  auto first = db.prepare(text, &tail);
  if (!first) return fail(prepare_error(db, std::move(first.error()), text));
  const std::string_view rest = text.substr(tail);
  if (!rest.empty()) {
    auto second = db.prepare(rest);
    if (!second) return fail(prepare_error(db, std::move(second.error()), rest));
    if (!second->empty()) return fail("Multiple statements provided");
  }
  return first;
}

// A cell by its storage class; text that is not UTF-8, or cannot be read, is Null.
SqlValue read_value(const sql::Statement& statement, int i) {
  auto value = statement.column_value(i);
  if (!value) return std::monostate{};
  return std::move(*value);
}

// Appends `text`, cut to kCellChars characters and "…" when longer.
void append_cell(std::string& out, std::string_view text) {
  const size_t kept = utf8::prefix_bytes(text, kCellChars);
  out.append(text.substr(0, kept));
  if (kept < text.size()) out.append("\u2026");
}

}  // namespace

Result<sql::Database> open_read_only(const std::filesystem::path& path, uint64_t seconds) {
  auto db = open_dataset_database(path);
  if (!db) return db;
  db->set_limit(sql::kLimitAttached, 0);
  // SQLite answers a negative value to read the limit back without changing it.
  if (db->set_limit(sql::kLimitAttached, -1) != 0)
    return fail(fmt::format("{} is invalid", "SQLITE_LIMIT_ATTACHED"));
  db->deny_process_settings();
  const Clock::time_point deadline = deadline_after(seconds);
  db->set_progress_handler(kProgressSteps, [deadline] { return deadline_passed(deadline); });
  return db;
}

Result<QueryResult> run_query(const std::filesystem::path& path, std::string_view sql,
                              std::optional<uint64_t> row_cap, uint64_t seconds) {
  auto db = open_read_only(path, seconds);
  if (!db) return std::unexpected(std::move(db.error()));
  auto statement = prepare_single(*db, normalise(sql));
  if (!statement) return std::unexpected(std::move(statement.error()));
  // The connection is read-only anyway; this refuses a writing statement
  // before it can run, with a message the assistant can act on.
  if (!statement->readonly()) return fail("only reading queries are allowed");

  QueryResult result;
  const int columns = statement->column_count();
  result.columns.reserve(static_cast<size_t>(columns));
  for (int i = 0; i < columns; ++i) result.columns.push_back(statement->column_name(i));

  if (const int needed = statement->parameter_count(); needed > 0)
    return fail(
        fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", 0, needed));

  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    // The row beyond the cap is only proof that more exist; the rest is never run.
    if (row_cap && result.rows.size() >= *row_cap) {
      result.truncated = true;
      break;
    }
    std::vector<SqlValue>& values = result.rows.emplace_back();
    values.reserve(static_cast<size_t>(columns));
    for (int i = 0; i < columns; ++i) values.push_back(read_value(*statement, i));
  }
  return result;
}

std::string real_to_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  const ShortestDigits shortest = shortest_digits(value);
  const long point = shortest.point;
  const bool negative = shortest.negative;
  const std::string_view all = shortest.digits();
  const size_t count = all.size();
  std::string out;
  out.reserve(static_cast<size_t>(std::labs(point)) + count + 3);
  if (negative) out.push_back('-');
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(all);
  } else if (static_cast<size_t>(point) >= count) {
    out.append(all);
    out.append(static_cast<size_t>(point) - count, '0');
  } else {
    out.append(all.substr(0, static_cast<size_t>(point)));
    out.push_back('.');
    out.append(all.substr(static_cast<size_t>(point)));
  }
  return out;
}

std::string value_to_text(const SqlValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(int64_t v) const { return fmt::format("{}", v); }
    std::string operator()(double v) const { return real_to_text(v); }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(const Blob& v) const {
      return fmt::format("<{} bytes>", v.bytes.size());
    }
  };
  return std::visit(Visitor{}, value);
}

std::string render_table(const QueryResult& result) {
  std::string out;
  for (size_t i = 0; i < result.columns.size(); ++i) {
    if (i > 0) out.append(" | ");
    out.append(result.columns[i]);
  }
  for (const std::vector<SqlValue>& row : result.rows) {
    out.push_back('\n');
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out.append(" | ");
      // Text is cut in place; only the other kinds need a text form first.
      if (const std::string* text = std::get_if<std::string>(&row[i]))
        append_cell(out, *text);
      else
        append_cell(out, value_to_text(row[i]));
    }
  }
  return out;
}

}  // namespace kivo::store
