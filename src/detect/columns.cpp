#include "detect/columns.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "base/sqlite.hpp"
#include "base/text_hash.hpp"
#include "base/unicode.hpp"
#include "detect/classify.hpp"
#include "store/meta.hpp"
#include "store/text_table.hpp"

namespace kivo::detect {

namespace {

constexpr size_t kSampleLimit = 2000;

// A column that was sampled but not accepted: a candidate for the link pass.
struct ColumnSample {
  std::string table;
  std::string column;
  std::vector<std::string> values;
};

using ValueSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

std::string declared_kind(std::string_view column) {
  if (column.find("email") != std::string_view::npos) return "email";
  if (column == "file") return "file";
  return "name";
}

// Every distinct non-NULL value of a column as text, blank values included.
std::string all_values_query(std::string_view table, std::string_view column) {
  return fmt::format("SELECT DISTINCT CAST({0} AS TEXT) FROM {1} WHERE {0} IS NOT NULL",
                     sql::quote_identifier(column), sql::quote_identifier(table));
}

// Every non-NULL value of a column as text, in rowid order, repeats included:
// the same texts as all_values_query's where texts compare as their bytes,
// read without SQLite's sorter.
std::string every_value_query(std::string_view table, std::string_view column) {
  return fmt::format("SELECT CAST({0} AS TEXT) FROM {1} WHERE {0} IS NOT NULL",
                     sql::quote_identifier(column), sql::quote_identifier(table));
}

Result<std::vector<std::string>> sample_column(sql::Database& db, std::string_view table,
                                               std::string_view column) {
  return sql::read_texts(db, sample_query(table, column, kSampleLimit));
}

// The column's non-NULL rows, up to `limit`: the count stops at the limit.
Result<uint64_t> non_null_rows(sql::Database& db, std::string_view table, std::string_view column,
                               size_t limit) {
  auto statement = db.prepare(
      fmt::format("SELECT count(*) FROM (SELECT 1 FROM {} WHERE {} IS NOT NULL LIMIT {})",
                  sql::quote_identifier(table), sql::quote_identifier(column), limit));
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  return *row ? static_cast<uint64_t>(statement->column_int(0)) : 0;
}

// Which of some columns of a table hold a blob, read in one pass over the
// table instead of one per column. A blob sorts after every other value and
// the empty blob first among blobs, so `c >= x''` holds for a blob alone,
// whatever the column's affinity or collation, and costs no function call
// per cell. Only a table where some row holds a blob is read a second time,
// to tell its columns apart. Where a query fails (a name the table lacks, too
// many columns for one statement), each column is tested by the statement of
// its own, which meets and reports the failure just as it would without this
// pass.
class TableBlobs {
 public:
  TableBlobs(sql::Database& db, std::string_view table, std::span<const std::string> columns)
      : db_(db), table_(table) {
    if (columns.empty()) return;
    std::string any, each;
    for (size_t i = 0; i < columns.size(); ++i) {
      const std::string quoted = sql::quote_identifier(columns[i]);
      fmt::format_to(std::back_inserter(any), "{}{} >= x''", i == 0 ? "" : " OR ", quoted);
      fmt::format_to(std::back_inserter(each), "{}max({} >= x'')", i == 0 ? "" : ", ", quoted);
    }
    const std::string from = sql::quote_identifier(table);
    auto found = db.prepare(fmt::format("SELECT 1 FROM {} WHERE {} LIMIT 1", from, any));
    if (!found) return;
    auto row = found->step();
    if (!row) return;
    if (!*row) {
      for (const std::string& column : columns) blob_.try_emplace(column, false);
      return;
    }
    auto which = db.prepare(fmt::format("SELECT {} FROM {}", each, from));
    if (!which) return;
    row = which->step();
    if (!row || !*row) return;
    for (size_t i = 0; i < columns.size(); ++i) {
      blob_.try_emplace(columns[i], which->column_int(static_cast<int>(i)) != 0);
    }
  }

  Result<bool> holds_blob(std::string_view column) {
    auto at = blob_.find(column);
    if (at == blob_.end()) return detect::holds_blob(db_, table_, column);
    return at->second;
  }

