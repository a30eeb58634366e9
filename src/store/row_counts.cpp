#include "store/row_counts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

#include "base/parallel.hpp"
#include "store/text_table.hpp"
#include "store/vault.hpp"

namespace kivo::store {

// The rows of one column per distinct cell text (CAST AS TEXT, by its
// bytes). An open-addressing table in memory that asks for huge pages, each
// slot holding the first bytes of its text: a count per row costs one random
// read of the table (and one of the text when it is longer than the slot's
// head), where nodes and pages of their own made it several (and page-table
// walks are dear on a virtual machine).
class CellCounts {
 public:
  // `cells`: the cells it is about to count, when known.
  explicit CellCounts(size_t cells = 0) : cells_(cells) { slots_.grow_to(0); }

  void add(std::string_view text) { add(std::hash<std::string_view>{}(text), text, 1); }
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
  // The entries of a table of 2 MiB, at most half full.
  static constexpr size_t kHugeEntries = (size_t{2} << 20) / sizeof(Slot) / 2;

  void add(uint64_t hash, std::string_view text, uint64_t rows) {
    Slot* slot = find(hash, text);
    if (slot->rows > 0) {
      slot->rows += rows;
      return;
    }
    if ((used_ + 1) * 2 > slots_.slot_count()) {
      // Past its first slots, a table about to count many cells grows
      // straight to the size that takes huge pages: the sizes in between
      // were faulted in a page at a time (about 3 MB, some 10 ms a table on
      // a virtual machine).
      slots_.grow_to(std::max(used_ + 1, std::min(cells_, kHugeEntries)));
      slot = find(hash, text);
    }
    *slot = {hash, rows, static_cast<uint32_t>(text.size()), {}, nullptr};
    text.copy(slot->head, kHead);
    if (text.size() > kHead) {
      // The whole text is kept as the value of column pairs: blocks that never move.
      texts_.add(text, {});
      slot->text = texts_[texts_.size() - 1].value.data();
    }
    ++used_;
  }

  Slot* find(uint64_t hash, std::string_view text) const {
    // Texts longer than 4 GiB cannot be cells (SQLite's limit is 2 GiB).
    // Views compared, not memcmp: an empty text may have no bytes at all.
    return slots_.find(hash, [text](const Slot& slot) {
      const size_t head = std::min(text.size(), kHead);
      return slot.size == text.size() &&
             std::string_view(slot.head, head) == text.substr(0, head) &&
             (text.size() <= kHead ||
              std::string_view(slot.text + kHead, text.size() - kHead) == text.substr(kHead));
    });
  }

  ProbeTable<Slot> slots_{kFirstSlots};
  size_t cells_;
  size_t used_ = 0;
  ColumnPairs texts_;
};

// A column's counts in tables of their own, each holding the texts whose
// hash picks it: counted apart at once, each table a fraction of the
// column's size, and looked up without being joined.
class SplitCounts {
 public:
  explicit SplitCounts(std::vector<CellCounts> parts) : parts_(std::move(parts)) {}
  // Which of `parts` tables holds the text of `hash`.
  static size_t part_of(uint64_t hash, size_t parts) { return share_of(hash, parts); }
  uint64_t rows(std::string_view text) const {
    return parts_[part_of(std::hash<std::string_view>{}(text), parts_.size())].rows(text);
  }
  size_t bytes() const {
    size_t total = 0;
    for (const CellCounts& part : parts_) total += part.bytes();
    return total;
  }

