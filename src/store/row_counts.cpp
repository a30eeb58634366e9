#include "store/row_counts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "base/ascii.hpp"

namespace kivo::store {

namespace {

// The rows of one column per distinct cell text (CAST AS TEXT, by its
// bytes), the texts kept in large blocks rather than one allocation each.
class CellCounts {
 public:
  void add(std::string_view text) {
    auto found = rows_.find(text);
    if (found != rows_.end()) {
      ++found->second;
      return;
    }
    rows_.emplace(stored(text), 1);
  }
  uint64_t rows(std::string_view text) const {
    auto found = rows_.find(text);
    return found == rows_.end() ? 0 : found->second;
  }
  // Estimated: each hash node holds a view, a count, a link and a hash.
  size_t bytes() const {
    return text_bytes_ + rows_.size() * 48 + rows_.bucket_count() * sizeof(void*);
  }

 private:
  static constexpr size_t kBlock = size_t{1} << 20;

  std::string_view stored(std::string_view text) {
    if (text.empty()) return {};
    char* at = nullptr;
    if (text.size() > kBlock / 4) {
      // A large text gets a block of its own, leaving the current block's
      // room to the texts after it.
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
      text_bytes_ += text.size();
      at = blocks_.back().get();
    } else {
      if (text.size() > left_) {
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
        text_bytes_ += kBlock;
        end_ = blocks_.back().get();
        left_ = kBlock;
      }
      at = end_;
      end_ += text.size();
      left_ -= text.size();
    }
    std::copy(text.begin(), text.end(), at);
    return {at, text.size()};
  }

  std::unordered_map<std::string_view, uint64_t> rows_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* end_ = nullptr;  // free room in the current block
  size_t left_ = 0;
  size_t text_bytes_ = 0;
};

std::string cell_of(const std::string& column) {
  return fmt::format("CAST({} AS TEXT)", sql::quote_identifier(column));
}

// Every row's cell of the column, counted by its bytes.
Result<std::shared_ptr<const CellCounts>> read_counts(sql::Database& replica,
                                                      const std::string& table,
                                                      const std::string& column) {
  auto rows = replica.prepare(
      fmt::format("SELECT {} FROM {}", cell_of(column), sql::quote_identifier(table)));
  if (!rows) return fail(rows.error());
  auto counts = std::make_shared<CellCounts>();
  while (true) {
    auto more = rows->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    if (rows->column_type(0) == sql::Type::Null) continue;
    auto text = rows->column_text_view(0);
    if (!text) return fail(text.error());
    counts->add(*text);
  }
  return counts;
}

}  // namespace

VaultCache& shared_row_count_cache() {
  static VaultCache cache(size_t{128} << 20);
  return cache;
}

Result<bool> RowCounter::compares_bytes(const std::string& table, const std::string& column) {
  // A view, or a name the table lacks (which SQL may read as a string
  // literal), has no declaration: it is counted by SQL.
  auto declared = replica_->column_metadata(table, column);
  if (!declared || !equal_ignoring_ascii_case(declared->collation, "BINARY")) return false;
  if (!utf8_) {
    // In another encoding the texts are compared after a conversion that
    // bytes read back as UTF-8 need not show.
    auto encoding = replica_->prepare("PRAGMA encoding");
    if (!encoding) return fail(encoding.error());
    auto row = encoding->step();
    if (!row) return fail(row.error());
    utf8_ = *row && encoding->column_text(0) == "UTF-8";
  }
  return *utf8_;
}

Result<std::vector<uint64_t>> RowCounter::count(const std::string& table, const std::string& column,
                                                const std::vector<std::string_view>& texts) {
  if (texts.empty() || !items_) return count_by_sql(table, column, texts);
  const std::string item = fmt::format("rows\n{}\n{}", table, column);
  auto counts = std::static_pointer_cast<const CellCounts>(items_->find(item));
  if (!counts) {
    auto bytes = compares_bytes(table, column);
    if (!bytes) return fail(bytes.error());
    if (!*bytes) return count_by_sql(table, column, texts);
    auto read = read_counts(*replica_, table, column);
    if (!read) return fail(read.error());
    counts = std::move(*read);
    items_->keep(item, counts, [raw = counts.get()] { return raw->bytes(); });
  }
  std::vector<uint64_t> out;
  out.reserve(texts.size());
  for (std::string_view text : texts) out.push_back(counts->rows(text));
  return out;
}

Result<std::vector<uint64_t>> RowCounter::count_by_sql(const std::string& table,
                                                       const std::string& column,
                                                       const std::vector<std::string_view>& texts) {
  // One pass over the table for all texts: the rows holding any of them are
  // picked under the column's own collation, then each sum counts those that
  // `CAST(column AS TEXT) = text` holds for (the subquery's column keeps that
  // collation), as a count per text would.
  const std::string cell = cell_of(column);
  std::string sums;
  std::string params;
  for (size_t i = 0; i < texts.size(); ++i) {
    sums += fmt::format("{}SUM(cell = ?{})", i > 0 ? ", " : "", i + 1);
    params += fmt::format("{}?{}", i > 0 ? ", " : "", i + 1);
  }
  auto count = replica_->prepare(
      texts.empty()
          ? fmt::format("SELECT COUNT(*) FROM {} WHERE {} = ?1", sql::quote_identifier(table), cell)
          : fmt::format("SELECT {} FROM (SELECT {} AS cell FROM {} WHERE {} IN ({}))", sums, cell,
                        sql::quote_identifier(table), cell, params));
  if (!count) return fail(count.error());
  std::vector<uint64_t> out(texts.size(), 0);
  if (texts.empty()) return out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (auto ok = count->bind_text(static_cast<int>(i + 1), texts[i]); !ok) {
      return fail(ok.error());
    }
  }
  auto row = count->step();
  if (!row) return fail(row.error());
  if (!*row) return out;
  // A table without rows sums to NULL, read as 0.
  for (size_t i = 0; i < texts.size(); ++i) {
    out[i] = static_cast<uint64_t>(count->column_int(static_cast<int>(i)));
  }
  return out;
}

}  // namespace kivo::store