 private:
  sql::Database& db_;
  std::string table_;
  std::unordered_map<std::string, bool, TextHash, std::equal_to<>> blob_;
};

// The extra rules for kinds that a classifier alone accepts too readily: an
// account column must be mostly distinct, a name column large or varied,
// both measured against m, the column's non-NULL rows up to the sample's
// limit. A full sample of `sampled` distinct values already shows m, which
// is counted only for a shorter one.
Result<bool> accepted(sql::Database& db, std::string_view table, std::string_view column,
                      const Classification& found, size_t sampled) {
  if (found.kind != "account" && found.kind != "name") return true;
  uint64_t rows = kSampleLimit;
  if (sampled < kSampleLimit) {
    auto counted = non_null_rows(db, table, column, kSampleLimit);
    if (!counted) return std::unexpected(counted.error());
    rows = *counted;
  }
  const double d = static_cast<double>(sampled);
  const double m = static_cast<double>(rows);
  if (found.kind == "account") return d >= 0.5 * m;
  return d > 4 && (d >= 200 || d >= 0.3 * m);
}

bool is_declared(const store::Meta& meta, const std::string& table, const std::string& column) {
  return std::ranges::any_of(meta.known_identifiers, [&](const store::Column& known) {
    return known.table == table && known.column == column;
  });
}

// The distinct texts of the candidates' samples, each with its number in
// the order added. The link pass looks every cell of a found column up here,
// most of them in vain: a flat table answers that from one hash and a probe
// or two of adjacent slots, where a map's chain of nodes costs a cache miss
// and a division a step. Before that, a bit per first byte and length (up to
// 63) held turns most cells of another shape away unhashed: names against
// numbers, dates against e-mail addresses.
class SampledTexts {
 public:
  static constexpr uint32_t kNone = static_cast<uint32_t>(-1);

  // The number of `text`, which must outlive the table: a new one when it
  // was not held yet.
  std::pair<uint32_t, bool> add(std::string_view text) {
    const uint32_t hash = hash_of(text);
    Slot* slot = find(hash, text);
    if (slot != nullptr && slot->taken()) return {slot->number - 1, false};
    if ((texts_.size() + 1) * 2 > slots_.slot_count()) {
      slots_.grow_to(texts_.size() + 1);
      slot = find(hash, text);
    }
    texts_.push_back(text);
    *slot = {hash, static_cast<uint32_t>(texts_.size())};
    shapes_[first_byte(text)] |= length_bit(text);
    return {slot->number - 1, true};
  }

  // The number of `text`, or kNone.
  uint32_t number(std::string_view text) const {
    if ((shapes_[first_byte(text)] & length_bit(text)) == 0) return kNone;
    const Slot* slot = find(hash_of(text), text);
    return slot != nullptr && slot->taken() ? slot->number - 1 : kNone;
  }

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t number = 0;  // the text's number + 1; 0 while free
    bool taken() const { return number != 0; }
  };

  static unsigned char first_byte(std::string_view text) {
    return text.empty() ? 0 : static_cast<unsigned char>(text.front());
  }
  static uint64_t length_bit(std::string_view text) {
    return uint64_t{1} << std::min<size_t>(text.size(), 63);
  }
  static uint32_t hash_of(std::string_view text) {
    return static_cast<uint32_t>(std::hash<std::string_view>{}(text));
  }
  Slot* find(uint32_t hash, std::string_view text) const {
    return slots_.find(hash, [&](const Slot& slot) { return texts_[slot.number - 1] == text; });
  }

