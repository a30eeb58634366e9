/*
 * Turns query results into text. real_to_text writes a double in plain positional form, never with
 * an exponent, and cell_to_text gives each cell kind its text form. render_row joins the cells
 * with " | " and cuts each one through append_cell. render_table and render_preview both start
 * with the header line and add one line per row; a preview's rows arrive already rendered, so they
 * are appended as they are.
 */
#include "store/render.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

#include "base/digits.hpp"
#include "base/unicode.hpp"

namespace kivo::store {

namespace {

// A table cuts longer cells to this many characters and an ellipsis.
constexpr size_t kCellChars = 200;

// Appends `text`, cut to kCellChars characters and "…" when longer.
void append_cell(std::string& out, std::string_view text) {
  // kept is a byte count, and it equals text.size() when nothing was cut, so the ellipsis is added
  // only after a real cut.
  const size_t kept = utf8::prefix_bytes(text, kCellChars);
  out.append(text.substr(0, kept));
  if (kept < text.size()) out.append("\u2026");
}

}  // namespace

std::string real_to_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // point tells where the decimal point falls among the digits; a negative value puts zeros
  // between "0." and the digits.
  const ShortestDigits shortest = shortest_digits(value);
  const long point = shortest.point;
  const bool negative = shortest.negative;
  const std::string_view all = shortest.digits();
  const size_t count = all.size();
  std::string out;
  out.reserve(static_cast<size_t>(std::labs(point)) + count + 3);
  if (negative) out.push_back('-');
  // For digits "125": point 0 gives "0.125", and point -2 gives "0." plus two zeros plus the
  // digits, which is "0.00125".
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

std::string cell_to_text(const CellView& cell) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(int64_t v) const { return fmt::format("{}", v); }
    std::string operator()(double v) const { return real_to_text(v); }
    std::string operator()(std::string_view v) const { return std::string(v); }
    // A blob shows only its size, for example "<16 bytes>".
    std::string operator()(const BlobCell& v) const { return fmt::format("<{} bytes>", v.size); }
  };
  return std::visit(Visitor{}, cell);
}

std::string value_to_text(const sql::SqlValue& value) {
  return cell_to_text(cell_view(value));
}

std::string render_header(const std::vector<std::string>& columns) {
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out.append(" | ");
    out.append(columns[i]);
  }
  return out;
}

CellView cell_view(const sql::SqlValue& value) {
  struct Visitor {
    CellView operator()(std::monostate) const { return std::monostate{}; }
    CellView operator()(int64_t v) const { return v; }
    CellView operator()(double v) const { return v; }
    // The view points into value's string, so it must not outlive value.
    CellView operator()(const std::string& v) const { return std::string_view(v); }
    CellView operator()(const sql::Blob& v) const { return BlobCell{v.bytes.size(), v.bytes}; }
  };
  return std::visit(Visitor{}, value);
}

std::string render_row(std::span<const CellView> cells) {
  std::string out;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out.append(" | ");
    // Text is cut in place; only the other kinds need a text form first.
    if (const auto* text = std::get_if<std::string_view>(&cells[i])) {
      append_cell(out, *text);
    } else {
      append_cell(out, cell_to_text(cells[i]));
    }
  }
  return out;
}

std::string render_row(const std::vector<sql::SqlValue>& row) {
  std::vector<CellView> cells;
  cells.reserve(row.size());
  for (const sql::SqlValue& value : row) cells.push_back(cell_view(value));
  return render_row(cells);
}

std::string render_table(const QueryResult& result) {
  std::string out = render_header(result.columns);
  for (const std::vector<sql::SqlValue>& row : result.rows) {
    out.push_back('\n');
    out.append(render_row(row));
  }
  return out;
}

std::string render_preview(const QueryPreview& preview) {
  std::string out = render_header(preview.columns);
  // These rows are already text, so they skip append_cell.
  for (const std::string& row : preview.rows) {
    out.push_back('\n');
    out.append(row);
  }
  return out;
}

}  // namespace kivo::store
