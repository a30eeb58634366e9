/*
 * Builds lookups over a token table's values. TextIds gives each distinct text a dense id through
 * a slot table whose slots hold a 32-bit hash tag and the id plus one. Cooccurrence numbers table
 * values by entry and other values from table_size_ up, keeps each distinct row of two or more
 * ids, and on seal turns the rows into, for each id, the ids that shared a row with it; add_rows
 * comes before seal, and companions and stood_with after it. EmailIndex finds a value holding '@'
 * by its lower-cased form, and LinkedValues groups values under keys once sealed.
 */
#include "pseudo/cooccurrence.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "base/parallel.hpp"
#include "base/unicode.hpp"

namespace kivo::pseudo {

namespace {

uint32_t tag_of(std::string_view text) {
  // The upper 32 bits of the standard hash make the tag kept in each slot beside the id.
  return static_cast<uint32_t>(std::hash<std::string_view>{}(text) >> 32);
}

}  // namespace

// ---- TextIds -------------------------------------------------------------

TextIds::Slot* TextIds::find_slot(std::string_view text, uint32_t tag) const {
  return slots_.find(tag, [&](const Slot& held) { return texts_[held.id - 1] == text; });
}

TextIds::Added TextIds::add(std::string_view text, bool copy) {
  // The first add makes the table's first slots; find, which may run on a table never added to,
  // checks for null as well.
  if (slots_.slot_count() == 0) slots_.grow_to(0);
  const uint32_t tag = tag_of(text);
  Slot* slot = find_slot(text, tag);
  // A text already held keeps its id and is not copied again.
  if (slot->taken()) return {slot->id - 1, false};
  // Keeps at most half the slots taken: with 8 slots, a fifth text makes (4 + 1) * 2 = 10 > 8 and
  // grows them; the slot found before belongs to the old slots, so it is looked for again.
  if ((texts_.size() + 1) * 2 > slots_.slot_count()) {
    slots_.grow_to(texts_.size() + 1);
    slot = find_slot(text, tag);
  }
  // The copy lives in the arena, so the id's text no longer rests on the caller's buffer; memcpy
  // is skipped for an empty text, whose data may be null.
  if (copy) {
    char* at = arena_.reserve(text.size());
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    text = std::string_view(at, text.size());
  }
  texts_.push_back(text);
  *slot = {tag, static_cast<uint32_t>(texts_.size())};
  return {static_cast<uint32_t>(texts_.size() - 1), true};
}

void TextIds::reserve(size_t more) {
  slots_.grow_to(texts_.size() + more);
  texts_.reserve(texts_.size() + more);
}

std::optional<uint32_t> TextIds::find(std::string_view text) const {
  const Slot* slot = find_slot(text, tag_of(text));
  if (slot == nullptr || !slot->taken()) return std::nullopt;
  return slot->id - 1;
}

// ---- Cooccurrence --------------------------------------------------------

Cooccurrence::Cooccurrence(const TokenTable& table)
    : table_(table), table_size_(table.size()), listed_(table.size(), 0) {}

// Values not in the table are numbered after it: with 100 entries the first such value gets id
// 100, and listed_ grows with each so it stays indexed by id.
uint32_t Cooccurrence::id_for_missing(std::string_view value) {
  const TextIds::Added added = others_.add(value);
  if (added.is_new) listed_.push_back(0);
  return static_cast<uint32_t>(table_size_ + added.id);
}

void Cooccurrence::add_rows(std::string_view texts, std::span<const size_t> ends,
                            std::span<const size_t> sizes) {
  constexpr uint32_t kMissing = UINT32_MAX;
  row_.resize(ends.size());
  size_t k = 0;
  table_.in_batches(texts, ends, [&](std::string_view value, uint64_t hash) {
    // An entry at or past table_size_, the size taken at construction, is numbered like a missing
    // value, so ids below table_size_ stay table entries.
    const std::optional<size_t> entry = table_.find(value, hash);
    row_[k++] = entry && *entry < table_size_ ? static_cast<uint32_t>(*entry) : kMissing;
  });
  // Missing values get their ids in a second pass, in row order, once the batched lookups are all
  // made.
  for (size_t i = 0, begin = 0; i < ends.size(); begin = ends[i++]) {
    if (row_[i] == kMissing) row_[i] = id_for_missing(texts.substr(begin, ends[i] - begin));
  }
  size_t at = 0;
  // sizes splits the values into rows: with {2, 1}, values 0 and 1 form a row and value 2 stands
  // alone; every value is marked listed, but a lone value has no companion, so its row is not
  // kept.
  for (const size_t size : sizes) {
    for (size_t i = at; i < at + size; ++i) listed_[row_[i]] = 1;
    if (size >= 2) keep_row(std::span<const uint32_t>(row_).subspan(at, size));
    at += size;
  }
}

void Cooccurrence::keep_row(std::span<const uint32_t> row) {
  // The tag hashes the row's ids as bytes and same compares them in order, so the same ids in
  // another order make a second row.
  const auto tag =
      static_cast<uint32_t>(std::hash<std::string_view>{}(std::string_view(
                                reinterpret_cast<const char*>(row.data()), row.size_bytes())) >>
                            32);
  auto same = [&](const RowSlot& held) {
    const size_t end = row_ends_[held.row - 1], begin = held.row > 1 ? row_ends_[held.row - 2] : 0;
    return std::equal(row.begin(), row.end(), rows_.begin() + static_cast<ptrdiff_t>(begin),
                      rows_.begin() + static_cast<ptrdiff_t>(end));
  };
  if (rows_held_.slot_count() == 0) rows_held_.grow_to(0);
  RowSlot* slot = rows_held_.find(tag, same);
  if (slot->taken()) return;
  if ((row_ends_.size() + 1) * 2 > rows_held_.slot_count()) {
    rows_held_.grow_to(row_ends_.size() + 1);
    slot = rows_held_.find(tag, same);
  }
  if (row_ends_.size() >= UINT32_MAX) throw std::length_error("too many identifier rows");
  rows_.insert(rows_.end(), row.begin(), row.end());
  row_ends_.push_back(rows_.size());
  *slot = {tag, static_cast<uint32_t>(row_ends_.size())};
}

// Each range of values walks all rows and takes only its own values' pairs,
// so the ranges write apart and every list keeps the order of the rows.
// After the count the ranges are cut to hold about as many pairs each: the
// first values, a column of first names, stand with far more than the rest.
void Cooccurrence::seal(size_t workers) {
  // The rows are each held once already; their index goes before the lists
  // take their room.
  rows_held_ = store::ProbeTable<RowSlot>(0);
  const size_t n = size();
  const size_t parts = std::max<size_t>(1, std::min(workers, n));
  std::vector<size_t> bounds(parts + 1);  // range p: values bounds[p] .. bounds[p + 1] - 1
  // The count splits the values evenly: n = 10 and 3 parts give bounds 0, 3, 6, 10.
  for (size_t p = 0; p <= parts; ++p) bounds[p] = n * p / parts;
  auto each_pair = [&](size_t low, size_t high, auto take) {
    // A pair is taken for each place of v in a row and each other place holding another id, so row
    // {a, b, a} gives a two b's and b two a's; the repeats go below.
    for (size_t r = 0, begin = 0; r < row_ends_.size(); begin = row_ends_[r++]) {
      const size_t end = row_ends_[r];
      for (size_t i = begin; i < end; ++i) {
        const uint32_t v = rows_[i];
        if (v < low || v >= high) continue;
        for (size_t j = begin; j < end; ++j)
          if (rows_[j] != v) take(v, rows_[j]);
      }
    }
  };
  start_.assign(n + 1, 0);
  // Each part raises start_ only for its own values, so no two parts write one counter.
  run_in_parallel(parts, [&](size_t p) {
    each_pair(bounds[p], bounds[p + 1], [&](uint32_t v, uint32_t) { ++start_[v + 1]; });
  });
  for (size_t v = 0; v < n; ++v) start_[v + 1] += start_[v];
  const size_t pairs = start_[n];
  auto cut = [&](size_t pieces) {
    std::vector<size_t> at(pieces + 1, n);
    for (size_t p = 0; p < pieces; ++p) {
      // Piece p starts at the first value whose list begins at or past its share: with 100 pairs
      // and 2 pieces, the first value starting at 50 or later.
      at[p] = static_cast<size_t>(
          std::lower_bound(start_.begin(), start_.end() - 1, pairs * p / pieces) - start_.begin());
    }
    at[0] = 0;
    return at;
  };
  bounds = cut(parts);
  companions_.resize(pairs);
  run_in_parallel(parts, [&](size_t p) {
    // Each part copies its values' starts and moves them on as it writes, so each list is filled
    // in row order.
    std::vector<size_t> at(start_.begin() + static_cast<ptrdiff_t>(bounds[p]),
                           start_.begin() + static_cast<ptrdiff_t>(bounds[p + 1]));
    each_pair(bounds[p], bounds[p + 1],
              [&](uint32_t v, uint32_t w) { companions_[at[v - bounds[p]]++] = w; });
  });
  rows_ = {};
  row_ends_ = {};
  row_ = {};
  // Each list without repeats, in the order first seen, in pieces taken by
  // the workers as they are free; a long list is also kept sorted, in its
  // piece until all are done.
  struct Sorted {
    std::vector<uint32_t> ids, lists;
    std::vector<size_t> ends;
  };
  std::vector<uint32_t> kept(n);  // a list holds fewer than n ids
  const std::vector<size_t> pieces = cut(parts * 8);
  std::vector<Sorted> sorted_pieces(pieces.size() - 1);
  run_in_pieces(parts, pieces.size() - 1, [&](size_t, size_t p) {
    std::vector<uint32_t> sorted;
    std::vector<uint8_t> seen;
    for (size_t v = pieces[p]; v < pieces[p + 1]; ++v) {
      uint32_t* list = companions_.data() + start_[v];
      const size_t size = start_[v + 1] - start_[v];
      sorted.assign(list, list + size);
      std::sort(sorted.begin(), sorted.end());
      sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
      seen.assign(sorted.size(), 0);
      size_t count = 0;
      // seen is indexed by an id's place in the sorted distinct copy, found by lower_bound, so one
      // byte marks each distinct id.
      for (size_t i = 0; i < size; ++i) {
        const auto place = static_cast<size_t>(
            std::lower_bound(sorted.begin(), sorted.end(), list[i]) - sorted.begin());
        if (seen[place]) continue;
        seen[place] = 1;
        list[count++] = list[i];
      }
      kept[v] = static_cast<uint32_t>(count);
      // Lists of kShortList ids or fewer are scanned by stood_with; longer ones keep the sorted
      // copy.
      if (count <= kShortList) continue;
      Sorted& piece = sorted_pieces[p];
      piece.ids.push_back(static_cast<uint32_t>(v));
      piece.lists.insert(piece.lists.end(), sorted.begin(), sorted.end());
      piece.ends.push_back(piece.lists.size());
    }
  });
  size_t total = 0;
  // Each list's new start is at most its old one, since no list grew, so moving them in order of v
  // never overwrites a list not yet moved; memmove allows the overlap.
  for (size_t v = 0; v < n; ++v) {
    const size_t from = start_[v];
    start_[v] = total;
    if (kept[v] == 0) continue;
    std::memmove(companions_.data() + total, companions_.data() + from, kept[v] * sizeof(uint32_t));
    total += kept[v];
  }
  start_[n] = total;
  companions_.resize(total);
  // A smaller copy costs both sizes while it is made: worth it only where
  // the repeats left out were many.
  if (total < pairs - pairs / 4) companions_.shrink_to_fit();
  // Pieces are joined in order and each lists its ids ascending, so sorted_ids_ ends ascending for
  // stood_with's lower_bound.
  size_t long_lists = 0, sorted_size = 0;
  for (const Sorted& piece : sorted_pieces) {
    long_lists += piece.ids.size();
    sorted_size += piece.lists.size();
  }
  sorted_ids_.reserve(long_lists);
  sorted_starts_.reserve(long_lists + 1);
  sorted_starts_.push_back(0);
  sorted_.reserve(sorted_size);
  for (Sorted& piece : sorted_pieces) {
    const size_t base = sorted_.size();
    sorted_ids_.insert(sorted_ids_.end(), piece.ids.begin(), piece.ids.end());
    for (const size_t end : piece.ends) sorted_starts_.push_back(base + end);
    sorted_.insert(sorted_.end(), piece.lists.begin(), piece.lists.end());
    piece = {};
  }
}

std::optional<uint32_t> Cooccurrence::id_of(std::string_view value) const {
  if (const std::optional<size_t> entry = table_.find(value); entry && *entry < table_size_) {
    // A table value that stood in no added row has no id.
    return listed_[*entry] ? std::optional<uint32_t>(static_cast<uint32_t>(*entry)) : std::nullopt;
  }
  if (const std::optional<uint32_t> other = others_.find(value))
    return static_cast<uint32_t>(table_size_ + *other);
  return std::nullopt;
}

std::string_view Cooccurrence::value(uint32_t id) const {
  return id < table_size_ ? table_[id].value : others_[static_cast<uint32_t>(id - table_size_)];
}

void Cooccurrence::release() {
  others_ = TextIds();
  std::vector<uint8_t>().swap(listed_);
  std::vector<uint32_t>().swap(rows_);
  std::vector<size_t>().swap(row_ends_);
  rows_held_ = store::ProbeTable<RowSlot>(0);
  std::vector<uint32_t>().swap(row_);
  std::vector<size_t>().swap(start_);
  std::vector<uint32_t>().swap(companions_);
  std::vector<uint32_t>().swap(sorted_ids_);
  std::vector<size_t>().swap(sorted_starts_);
  std::vector<uint32_t>().swap(sorted_);
}

std::span<const uint32_t> Cooccurrence::companions(std::string_view value) const {
  const std::optional<uint32_t> id = id_of(value);
  return id ? of(companions_, *id) : std::span<const uint32_t>();
}

bool Cooccurrence::stood_with(uint32_t value, uint32_t companion) const {
  const std::span<const uint32_t> list = of(companions_, value);
  // Short lists are scanned; a longer one is found among sorted_ids_, and only its sorted copy is
  // binary-searched.
  if (list.size() <= kShortList)
    return std::find(list.begin(), list.end(), companion) != list.end();
  const auto place = static_cast<size_t>(
      std::lower_bound(sorted_ids_.begin(), sorted_ids_.end(), value) - sorted_ids_.begin());
  const auto begin = sorted_.begin() + static_cast<ptrdiff_t>(sorted_starts_[place]);
  const auto end = sorted_.begin() + static_cast<ptrdiff_t>(sorted_starts_[place + 1]);
  return std::binary_search(begin, end, companion);
}

// ---- EmailIndex ----------------------------------------------------------

EmailIndex::Slot* EmailIndex::find_slot(std::string_view lowered, uint32_t tag) const {
  return slots_.find(tag, [&](const Slot& held) {
    // Slots keep only the entry, so a probe lowers the table's value again to compare it instead
    // of keeping every lowered text.
    return unicode::to_lower(table_[held.entry - 1].value) == lowered;
  });
}

EmailIndex::EmailIndex(const TokenTable& table, size_t workers) : table_(table) {
  // The lower-case forms in parts, each part's texts one after another.
  struct Part {
    std::string texts;
    std::vector<size_t> ends;
    std::vector<uint32_t> entries, tags;
  };
  constexpr size_t kPiece = size_t{1} << 14;
  // Entries are lowered in parallel, in pieces of 16384; only values holding '@' are taken.
  const size_t pieces = (table.size() + kPiece - 1) / kPiece;
  std::vector<Part> parts(pieces);
  run_in_pieces(std::max<size_t>(1, std::min(workers, pieces)), pieces, [&](size_t, size_t p) {
    Part& part = parts[p];
    for (size_t e = p * kPiece; e < std::min(table.size(), (p + 1) * kPiece); ++e) {
      std::string_view value = table[e].value;
      if (value.find('@') == std::string_view::npos) continue;
      const size_t begin = part.texts.size();
      part.texts += unicode::to_lower(value);
      part.ends.push_back(part.texts.size());
      part.entries.push_back(static_cast<uint32_t>(e));
      part.tags.push_back(tag_of(std::string_view(part.texts).substr(begin)));
    }
  });
  size_t total = 0;
  for (const Part& part : parts) total += part.ends.size();
  // The slots are sized once for every lowered text, then filled in entry order, so among values
  // equal once lowered the lowest entry is the one found.
  slots_.grow_to(total);
  for (Part& part : parts) {
    for (size_t i = 0, begin = 0; i < part.ends.size(); begin = part.ends[i++]) {
      const std::string_view lowered =
          std::string_view(part.texts).substr(begin, part.ends[i] - begin);
      Slot* slot = find_slot(lowered, part.tags[i]);
      if (!slot->taken()) *slot = {part.tags[i], part.entries[i] + 1};
    }
    part = {};
  }
}

std::optional<std::string_view> EmailIndex::find(std::string_view lowered) const {
  // lowered must already be lower-cased; only the table's side is lowered here.
  const Slot* slot = find_slot(lowered, tag_of(lowered));
  if (slot == nullptr || !slot->taken()) return std::nullopt;
  return table_[slot->entry - 1].value;
}

// ---- LinkedValues --------------------------------------------------------

void LinkedValues::add(std::string_view key, std::string_view value) {
  const uint32_t id = keys_.add(key).id;
  // The value is copied into the arena, so it need not outlive the call.
  char* at = arena_.reserve(value.size());
  if (!value.empty()) std::memcpy(at, value.data(), value.size());
  added_.emplace_back(id, std::string_view(at, value.size()));
}

void LinkedValues::seal() {
  start_.assign(keys_.size() + 1, 0);
  // A counting sort by key: (k1, a), (k2, b), (k1, c) give start_ {0, 2, 3} and values_ a, c, b,
  // each key's values in the order added.
  for (const auto& [key, value] : added_) ++start_[key + 1];
  for (size_t k = 0; k < keys_.size(); ++k) start_[k + 1] += start_[k];
  values_.resize(added_.size());
  std::vector<size_t> at(start_.begin(), start_.end() - 1);
  for (const auto& [key, value] : added_) values_[at[key]++] = value;
  added_ = {};
}

std::span<const std::string_view> LinkedValues::values_of(std::string_view key) const {
  const std::optional<uint32_t> id = keys_.find(key);
  if (!id) return {};
  return std::span<const std::string_view>(values_).subspan(start_[*id],
                                                            start_[*id + 1] - start_[*id]);
}

}  // namespace kivo::pseudo