 private:
  std::vector<CellCounts> parts_;
};

namespace {

std::string cell_of(const std::string& column) {
  return fmt::format("CAST({} AS TEXT)", sql::quote_identifier(column));
}

// Hands the cells of `rows` (a statement whose only column is the cell) to
// `take`, NULL cells left out. False when it stopped early: `take` said
// that what it holds grew too large.
template <class Take>
Result<bool> take_cells(sql::Statement& rows, Take take) {
  while (true) {
    auto more = rows.step();
    if (!more) return fail(more.error());
    if (!*more) return true;
    if (rows.column_type(0) == sql::Type::Null) continue;
    auto text = rows.column_text_view(0);
    if (!text) return fail(text.error());
    if (!take(*text)) return false;
  }
}

// take_cells() counting into `counts`; `more_bytes` is asked about each growth.
template <class MoreBytes>
Result<bool> count_rows(sql::Statement& rows, CellCounts& counts, MoreBytes more_bytes) {
  return take_cells(rows, [&](std::string_view text) {
    const size_t before = counts.bytes();
    counts.add(text);
    return counts.bytes() == before || more_bytes(counts.bytes() - before);
  });
}

// Every row's cell of the column, counted by its bytes in one pass; nullptr
// as soon as the counts outgrow `max_bytes`, since they could not be kept.
Result<std::shared_ptr<SplitCounts>> read_counts(sql::Database& replica, const std::string& table,
                                                 const std::string& column, size_t max_bytes) {
  auto rows = replica.prepare(
      fmt::format("SELECT {} FROM {}", cell_of(column), sql::quote_identifier(table)));
  if (!rows) return fail(rows.error());
  std::vector<CellCounts> counts(1);
  auto whole = count_rows(*rows, counts[0], [&](size_t) { return counts[0].bytes() <= max_bytes; });
  if (!whole) return fail(whole.error());
  if (!*whole) return nullptr;
  return std::make_shared<SplitCounts>(std::move(counts));
}

}  // namespace

VaultCache& shared_row_count_cache() {
  static VaultCache cache(size_t{256} << 20);
  return cache;
}

std::optional<std::shared_ptr<SplitCounts>> RowCounter::count_in_parts(const std::string& table,
                                                                       const std::string& column) {
  if (!open_more_ || split_.most < 2) return std::nullopt;
  auto span = sql::rowid_span(*replica_, table);
  if (!span || !*span) return std::nullopt;
  const sql::RowidSpan& rowids = **span;
  const size_t parts = split_.most;
  // The rowids less one (2^64 of them would not fit); tables with fewer
  // than from_rows are counted in one pass.
  const uint64_t span_less_one =
      static_cast<uint64_t>(rowids.rows.last) - static_cast<uint64_t>(rowids.rows.first);
  if (span_less_one < std::max<uint64_t>(split_.from_rows, parts) - 1) return std::nullopt;
  const std::vector<sql::RowidRange> ranges = sql::split_rowids(rowids.rows, parts);
  std::vector<sql::Database> more;
  for (size_t part = 1; part < parts; ++part) {
    auto opened = open_more_();
    if (!opened) return std::nullopt;
    more.push_back(std::move(*opened));
  }
  // Every connection was opened while the file had the identity the counts
  // are kept under, so all of them read that one file.
  if (!items_->may_keep()) return std::nullopt;

  const std::string select =
      fmt::format("SELECT {0} FROM {1} WHERE {2} >= ?1 AND {2} <= ?2", cell_of(column),
                  sql::quote_identifier(table), rowids.rowid);
  // First each part reads its rowid range and sorts its cells by their
  // hash into one box per table; then each table counts the cells of its
  // boxes. A table is a fraction of the column's size (so a count is a read
  // of a small table), and no table is joined to another. The boxes hold
  // every cell's text for a moment: together they may hold twice the bound
  // before the parts stop.
  const size_t max_bytes = items_->max_bytes();
  std::atomic<size_t> held{0};
  std::atomic<bool> stopped{false};
  std::vector<std::vector<ColumnPairs>> boxes(parts);
  run_in_parallel(parts, [&](size_t part) {
    std::vector<ColumnPairs>& mine = boxes[part];
    mine.resize(parts);
    sql::Database& db = part == 0 ? *replica_ : more[part - 1];
    auto rows = db.prepare(select);
    bool whole =
        rows && rows->bind_int(1, ranges[part].first) && rows->bind_int(2, ranges[part].last);
    if (whole) {
      auto read = take_cells(*rows, [&](std::string_view text) {
        ColumnPairs& box = mine[SplitCounts::part_of(std::hash<std::string_view>{}(text), parts)];
        const size_t before = box.bytes();
        box.add(text, {});
        const size_t grown = box.bytes() - before;
        return grown == 0 || (!stopped.load() && held.fetch_add(grown) + grown <= 2 * max_bytes);
      });
      whole = read && *read;
    }
    if (!whole) stopped = true;
  });
  if (stopped) return std::nullopt;
  // The counts only grow: once they pass the bound, they cannot be kept.
  std::atomic<size_t> counted{0};
  std::vector<CellCounts> counts;
  for (size_t table = 0; table < parts; ++table) {
    size_t cells = 0;
    for (const std::vector<ColumnPairs>& part : boxes) cells += part[table].size();
    counts.emplace_back(cells);
  }
  run_in_parallel(parts, [&](size_t table) {
    for (std::vector<ColumnPairs>& part : boxes) {
      const ColumnPairs& box = part[table];
      for (size_t i = 0; i < box.size(); ++i) {
        const size_t before = counts[table].bytes();
        counts[table].add(box[i].value);
        const size_t grown = counts[table].bytes() - before;
        if (grown > 0 && counted.fetch_add(grown) + grown > max_bytes) return;
      }
      part[table] = ColumnPairs();
    }
  });
  if (counted.load() > max_bytes) return nullptr;
  return std::make_shared<SplitCounts>(std::move(counts));
}

Result<std::shared_ptr<const SplitCounts>> RowCounter::kept_counts(const std::string& table,
                                                                   const std::string& column) {
  const std::string item = counts_item(table, column);
  const std::string too_many = beyond_bound_item(table, column);
  auto counts = std::static_pointer_cast<const SplitCounts>(items_->find(item));
  if (counts) return counts;
  // Counting a whole column costs several counts by SQL: it is done only
  // when the counts can be kept, and once per file version when they
  // cannot.
  if (items_->find(too_many) || !items_->may_keep()) return nullptr;
  auto bytes = replica_->compares_texts_as_bytes(table, column);
  if (!bytes) return fail(bytes.error());
  if (!*bytes) return nullptr;
  // The parts give what the single pass gives; where they cannot tell
  // (a failure, memory), the single pass decides.
  auto read = count_in_parts(table, column);
  if (!read) {
    auto single = read_counts(*replica_, table, column, items_->max_bytes());
    if (!single) return fail(single.error());
    read = std::move(*single);
  }
  if (!*read) {
    items_->keep(too_many, std::make_shared<const bool>(true), [] { return sizeof(bool); });
    return nullptr;
  }
  counts = std::move(*read);
  items_->keep(item, counts, [raw = counts.get()] { return raw->bytes(); });
  return counts;
}

std::string RowCounter::counts_item(const std::string& table, const std::string& column) {
  return fmt::format("rows\n{}\n{}", table, column);
}

std::string RowCounter::beyond_bound_item(const std::string& table, const std::string& column) {
  return fmt::format("rows beyond the bound\n{}\n{}", table, column);
}

bool RowCounter::may_count_whole(const std::string& table, const std::string& column) const {
  return items_ && !items_->find(counts_item(table, column)) &&
         !items_->find(beyond_bound_item(table, column)) && items_->may_keep();
}

void RowCounter::count_ahead(const std::string& table, const std::string& column) {
  if (items_) (void)kept_counts(table, column);
}

Result<std::vector<uint64_t>> RowCounter::count(const std::string& table, const std::string& column,
                                                const std::vector<std::string_view>& texts) {
  if (texts.empty() || !items_) return count_by_sql(table, column, texts);
  auto counts = kept_counts(table, column);
  if (!counts) return fail(counts.error());
  if (!*counts) return count_by_sql(table, column, texts);
  std::vector<uint64_t> out;
  out.reserve(texts.size());
  for (std::string_view text : texts) out.push_back((*counts)->rows(text));
  return out;
}

namespace {

// The sums of the rows whose cell is each of `texts` (?1 to ?n), over the
// rows `where` picks besides: the rows holding any of them are picked under
// the column's own collation, then each sum counts those that
// `CAST(column AS TEXT) = text` holds for (the subquery's column keeps that
// collation), as a count per text would. A table without such rows sums to
// NULL, read as 0.
Result<sql::Statement> prepare_sums(sql::Database& db, const std::string& table,
                                    const std::string& column, size_t texts,
                                    std::string_view where) {
  const std::string cell = cell_of(column);
  std::string sums;
  std::string params;
  for (size_t i = 0; i < texts; ++i) {
    sums += fmt::format("{}SUM(cell = ?{})", i > 0 ? ", " : "", i + 1);
    params += fmt::format("{}?{}", i > 0 ? ", " : "", i + 1);
  }
  return db.prepare(fmt::format("SELECT {} FROM (SELECT {} AS cell FROM {} WHERE {}{} IN ({}))",
                                sums, cell, sql::quote_identifier(table), where, cell, params));
}

Result<std::vector<uint64_t>> read_sums(sql::Statement& sums,
                                        const std::vector<std::string_view>& texts) {
  for (size_t i = 0; i < texts.size(); ++i) {
    if (auto ok = sums.bind_text(static_cast<int>(i + 1), texts[i]); !ok) return fail(ok.error());
  }
  std::vector<uint64_t> out(texts.size(), 0);
  auto row = sums.step();
  if (!row) return fail(row.error());
  if (!*row) return out;
  for (size_t i = 0; i < texts.size(); ++i) {
    out[i] = static_cast<uint64_t>(sums.column_int(static_cast<int>(i)));
  }
  return out;
}

}  // namespace

Result<std::vector<uint64_t>> RowCounter::count_by_sql(const std::string& table,
                                                       const std::string& column,
                                                       const std::vector<std::string_view>& texts) {
  // One pass over the table for all texts.
  if (texts.empty()) {
    auto count = replica_->prepare(fmt::format("SELECT COUNT(*) FROM {} WHERE {} = ?1",
                                               sql::quote_identifier(table), cell_of(column)));
    if (!count) return fail(count.error());
    return std::vector<uint64_t>();
  }
  auto sums = prepare_sums(*replica_, table, column, texts.size(), "");
  if (!sums) return fail(sums.error());
  return read_sums(*sums, texts);
}

Result<std::vector<uint64_t>> RowCounter::count_apart(const std::string& table,
                                                      const std::string& column,
                                                      const std::vector<std::string_view>& texts) {
  if (texts.empty() || !items_ || !open_more_ || split_.most < 2) {
    return count_by_sql(table, column, texts);
  }
  auto span = sql::rowid_span(*replica_, table);
  if (!span || !*span) return count_by_sql(table, column, texts);
  const sql::RowidSpan& rowids = **span;
  const size_t parts = split_.most;
  const uint64_t span_less_one =
      static_cast<uint64_t>(rowids.rows.last) - static_cast<uint64_t>(rowids.rows.first);
  if (span_less_one < std::max<uint64_t>(split_.from_rows, parts) - 1) {
    return count_by_sql(table, column, texts);
  }
  const std::vector<sql::RowidRange> ranges = sql::split_rowids(rowids.rows, parts);
  std::vector<sql::Database> more;
  for (size_t part = 1; part < parts; ++part) {
    auto opened = open_more_();
    if (!opened) return count_by_sql(table, column, texts);
    more.push_back(std::move(*opened));
  }
  // Every connection was opened while the file had the identity seen
  // before the replica was, so all of them read that one file.
  if (!items_->may_keep()) return count_by_sql(table, column, texts);
  const std::string where = fmt::format("{0} >= ?{1} AND {0} <= ?{2} AND ", rowids.rowid,
                                        texts.size() + 1, texts.size() + 2);
  std::vector<std::optional<std::vector<uint64_t>>> sums(parts);
  run_in_parallel(parts, [&](size_t part) {
    sql::Database& db = part == 0 ? *replica_ : more[part - 1];
    auto statement = prepare_sums(db, table, column, texts.size(), where);
    if (!statement ||
        !statement->bind_int(static_cast<int>(texts.size() + 1), ranges[part].first) ||
        !statement->bind_int(static_cast<int>(texts.size() + 2), ranges[part].last)) {
      return;
    }
    if (auto read = read_sums(*statement, texts)) sums[part] = std::move(*read);
  });
  std::vector<uint64_t> out(texts.size(), 0);
  for (const auto& part : sums) {
    if (!part) return count_by_sql(table, column, texts);
    for (size_t i = 0; i < texts.size(); ++i) out[i] += (*part)[i];
  }
  return out;
}

}  // namespace kivo::store
