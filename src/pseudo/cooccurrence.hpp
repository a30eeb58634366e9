// What the free-text pass knows of the identifier rows: which values stood
// in one row together (each value's companions, distinct, in the order first
// seen), the identifier values holding "@" by their lower-case form, and the
// values of a linked table's rows by their key.
// Values the token table holds are known by its entries, without a copy;
// others (one of several values equal under a column's collation) are kept
// once each, past them. Filled by one thread at a time, sealed, then only
// read: a sealed map may be shared between threads while the table does
// not change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "pseudo/tokens.hpp"
#include "store/text_table.hpp"

namespace kivo::pseudo {

// Distinct texts numbered 0, 1, ... in the order first added, their bytes
// kept in an arena: a few bytes and no allocation per text.
class TextIds {
 public:
  struct Added {
    uint32_t id;
    bool is_new;
  };
  Added add(std::string_view text) { return add(text, true); }
  // The same for a text that outlives the ids: it is kept as a view.
  Added add_view(std::string_view text) { return add(text, false); }
  // Room for `more` new texts: the table does not grow while they are added.
  void reserve(size_t more);
  std::optional<uint32_t> find(std::string_view text) const;
  std::string_view operator[](uint32_t id) const { return texts_[id]; }
  size_t size() const { return texts_.size(); }

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t id = 0;  // one past the text's id; 0 while the slot is free
    bool taken() const { return id != 0; }
  };
  Slot* find_slot(std::string_view text, uint32_t tag) const;
  Added add(std::string_view text, bool copy);

  std::vector<std::string_view> texts_;
  store::ProbeTable<Slot> slots_{64};
  store::TextArena arena_{size_t{64} << 10, size_t{16} << 20};
};

class Cooccurrence {
 public:
  // Values are looked up in `table` as it holds them now.
  explicit Cooccurrence(const TokenTable& table);

  // Rows of values, each cut at `ends` (each value's end offset in `texts`);
  // a row is the next `sizes[r]` values.
  void add_rows(std::string_view texts, std::span<const size_t> ends,
                std::span<const size_t> sizes);
  // Lays the companions out by value, on `workers` threads at once; called
  // once, after the last row. The result does not depend on `workers`.
  void seal(size_t workers);

  // The id of a value that stood in a row; ids are below size().
  std::optional<uint32_t> id_of(std::string_view value) const;
  std::string_view value(uint32_t id) const;
  size_t size() const { return listed_.size(); }
  // Did the value of this id stand in a row?
  bool listed(uint32_t id) const { return listed_[id] != 0; }
  // The companions of `value`, in the order first seen; empty for a value
  // never seen.
  std::span<const uint32_t> companions(std::string_view value) const;
  // Did `companion` stand in one row with `value`?
  bool stood_with(uint32_t value, uint32_t companion) const;
  // Frees what the map holds, once nothing will ask it again.
  void release();

 private:
  uint32_t id_for_missing(std::string_view value);
  void keep_row(std::span<const uint32_t> row);
  std::span<const uint32_t> of(const std::vector<uint32_t>& all, uint32_t value) const {
    return std::span<const uint32_t>(all).subspan(start_[value], start_[value + 1] - start_[value]);
  }

  const TokenTable& table_;
  const size_t table_size_;  // ids below it are the table's entries
  TextIds others_;           // values the table does not hold, by id - table_size_
  std::vector<uint8_t> listed_;
  // The rows of two or more values, one after another, each once, until
  // sealed: a row met again adds nothing.
  std::vector<uint32_t> rows_;
  std::vector<size_t> row_ends_;
  struct RowSlot {
    uint32_t hash = 0;
    uint32_t row = 0;  // one past the row's place in row_ends_; 0 while free
    bool taken() const { return row != 0; }
  };
  store::ProbeTable<RowSlot> rows_held_{1024};
  std::vector<uint32_t> row_;
  std::vector<size_t> start_;         // where each value's companions begin, once sealed
  std::vector<uint32_t> companions_;  // by value, in the order first seen
  // A list of at most this many is searched as it stands; a longer one is
  // kept sorted beside it as well: most values (an e-mail address, a phone
  // number) stand with a handful, a common first name with thousands.
  static constexpr size_t kShortList = 32;
  std::vector<uint32_t> sorted_ids_;   // the values of the longer lists, ascending
  std::vector<size_t> sorted_starts_;  // where each one's sorted list begins in sorted_
  std::vector<uint32_t> sorted_;       // those lists sorted, in the order of sorted_ids_
};

// Identifier values holding "@" by their lower-case form (the full Unicode
// mapping): of values equal but for case, the first given. Only the values'
// entries are kept, in slots filed under the hash of their lower-case form,
// which a look-up that meets the hash makes again: some 11 bytes a value.
// Looked up while `table` gains entries, as its look-ups may be.
class EmailIndex {
 public:
  // The values of `table` that hold "@", lower-cased on `workers` threads.
  EmailIndex(const TokenTable& table, size_t workers);
  // The value whose lower-case form is `lowered`.
  std::optional<std::string_view> find(std::string_view lowered) const;

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t entry = 0;  // one past the value's entry in the table; 0 while free
    bool taken() const { return entry != 0; }
  };
  Slot* find_slot(std::string_view lowered, uint32_t tag) const;

  const TokenTable& table_;
  store::ProbeTable<Slot> slots_{64, 75};
};

// A key text of a linked table -> the identifier values of its rows, in
// row order and column order, repeats kept. Filled, sealed, then only read.
class LinkedValues {
 public:
  // The next value of a row whose key is `key`.
  void add(std::string_view key, std::string_view value);
  // Lays the values out by key; called once, after the last.
  void seal();
  // The values of the rows whose key is `key`; empty for a key not seen.
  std::span<const std::string_view> values_of(std::string_view key) const;

 private:
  TextIds keys_;
  std::vector<std::pair<uint32_t, std::string_view>> added_;  // key, value until sealed
  std::vector<size_t> start_;             // where each key's values begin, once sealed
  std::vector<std::string_view> values_;  // by key, in the order added
  store::TextArena arena_{size_t{64} << 10, size_t{16} << 20};
};

}  // namespace kivo::pseudo