  store::ProbeTable<Slot> slots_{1024};
  std::vector<std::string_view> texts_;
  std::array<uint64_t, 256> shapes_{};  // by first byte, a bit per length held
};

// Matches undecided columns by their values against the columns found so far
// in other tables; the first that holds 90% of a candidate's values gives its kind.
//
// A found column whose texts compare as their bytes is not kept as the set of
// its distinct values: the first time a candidate needs it, one pass over its
// rows counts for every candidate at once the sampled values it holds, so
// each found column is read once, without SQLite's sorter, and nothing larger
// than the samples is kept. That pass counts the other found columns of its
// table as well, so that a table is read once for all of them. A column of
// another collation, which may take texts of other bytes as equal, keeps its
// set as the plain rule has it.
class LinkPass {
 public:
  LinkPass(sql::Database& db, const std::vector<Detection>& found,
           const std::vector<ColumnSample>& candidates)
      : db_(db), found_(found), candidates_(candidates), entries_(found.size()) {
    for (uint32_t c = 0; c < candidates.size(); ++c) {
      for (const std::string& value : candidates[c].values) {
        auto [number, added] = owners_.add(value);
        if (added) owned_by_.emplace_back();
        owned_by_[number].push_back(c);
      }
    }
  }

  Result<std::optional<Detection>> link(size_t c) {
    const ColumnSample& candidate = candidates_[c];
    const double d = static_cast<double>(candidate.values.size());
    std::optional<Whole> whole;  // read when the sample may be cut short
    for (size_t i = 0; i < found_.size(); ++i) {
      const Detection& entry = found_[i];
      if (entry.table == candidate.table) continue;
      auto sampled = hits(i, c);
      if (!sampled) return std::unexpected(sampled.error());
      if (static_cast<double>(*sampled) < 0.9 * d) continue;
      if (candidate.values.size() == kSampleLimit) {
        if (!whole) {
          auto read = whole_column(candidate);
          if (!read) return std::unexpected(read.error());
          whole = std::move(*read);
        }
        auto held = whole_hits(i, *whole);
        if (!held) return std::unexpected(held.error());
        if (static_cast<double>(*held) < 0.9 * static_cast<double>(whole->size())) continue;
      }
      return Detection{candidate.table, candidate.column, entry.kind, 1.0, candidate.values.size()};
    }
    return std::nullopt;
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // What is known of a found column once a candidate needed it.
  struct Entry {
    bool loaded = false;
    std::optional<ValueSet> values;  // its distinct values, when they may not compare as bytes
    std::vector<size_t> hits;        // else the sampled values it holds, per candidate
  };
  // A candidate's distinct values, each with the found column that counted it last.
  using Whole = std::unordered_map<std::string, size_t, TextHash, std::equal_to<>>;

  bool compares_as_bytes(std::string_view table, std::string_view column) {
    auto bytes = db_.compares_texts_as_bytes(table, column);
    return bytes && *bytes;
  }

  Result<size_t> hits(size_t i, size_t c) {
    Entry& entry = entries_[i];
    if (!entry.loaded) {
      auto load = this->load(i);
      if (!load) return std::unexpected(load.error());
    }
    if (!entry.values) return entry.hits[c];
    return static_cast<size_t>(std::ranges::count_if(
        candidates_[c].values, [&](const std::string& v) { return entry.values->contains(v); }));
  }

  // Loads found column i. The other found columns of its table that compare
  // as bytes and are not loaded yet are counted in the same pass over the
  // table; should that pass fail, column i is read alone, which meets and
  // reports the failure just as it would.
  Result<> load(size_t i) {
    const Detection& found = found_[i];
    Entry& entry = entries_[i];
    if (!compares_as_bytes(found.table, found.column)) {
      ValueSet set;
      auto read = sql::each_text(db_, all_values_query(found.table, found.column),
                                 [&](std::string_view value) { set.emplace(value); });
      if (!read) return std::unexpected(read.error());
      entry.values = std::move(set);
      entry.loaded = true;
      return {};
    }
    std::vector<size_t> together{i};
    for (size_t j = 0; j < found_.size(); ++j) {
      if (j != i && !entries_[j].loaded && found_[j].table == found.table &&
          compares_as_bytes(found_[j].table, found_[j].column))
        together.push_back(j);
    }
    if (together.size() > 1 && count_hits(together)) return {};
    return count_hits(std::span(together).first(1));
  }

  // One pass over the rows of the found columns `group`, all of one table,
  // counts for every candidate at once the sampled values each of them holds.
  Result<> count_hits(std::span<const size_t> group) {
    const std::string& table = found_[group.front()].table;
    std::string texts, present;
    for (size_t k = 0; k < group.size(); ++k) {
      const std::string column = sql::quote_identifier(found_[group[k]].column);
      fmt::format_to(std::back_inserter(texts), "{}CAST({} AS TEXT)", k == 0 ? "" : ", ", column);
      fmt::format_to(std::back_inserter(present), "{}{} IS NOT NULL", k == 0 ? "" : " OR ", column);
    }
    std::vector<std::vector<size_t>> hits(group.size(), std::vector<size_t>(candidates_.size()));
    std::vector<std::vector<bool>> counted(group.size(), std::vector<bool>(owned_by_.size()));
    auto rows = db_.prepare(
        fmt::format("SELECT {} FROM {} WHERE {}", texts, sql::quote_identifier(table), present));
    if (!rows) return std::unexpected(rows.error());
    while (true) {
      auto more = rows->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      for (size_t k = 0; k < group.size(); ++k) {
        const int at = static_cast<int>(k);
        if (rows->column_type(at) == sql::Type::Null) continue;
        auto text = rows->column_text_utf8_view(at);
        if (!text) return std::unexpected(text.error());
        const uint32_t owner = owners_.number(*text);
        if (owner == SampledTexts::kNone || counted[k][owner]) continue;
        counted[k][owner] = true;
        for (uint32_t c : owned_by_[owner]) ++hits[k][c];
      }
    }
    for (size_t k = 0; k < group.size(); ++k) {
      entries_[group[k]].hits = std::move(hits[k]);
      entries_[group[k]].loaded = true;
    }
    return {};
  }

  Result<Whole> whole_column(const ColumnSample& candidate) {
    Whole whole;
    const std::string query = compares_as_bytes(candidate.table, candidate.column)
                                  ? every_value_query(candidate.table, candidate.column)
                                  : all_values_query(candidate.table, candidate.column);
    auto read = sql::each_text(
        db_, query, [&](std::string_view v) { whole.try_emplace(std::string(v), kNone); });
    if (!read) return std::unexpected(read.error());
    return whole;
  }

  // How many of a candidate's distinct values found column i holds.
  Result<size_t> whole_hits(size_t i, Whole& whole) {
    const Entry& entry = entries_[i];
    if (entry.values) {
      return static_cast<size_t>(std::ranges::count_if(
          whole, [&](const auto& value) { return entry.values->contains(value.first); }));
    }
    size_t held = 0;
    const Detection& found = found_[i];
    auto read =
        sql::each_text(db_, every_value_query(found.table, found.column), [&](std::string_view v) {
          auto at = whole.find(v);
          if (at == whole.end() || at->second == i) return;
          at->second = i;
          ++held;
        });
    if (!read) return std::unexpected(read.error());
    return held;
  }

  sql::Database& db_;
  const std::vector<Detection>& found_;
  const std::vector<ColumnSample>& candidates_;
  std::vector<Entry> entries_;
  // Each sampled text's number, and by number the candidates that sampled it.
  SampledTexts owners_;
  std::vector<std::vector<uint32_t>> owned_by_;
};

}  // namespace

Result<std::vector<Detection>> detect_identifier_columns(const store::Dataset& dataset) {
  auto db = dataset.open_original(store::Access::Read);
  if (!db) return std::unexpected(db.error());
  // The connection is this call's own and reads whole tables several times:
  // mapped, their pages are read in place instead of copied out of the
  // system's cache for every pass. A setting only, so a refusal is no failure.
  (void)db->exec("PRAGMA mmap_size = 1073741824");
  const store::Meta& meta = dataset.meta();

  std::vector<Detection> found;
  std::vector<ColumnSample> undecided;
  for (const store::TableInfo& table : meta.tables) {
    std::vector<std::string> judged;
    for (const std::string& column : table.columns) {
      if (!is_declared(meta, table.name, column)) judged.push_back(column);
    }
    TableBlobs blobs(*db, table.name, judged);
    for (const std::string& column : table.columns) {
      if (is_declared(meta, table.name, column)) {
        found.push_back({table.name, column, declared_kind(column), 1.0, 0});
        continue;
      }
      // A photo or a file is no identifier, and its bytes are no text to read.
      auto blob = blobs.holds_blob(column);
      if (!blob) return std::unexpected(blob.error());
      if (*blob) continue;
      auto sample = sample_column(*db, table.name, column);
      if (!sample) return std::unexpected(sample.error());
      auto kind = classify_values(*sample);
      bool kept = false;
      if (kind) {
        auto rules = accepted(*db, table.name, column, *kind, sample->size());
        if (!rules) return std::unexpected(rules.error());
        kept = *rules;
      }
      if (kept) {
        found.push_back({table.name, column, kind->kind, kind->score, sample->size()});
      } else {
        undecided.push_back({table.name, column, std::move(*sample)});
      }
    }
  }

  std::erase_if(undecided, [](const ColumnSample& candidate) {
    return candidate.values.size() < 5 || is_free_text(candidate.values);
  });
  LinkPass links(*db, found, undecided);
  std::vector<Detection> linked;
  for (size_t c = 0; c < undecided.size(); ++c) {
    auto link = links.link(c);
    if (!link) return std::unexpected(link.error());
    if (*link) linked.push_back(std::move(**link));
  }
  found.insert(found.end(), std::make_move_iterator(linked.begin()),
               std::make_move_iterator(linked.end()));
  return found;
}

namespace {

// "Invoice 100234" as a message's subject would show the number that the
// body's rewriting hid.
bool is_message_text(const store::Meta& meta, const store::Column& column) {
  const store::Column sender{"mail", "from_email"};
  return column.table == "mail" && (column.column == "subject" || column.column == "body") &&
         std::ranges::find(meta.known_identifiers, sender) != meta.known_identifiers.end();
}

}  // namespace

Result<std::vector<store::Column>> find_text_columns(sql::Database& original,
                                                     const store::Meta& meta) {
  std::vector<store::Column> found;
  for (const store::TableInfo& table : meta.tables) {
    std::vector<std::string> judged;
    for (const std::string& name : table.columns) {
      if (std::ranges::find(meta.identifiers, store::Column{table.name, name}) ==
          meta.identifiers.end())
        judged.push_back(name);
    }
    TableBlobs blobs(original, table.name, judged);
    for (const std::string& name : table.columns) {
      store::Column candidate{table.name, name};
      if (std::ranges::find(meta.identifiers, candidate) != meta.identifiers.end()) continue;
      auto blob = blobs.holds_blob(name);
      if (!blob) return std::unexpected(blob.error());
      if (*blob) continue;
      auto sample = sample_column(original, table.name, name);
      if (!sample) return std::unexpected(sample.error());
      if (is_message_text(meta, candidate) || is_free_text(*sample))
        found.push_back(std::move(candidate));
    }
  }
  return found;
}

std::string sample_query(std::string_view table, std::string_view column, size_t limit) {
  return fmt::format(
      "SELECT DISTINCT CAST({0} AS TEXT) FROM {1} WHERE {0} IS NOT NULL AND "
      "TRIM(CAST({0} AS TEXT)) <> '' LIMIT {2}",
      sql::quote_identifier(column), sql::quote_identifier(table), limit);
}

Result<bool> holds_blob(sql::Database& db, std::string_view table, std::string_view column) {
  auto statement =
      db.prepare(fmt::format("SELECT 1 FROM {} WHERE typeof({}) = 'blob' LIMIT 1",
                             sql::quote_identifier(table), sql::quote_identifier(column)));
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  return *row;
}

bool is_free_text(std::span<const std::string> values) {
  if (values.empty()) return false;
  size_t sentences = 0, chars = 0;
  for (const std::string& value : values) {
    if (unicode::split_white_space(value).size() >= 3) ++sentences;
    chars += utf8::length(value);
  }
  const double n = static_cast<double>(values.size());
  return static_cast<double>(sentences) / n >= 0.3 || static_cast<double>(chars) / n >= 40;
}

}  // namespace kivo::detect
