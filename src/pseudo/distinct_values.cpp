#include "pseudo/distinct_values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "base/parallel.hpp"
#include "platform/system.hpp"
#include "store/text_table.hpp"

namespace kivo::pseudo {

namespace {

// A text with its first 24 bytes beside it: most comparisons of a sort end
// there, without reaching into the scattered texts.
struct Keyed {
  uint64_t head[3];
  std::string_view text;
  bool same_head(const Keyed& other) const {
    return head[0] == other.head[0] && head[1] == other.head[1] && head[2] == other.head[2];
  }
};

// SQLite's BINARY order: the bytes as memcmp compares them, then the shorter
// first; std::string_view compares the same way. Heads padded with zeros
// never contradict it: they differ only where the texts do, or where one
// text ends before a byte that is not zero.
bool before(const Keyed& a, const Keyed& b) {
  if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
  if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
  if (a.head[2] != b.head[2]) return a.head[2] < b.head[2];
  return a.text < b.text;
}

}  // namespace

// One part's distinct texts, first in the order met, then sorted. The texts
// are copied into blocks that never move; the table, its index and the
// blocks are large allocations, which fault a huge page at a time (fresh
// small pages, faulted one by one, were most of the time spent here).
struct DistinctValues::Part {
  // Room for the texts of `rows` rows at first, or of a quarter million
  // (rowids may lie far apart): a table grown from small to large spends
  // more time moving and faulting in memory than finding.
  explicit Part(uint64_t rows) {
    slots.grow_to(std::min<uint64_t>(rows, uint64_t{1} << 18));
    capacity = std::max<uint64_t>(std::min<uint64_t>(rows, uint64_t{1} << 20), 1);
    keyed = platform::allocate_large(capacity * sizeof(Keyed));
  }

  // False when the part holds as many texts as a slot can number.
  bool add(std::string_view text) {
    const auto hash = static_cast<uint32_t>(std::hash<std::string_view>{}(text));
    auto same = [&](const Slot& slot) { return texts()[slot.place - 1].text == text; };
    Slot* slot = slots.find(hash, same);
    if (slot->taken()) return true;
    if (size == UINT32_MAX - 1) return false;
    if ((size + 1) * 2 > slots.slot_count()) {
      slots.grow_to(size + 1);
      slot = slots.find(hash, same);
    }
    if (size == capacity) {
      capacity = std::max<size_t>(capacity * 2, size_t{1} << 16);
      platform::LargeMemory more = platform::allocate_large(capacity * sizeof(Keyed));
      if (size > 0) std::memcpy(more.get(), texts(), size * sizeof(Keyed));
      keyed = std::move(more);
    }
    char* at = arena.reserve(text.size());
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    const std::string_view kept(at, text.size());
    texts()[size++] = {{word_at(kept, 0), word_at(kept, 8), word_at(kept, 16)}, kept};
    bytes += text.size();
    *slot = {hash, static_cast<uint32_t>(size)};
    return true;
  }
  // Sorted by their bytes; the table that found them is let go.
  void sort() {
    slots = store::ProbeTable<Slot>(0);
    std::sort(texts(), texts() + size, [](const Keyed& a, const Keyed& b) { return before(a, b); });
  }
  Keyed* texts() const { return static_cast<Keyed*>(keyed.get()); }

