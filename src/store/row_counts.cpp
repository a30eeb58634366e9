#include "store/row_counts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "base/ascii.hpp"
#include "store/text_table.hpp"
#include "store/vault.hpp"

namespace kivo::store {

namespace {

// The rows of one column per distinct cell text (CAST AS TEXT, by its
// bytes). An open-addressing table in memory that asks for huge pages, each
// slot holding the first bytes of its text: a count per row costs one random
// read of the table (and one of the text when it is longer than the slot's
// head), where nodes and pages of their own made it several (and page-table
// walks are dear on a virtual machine).
class CellCounts {
 public:
  CellCounts() { slots_.grow_to(0); }

  void add(std::string_view text) {
    const uint64_t hash = std::hash<std::string_view>{}(text);
    Slot* slot = find(hash, text);
    if (slot->rows > 0) {
      ++slot->rows;
      return;
    }
    if ((used_ + 1) * 2 > slots_.slot_count()) {
      slots_.grow_to(used_ + 1);
      slot = find(hash, text);
    }
    *slot = {hash, 1, static_cast<uint32_t>(text.size()), {}, nullptr};
    std::memcpy(slot->head, text.data(), std::min(text.size(), kHead));
    if (text.size() > kHead) {
      // The whole text is kept as the value of column pairs: blocks that never move.
      texts_.add(text, {});
      slot->text = texts_[texts_.size() - 1].value.data();
    }
    ++used_;
  }
  uint64_t rows(std::string_view text) const {
    return find(std::hash<std::string_view>{}(text), text)->rows;
  }
  size_t bytes() const { return texts_.bytes() + slots_.bytes(); }

 private:
  static constexpr size_t kFirstSlots = 64;
  static constexpr size_t kHead = 20;
  struct Slot {
    uint64_t hash = 0;
    uint64_t rows = 0;  // 0: an empty slot
    uint32_t size = 0;
    char head[kHead] = {};       // the text's first bytes
    const char* text = nullptr;  // the whole text, when longer than the head
    bool taken() const { return rows != 0; }
  };

  Slot* find(uint64_t hash, std::string_view text) const {
    // Texts longer than 4 GiB cannot be cells (SQLite's limit is 2 GiB).
    return slots_.find(hash, [text](const Slot& slot) {
      return slot.size == text.size() &&
             std::memcmp(slot.head, text.data(), std::min(text.size(), kHead)) == 0 &&
             (text.size() <= kHead ||
              std::memcmp(slot.text + kHead, text.data() + kHead, text.size() - kHead) == 0);
    });
  }

  ProbeTable<Slot> slots_{kFirstSlots};
  size_t used_ = 0;
  ColumnPairs texts_;
};

std::string cell_of(const std::string& column) {
  return fmt::format("CAST({} AS TEXT)", sql::quote_identifier(column));
}

// Every row's cell of the column, counted by its bytes; nullptr as soon as
// the counts outgrow `max_bytes`, since they could not be kept.
Result<std::shared_ptr<const CellCounts>> read_counts(sql::Database& replica,
                                                      const std::string& table,
                                                      const std::string& column, size_t max_bytes) {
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
    if (counts->bytes() > max_bytes) return nullptr;
  }
  return counts;
}

}  // namespace

VaultCache& shared_row_count_cache() {
  static VaultCache cache(size_t{256} << 20);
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
    // Counting a whole column costs several counts by SQL: it is done only
    // when the counts can be kept.
    if (!items_->may_keep()) return count_by_sql(table, column, texts);
    auto bytes = compares_bytes(table, column);
    if (!bytes) return fail(bytes.error());
    if (!*bytes) return count_by_sql(table, column, texts);
    auto read = read_counts(*replica_, table, column, items_->max_bytes());
    if (!read) return fail(read.error());
    if (!*read) return count_by_sql(table, column, texts);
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