  struct Slot {
    uint32_t hash = 0;
    uint32_t place = 0;  // in the texts, plus one; 0 for a free slot
    bool taken() const { return place != 0; }
  };
  store::ProbeTable<Slot> slots{1024};
  store::TextArena arena{size_t{2} << 20};
  platform::LargeMemory keyed;
  size_t size = 0;
  size_t bytes = 0;  // of the texts held
  size_t capacity = 0;
};

DistinctValues::DistinctValues(std::vector<std::unique_ptr<Part>> parts)
    : parts_(std::move(parts)) {}
DistinctValues::DistinctValues(DistinctValues&&) noexcept = default;
DistinctValues& DistinctValues::operator=(DistinctValues&&) noexcept = default;
DistinctValues::~DistinctValues() = default;

size_t DistinctValues::count_bound() const {
  size_t count = 0;
  for (const auto& part : parts_) count += part->size;
  return count;
}

size_t DistinctValues::bytes_bound() const {
  size_t bytes = 0;
  for (const auto& part : parts_) bytes += part->bytes;
  return bytes;
}

void DistinctValues::each(const std::function<void(std::string_view)>& take) const {
  // The parts are sorted and each holds a text once: a merge that hands out
  // the least head and steps past it in every part gives each text once.
  std::vector<size_t> at(parts_.size(), 0);
  while (true) {
    const Keyed* least = nullptr;
    for (size_t p = 0; p < parts_.size(); ++p) {
      if (at[p] == parts_[p]->size) continue;
      const Keyed& head = parts_[p]->texts()[at[p]];
      if (least == nullptr || before(head, *least)) least = &head;
    }
    if (least == nullptr) return;
    const Keyed taken = *least;
    for (size_t p = 0; p < parts_.size(); ++p) {
      if (at[p] == parts_[p]->size) continue;
      const Keyed& head = parts_[p]->texts()[at[p]];
      if (head.same_head(taken) && head.text == taken.text) ++at[p];
    }
    take(taken.text);
  }
}

namespace {

// One part's cells, rowids `rows.first` to `rows.last`, into `part`; false
// when anything failed, a cell is not valid UTF-8, or the read was stopped.
bool read_part(sql::Database& db, const std::string& select, sql::RowidRange rows,
               std::stop_token stop, DistinctValues::Part& part) {
  auto cells = db.prepare(select);
  if (!cells || !cells->bind_int(1, rows.first) || !cells->bind_int(2, rows.last)) return false;
  for (size_t n = 1;; ++n) {
    if (n % 4096 == 0 && stop.stop_requested()) return false;
    auto more = cells->step();
    if (!more) return false;
    if (!*more) return true;
    // The query's WHERE leaves no NULL; one would not be a value.
    if (cells->column_type(0) == sql::Type::Null) return false;
    auto text = cells->column_text_utf8_view(0);
    if (!text) return false;
    if (!part.add(*text)) return false;
  }
}

}  // namespace

std::string distinct_values_query(const store::Column& c) {
  const std::string column = sql::quote_identifier(c.column);
  return fmt::format("SELECT DISTINCT CAST({0} AS TEXT) FROM {1} WHERE {0} IS NOT NULL ORDER BY 1",
                     column, sql::quote_identifier(c.table));
}

std::optional<DistinctValues> read_distinct_in_parts(std::span<sql::Database> parts,
                                                     const store::Column& c,
                                                     std::stop_token stop) noexcept {
  try {
    if (parts.empty()) return std::nullopt;
    sql::Database& first = parts[0];
    // DISTINCT and ORDER BY compare under the column's collation.
    auto bytes = first.compares_texts_as_bytes(c.table, c.column);
    if (!bytes || !*bytes) return std::nullopt;
    auto span = sql::rowid_span(first, c.table);
    if (!span || !*span) return std::nullopt;
    const sql::RowidSpan& rowids = **span;
    const uint64_t span_less_one =
        static_cast<uint64_t>(rowids.rows.last) - static_cast<uint64_t>(rowids.rows.first);
    const size_t count = span_less_one < parts.size() - 1 ? 1 : parts.size();
    const std::vector<sql::RowidRange> ranges = sql::split_rowids(rowids.rows, count);
    const std::string column = sql::quote_identifier(c.column);
    const std::string select = fmt::format(
        "SELECT CAST({0} AS TEXT) FROM {1} WHERE {2} >= ?1 AND {2} <= ?2 AND {0} IS "
        "NOT NULL",
        column, sql::quote_identifier(c.table), rowids.rowid);

    std::vector<std::unique_ptr<DistinctValues::Part>> read(count);
    for (size_t p = 0; p < count; ++p)
      read[p] = std::make_unique<DistinctValues::Part>(static_cast<uint64_t>(ranges[p].last) -
                                                       static_cast<uint64_t>(ranges[p].first) + 1);
    std::atomic<bool> whole{true};
    run_in_parallel(count, [&](size_t p) {
      try {
        if (!read_part(parts[p], select, ranges[p], stop, *read[p])) {
          whole = false;
          return;
        }
        read[p]->sort();
      } catch (...) {
        whole = false;
      }
    });
    if (!whole || stop.stop_requested()) return std::nullopt;
    return DistinctValues(std::move(read));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kivo::pseudo
