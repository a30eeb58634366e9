#include "pseudo/replica.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <ranges>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/parallel.hpp"
#include "base/sqlite.hpp"
#include "base/unicode.hpp"
#include "detect/columns.hpp"
#include "platform/files.hpp"
#include "pseudo/audit.hpp"
#include "pseudo/distinct_values.hpp"
#include "pseudo/text_pass.hpp"
#include "pseudo/tokens.hpp"
#include "store/dataset_files.hpp"
#include "store/vault.hpp"

namespace kivo::pseudo {

namespace {

constexpr int kOpenFlags = sql::kReadWrite | sql::kCreate | sql::kNoMutex;
constexpr int kAuditFlags = sql::kReadOnly | sql::kNoMutex;
constexpr size_t kFreeTextSample = 2000;
// The working copy's SQL name for "the token of this value".
constexpr std::string_view kTokenFunction = "kivo_token";

// Each identifier column once, in the order first listed: a column named
// twice would otherwise be rewritten twice, its tokens looked up as values.
std::vector<store::Column> distinct_columns(const std::vector<store::Column>& columns) {
  std::vector<store::Column> out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const store::Column& c : columns)
    if (seen.emplace(c.table, c.column).second) out.push_back(c);
  return out;
}

// Every row's single cell as text (strictly UTF-8).
Result<std::vector<std::string>> read_texts(sql::Database& db, const std::string& select) {
  auto rows = db.prepare(select);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<std::string> texts;
  while (true) {
    auto more = rows->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return texts;
    auto text = rows->column_text_utf8(0);
    if (!text) return fail(std::move(text.error()));
    texts.push_back(std::move(*text));
  }
}

// One colvals row: its column's key (a place in `keys`) and the place of the
// value's entry in the token table.
struct ColumnEntries {
  struct Row {
    uint32_t key;
    uint32_t entry;
  };
  std::vector<std::string> keys;
  std::vector<Row> rows;
};

// The first identifier column is read in parts while nothing else runs.
constexpr size_t kFirstColumnParts = 4;

// The connections a column's values are read in parts on: opened here,
// before any thread that uses them starts. Fewer where an open failed.
std::vector<sql::Database> open_parts(const store::Dataset& dataset, size_t count) {
  std::vector<sql::Database> parts;
  for (size_t i = 0; i < count; ++i) {
    auto db = dataset.open_original(store::Access::Read);
    if (!db) break;
    parts.push_back(std::move(*db));
  }
  return parts;
}

// A column's distinct values as distinct_values_query gives them, read in
// full; `complete` is false when anything failed or the read was stopped.
struct ValuesRead {
  std::string texts;
  std::vector<size_t> ends;
  bool complete = false;
};

// In parts where that gives the query's rows, else by the query on the
// first connection.
ValuesRead read_distinct_values(std::span<sql::Database> parts, const store::Column& c,
                                std::stop_token stop) noexcept {
  ValuesRead read;
  try {
    if (auto in_parts = read_distinct_in_parts(parts, c, stop)) {
      in_parts->each([&](std::string_view value) {
        read.texts += value;
        read.ends.push_back(read.texts.size());
      });
      read.complete = true;
      return read;
    }
    if (parts.empty()) return read;
    auto values = parts[0].prepare(distinct_values_query(c));
    if (!values) return read;
    while (!stop.stop_requested()) {
      auto more = values->step();
      if (!more) return read;
      if (!*more) {
        read.complete = true;
        return read;
      }
      auto value = values->column_text_utf8_view(0);
      if (!value) return read;
      read.texts += *value;
      read.ends.push_back(read.texts.size());
    }
  } catch (...) {
  }
  return ValuesRead{};
}

// The identifier pass's reading of the columns after the one being
// registered, done ahead on connections and threads of their own, a few
// columns at a time. A read that did not complete is done again on the
// pass's own connection, where any failure is met and reported just as the
// pass alone would meet it. The threads are stopped and joined on
// destruction.
class ColumnsReadAhead {
 public:
  static constexpr size_t kAhead = 2;
  // Parts per column read ahead: the build's thread, registering the column
  // before, keeps a core of its own.
  static constexpr size_t kAheadParts = 2;

  ColumnsReadAhead(const store::Dataset& dataset, const std::vector<store::Column>& columns)
      : dataset_(dataset), columns_(columns), slots_(columns.size()) {}

  // Starts reading the columns after column i, up to kAhead of them.
  void start_after(size_t i) {
    for (; started_ < std::min(columns_.size(), i + 1 + kAhead); ++started_) {
      auto slot = std::make_unique<Slot>();
      slot->parts = open_parts(dataset_, kAheadParts);
      try {
        slot->thread =
            std::jthread([at = slot.get(), &c = columns_[started_]](std::stop_token stop) {
              at->values = read_distinct_values(at->parts, c, stop);
            });
      } catch (const std::system_error&) {
      }
      slots_[started_] = std::move(slot);
    }
  }

  // Column i's values, if they were read ahead.
  std::optional<ValuesRead> take(size_t i) {
    if (!slots_[i]) return std::nullopt;
    std::unique_ptr<Slot> slot = std::move(slots_[i]);
    if (slot->thread.joinable()) slot->thread.join();
    if (!slot->values.complete) return std::nullopt;
    return std::move(slot->values);
  }

 private:
  struct Slot {
    std::vector<sql::Database> parts;
    ValuesRead values;
    std::jthread thread;  // last: stopped and joined before the rest goes
  };
  const store::Dataset& dataset_;
  const std::vector<store::Column>& columns_;
  std::vector<std::unique_ptr<Slot>> slots_;
  size_t started_ = 1;
};

// Steps 3 and 4: a token for every distinct value of every identifier
// column, columns in list order, values in the database's ascending order.
// The tokens go into `table`, the counters into the registry's.
Result<> tokenize_identifier_columns(sql::Database& original, const store::Dataset& dataset,
                                     const std::vector<store::Column>& identifiers,
                                     TokenTable& table, CounterMap& counters,
                                     ColumnEntries& colvals) {
  ColumnsReadAhead ahead(dataset, identifiers);
  for (size_t i = 0; i < identifiers.size(); ++i) {
    const store::Column& c = identifiers[i];
    const std::string prefix = token_prefix(c.column);
    const auto key = static_cast<uint32_t>(colvals.keys.size());
    colvals.keys.push_back(unicode::to_lower(c.column));
    auto add_all = [&](std::string_view texts, std::span<const size_t> ends) {
      table.in_batches(texts, ends, [&](std::string_view value, uint64_t hash) {
        const TokenTable::Added added = table.add(value, hash, prefix, counters);
        colvals.rows.push_back({key, static_cast<uint32_t>(added.entry)});
      });
    };
    // Room for a column read ahead, whose number of values is known: neither
    // the table nor the rows grow while they are added. (Values also in an
    // earlier column are counted twice, which can at most double the room.)
    auto reserve = [&](size_t values) {
      table.reserve(values);
      const size_t rows = colvals.rows.size() + values;
      if (rows > colvals.rows.capacity())
        colvals.rows.reserve(std::max(rows, colvals.rows.capacity() * 2));
    };
    // Values handed over kBatch at a time.
    std::string texts;
    std::vector<size_t> ends;
    auto add = [&](std::string_view value) {
      texts += value;
      ends.push_back(texts.size());
      if (ends.size() < TokenTable::kBatch) return;
      add_all(texts, ends);
      texts.clear();
      ends.clear();
    };
    std::optional<ValuesRead> read = ahead.take(i);
    std::optional<DistinctValues> in_parts;
    if (i == 0) {
      std::vector<sql::Database> parts = open_parts(dataset, kFirstColumnParts);
      in_parts = read_distinct_in_parts(parts, c);
    }
    ahead.start_after(i);
    if (read) {
      reserve(read->ends.size());
      add_all(read->texts, read->ends);
      continue;
    }
    if (in_parts) {
      in_parts->each(add);
    } else {
      auto values = original.prepare(distinct_values_query(c));
      if (!values) return fail(std::move(values.error()));
      while (true) {
        auto more = values->step();
        if (!more) return fail(std::move(more.error()));
        if (!*more) break;
        auto value = values->column_text_utf8_view(0);
        if (!value) return fail(std::move(value.error()));
        add(*value);
      }
    }
    add_all(texts, ends);
  }
  return {};
}

// Step 5: the columns, outside the identifier ones, whose sampled values read
// as free text.
Result<std::vector<store::Column>> find_text_columns(sql::Database& original,
                                                     const store::Meta& meta) {
  std::vector<store::Column> found;
  for (const store::TableInfo& table : meta.tables) {
    for (const std::string& name : table.columns) {
      store::Column candidate{table.name, name};
      if (std::find(meta.identifiers.begin(), meta.identifiers.end(), candidate) !=
          meta.identifiers.end())
        continue;
      auto blob = detect::holds_blob(original, table.name, name);
      if (!blob) return fail(std::move(blob.error()));
      if (*blob) continue;
      auto sample = read_texts(original, detect::sample_query(table.name, name, kFreeTextSample));
      if (!sample) return fail(std::move(sample.error()));
      if (detect::is_free_text(*sample)) found.push_back(std::move(candidate));
    }
  }
  return found;
}

using ValueToken = std::pair<std::string_view, std::string_view>;

// Places 0 .. count - 1 ordered by `token_at(place)`. Each token's first 16
// bytes are sorted beside its place, so that most comparisons need not reach
// into the scattered texts; equal heads fall back to the whole tokens.
template <class TokenAt>
std::vector<uint32_t> order_by_token(size_t count, TokenAt token_at) {
  struct Keyed {
    uint64_t head[2];
    uint32_t place;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string_view token = token_at(i);
    keyed.push_back({{word_at(token, 0), word_at(token, 8)}, static_cast<uint32_t>(i)});
  }
  std::sort(keyed.begin(), keyed.end(), [&token_at](const Keyed& a, const Keyed& b) {
    if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
    if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
    return token_at(a.place) < token_at(b.place);
  });
  std::vector<uint32_t> order;
  order.reserve(count);
  for (const Keyed& k : keyed) order.push_back(k.place);
  return order;
}

// Every (value, token) pair of the build in token order: the vault's B-tree
// keyed by token is then filled by appending, where any other order would
// insert at random places all over a file far larger than SQLite's page
// cache. Once free text has been rewritten, the registry's map holds all the
// pairs; until then the table holds them.
std::vector<ValueToken> pairs_by_token(const TokenTable& table, const TokenMap& text_tokens) {
  std::vector<ValueToken> sorted;
  if (text_tokens.empty()) {
    sorted.reserve(table.size());
    for (uint32_t i : order_by_token(table.size(), [&](size_t i) { return table[i].token; }))
      sorted.emplace_back(table[i].value, table[i].token);
  } else {
    const std::vector<ValueToken> pairs(text_tokens.begin(), text_tokens.end());
    sorted.reserve(pairs.size());
    for (uint32_t i : order_by_token(pairs.size(), [&](size_t i) { return pairs[i].second; }))
      sorted.push_back(pairs[i]);
  }
  return sorted;
}

// The values of `pairs`, in their order.
std::vector<std::string_view> values_of(const std::vector<ValueToken>& pairs) {
  std::vector<std::string_view> values;
  values.reserve(pairs.size());
  for (const ValueToken& pair : pairs) values.push_back(pair.first);
  return values;
}

// One count read from the working copy, the table's name bound to ?1 if the
// query has it; nothing when the query fails.
std::optional<int64_t> count_of(sql::Database& copy, const std::string& query,
                                std::string_view table) {
  auto rows = copy.prepare(query);
  if (!rows || (rows->parameter_count() > 0 && !rows->bind_text(1, table)) ||
      !rows->step().value_or(false))
    return std::nullopt;
  return rows->column_int(0);
}

// Whether one UPDATE of a table may replace all its identifier columns
// (`columns`, in list order) where one UPDATE per column did. It may when no
// statement can see or change anything but the table's own cells, and no
// rule of the table can see the states between the per-column statements:
// no trigger in the database (one could read or write any table between
// them), no foreign key anywhere; in the table no CHECK, index, generated
// column, STRICT or WITHOUT ROWID form, and no NOT NULL or key on the
// columns, named once each. The cells then end the same, and the statement
// can fail only as the per-column ones would (a full disk). A schema that
// cannot be read keeps one statement per column. `in_table_order` is given
// the places of `columns` in the table's column order.
bool can_update_at_once(sql::Database& copy, std::string_view table,
                        const std::vector<std::string_view>& columns,
                        std::vector<size_t>& in_table_order) {
  auto anywhere = count_of(copy,
                           "SELECT count(*) FROM main.sqlite_schema WHERE type = 'trigger' OR "
                           "instr(lower(sql), 'references') > 0",
                           table);
  auto plain = count_of(copy,
                        "SELECT count(*) FROM pragma_table_list WHERE schema = 'main' AND "
                        "name = ?1 COLLATE NOCASE AND type = 'table' AND wr = 0 AND strict = 0",
                        table);
  auto rules = count_of(copy,
                        "SELECT count(*) FROM main.sqlite_schema WHERE tbl_name = ?1 COLLATE "
                        "NOCASE AND (type <> 'table' OR instr(lower(sql), 'check') > 0)",
                        table);
  if (anywhere != 0 || plain != 1 || rules != 0) return false;
  auto info =
      copy.prepare("SELECT name, \"notnull\", pk, hidden FROM pragma_table_xinfo(?1, 'main')");
  if (!info || !info->bind_text(1, table)) return false;
  std::vector<int> found(columns.size(), 0);
  while (true) {
    auto more = info->step();
    if (!more) return false;
    if (!*more) break;
    if (info->column_int(3) != 0) return false;
    const std::string name = info->column_text(0);
    for (size_t i = 0; i < columns.size(); ++i) {
      if (!equal_ignoring_ascii_case(name, columns[i])) continue;
      if (info->column_int(1) != 0 || info->column_int(2) != 0) return false;
      if (found[i]++ == 0) in_table_order.push_back(i);
    }
  }
  return std::all_of(found.begin(), found.end(), [](int n) { return n == 1; }) &&
         std::all_of(columns.begin(), columns.end(), [&](std::string_view c) {
           return std::count_if(columns.begin(), columns.end(), [&](std::string_view other) {
                    return equal_ignoring_ascii_case(c, other);
                  }) == 1;
         });
}

// The token look-ups of the UPDATEs, made ahead. A thread of its own reads
// from the original, on a connection opened before it starts, the cells the
// UPDATEs will pass to the token function, in the order they pass them (the
// original does not change during a build, and the working copy is a copy of
// it), and looks them up in batches whose memory is fetched together. A call
// then only compares its value with the look-up waiting at its place, which
// is in cache, where a look-up of its own would wait for memory twice. A call
// that finds no look-up there, or one of another value, looks up as before:
// the answers never depend on the thread, only their speed does.
class TokensAhead {
 public:
  explicit TokensAhead(const TokenTable& table) : table_(table), chunks_(kChunks) {}
  TokensAhead(const TokensAhead&) = delete;
  TokensAhead& operator=(const TokensAhead&) = delete;
  ~TokensAhead() { stop(); }

  // Starts reading the cells of `selects`, each the cells of one UPDATE in
  // the order of its calls, the UPDATEs in the order they run. Nothing is
  // read ahead when the file cannot be opened or no thread can be had.
  void start(const store::Dataset& dataset, std::vector<std::string> selects) {
    auto db = dataset.open_original(store::Access::Read);
    if (!db) return;
    try {
      thread_ = std::jthread([this, db = std::move(*db), selects = std::move(selects)](
                                 std::stop_token stop) mutable { read(stop, db, selects); });
    } catch (const std::system_error&) {
    }
  }
  // Stops the thread; the look-ups made stay in use.
  void stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  // The value's token, as TokenTable::token_of gives it. Called by one
  // thread at a time, once per cell in the order of the cells read.
  std::optional<std::string_view> token_of(std::string_view value) {
    const size_t place = next_.load(std::memory_order_relaxed);
    next_.store(place + 1, std::memory_order_relaxed);
    if (trusted_) {
      const size_t ready = published_.load(std::memory_order_acquire);
      if (place + kDistance < ready) TokenTable::prefetch(at(place + kDistance));
      if (place < ready) {
        if (auto token = TokenTable::token_if(at(place), value)) {
          misses_ = 0;
          return token;
        }
        // Cells read in another order than the calls come (another query
        // plan): the look-ups would only cost.
        if (++misses_ > kMaxMisses) trusted_ = false;
      }
    }
    return table_.token_of(value);
  }

 private:
  static constexpr size_t kChunkBits = 16;
  static constexpr size_t kChunks = size_t{1} << 16;
  static constexpr size_t kDistance = 16;
  static constexpr size_t kMaxMisses = 64;

  TokenTable::Found at(size_t place) const {
    return chunks_[place >> kChunkBits][place & ((size_t{1} << kChunkBits) - 1)];
  }

  void read(std::stop_token stop, sql::Database& db,
            const std::vector<std::string>& selects) noexcept {
    try {
      size_t place = 0;
      std::string texts;
      std::vector<size_t> ends;
      // Looks the batch up; places the calls have passed are left empty.
      // False when the places are all taken.
      auto look_up = [&] {
        if (place + ends.size() > (kChunks << kChunkBits)) return false;
        const size_t passed = next_.load(std::memory_order_relaxed);
        table_.in_batches(texts, ends, [&](std::string_view value, uint64_t hash) {
          auto& chunk = chunks_[place >> kChunkBits];
          if (!chunk) chunk = std::make_unique<TokenTable::Found[]>(size_t{1} << kChunkBits);
          if (place >= passed) {
            chunk[place & ((size_t{1} << kChunkBits) - 1)] = table_.find_record(value, hash);
          }
          ++place;
        });
        published_.store(place, std::memory_order_release);
        texts.clear();
        ends.clear();
        return true;
      };
      for (const std::string& select : selects) {
        auto rows = db.prepare(select);
        if (!rows) return;
        const int columns = rows->column_count();
        while (!stop.stop_requested()) {
          auto more = rows->step();
          if (!more) return;
          if (!*more) break;
          for (int c = 0; c < columns; ++c) {
            if (rows->column_type(c) == sql::Type::Null) continue;
            auto text = rows->column_text_view(c);
            if (!text) return;
            texts += *text;
            ends.push_back(texts.size());
            if (ends.size() == TokenTable::kBatch && !look_up()) return;
          }
        }
        if (stop.stop_requested()) return;
      }
      look_up();
    } catch (...) {
    }
  }

  const TokenTable& table_;
  // Look-ups by place, filled in order before their places are published.
  std::vector<std::unique_ptr<TokenTable::Found[]>> chunks_;
  std::atomic<size_t> published_{0};  // places looked up (or passed)
  std::atomic<size_t> next_{0};       // the next call's place
  bool trusted_ = true;
  size_t misses_ = 0;
  std::jthread thread_;  // last: stopped and joined first
};

// Steps 8 and 9 on the working copy's open transaction: each identifier
// cell replaced by its value's token. The tokens are looked up in the
// token table itself, through a function of the working copy's connection: a
// temporary table of 3 million pairs would be a B-tree far larger than the
// page cache, searched once per cell. A table rewritten once, for all its
// columns, where that provably ends the same (see can_update_at_once), is
// rewritten when its first column comes; every other column has an UPDATE
// of its own in list order. User tables are named main."t", as everywhere on
// this connection.
Result<> replace_identifier_cells(sql::Database& copy, const store::Dataset& dataset,
                                  const TokenTable& table,
                                  const std::vector<store::Column>& identifiers) {
  // The statements, each with the cells its token function is called with
  // (in rowid order; in a row, the columns in the table's order, in which
  // SQLite computes the new values).
  struct Update {
    std::string sql;
    std::string cells;
  };
  std::vector<Update> updates;
  std::vector<bool> done(identifiers.size(), false);
  for (size_t i = 0; i < identifiers.size(); ++i) {
    if (done[i]) continue;
    const store::Column& c = identifiers[i];
    std::vector<size_t> same_table;
    std::vector<std::string_view> columns;
    for (size_t j = i; j < identifiers.size(); ++j) {
      if (!equal_ignoring_ascii_case(identifiers[j].table, c.table)) continue;
      same_table.push_back(j);
      columns.push_back(identifiers[j].column);
    }
    std::vector<size_t> in_table_order;
    if (same_table.size() == 1 || !can_update_at_once(copy, c.table, columns, in_table_order)) {
      same_table = {i};
    } else {
      std::vector<size_t> ordered;
      for (size_t k : in_table_order) ordered.push_back(same_table[k]);
      same_table = std::move(ordered);
    }
    const std::string name = "main." + sql::quote_identifier(c.table);
    std::string set, cast, where;
    for (size_t j : same_table) {
      const std::string column = sql::quote_identifier(identifiers[j].column);
      const std::string text = fmt::format("CAST({}.{} AS TEXT)", name, column);
      set += fmt::format("{}{} = {}({})", set.empty() ? "" : ", ", column, kTokenFunction, text);
      cast += fmt::format("{}{}", cast.empty() ? "" : ", ", text);
      where += fmt::format("{}{} IS NOT NULL", where.empty() ? "" : " OR ", column);
      done[j] = true;
    }
    updates.push_back({fmt::format("UPDATE {} SET {} WHERE {}", name, set, where),
                       fmt::format("SELECT {} FROM {} WHERE {}", cast, name, where)});
  }

  auto ahead = std::make_shared<TokensAhead>(table);
  auto defined = copy.define_text_function(
      kTokenFunction, [ahead](std::string_view value) { return ahead->token_of(value); });
  if (!defined) return defined;
  {
    std::vector<std::string> cells;
    for (const Update& update : updates) cells.push_back(update.cells);
    ahead->start(dataset, std::move(cells));
  }
  for (const Update& update : updates) {
    auto updated = copy.exec(update.sql);
    if (!updated) return updated;
  }
  ahead->stop();
  return {};
}

// The journal files SQLite keeps beside a database: a stale hot journal left
// beside a new file would be rolled back into it. Failures are ignored; what
// cannot be removed makes a later step fail.
void remove_journals(const std::filesystem::path& file) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::filesystem::path path = file;
    path += suffix;
    if (platform::entry_exists(path)) (void)platform::remove_file(path);
  }
}

void remove_database(const std::filesystem::path& file) {
  if (platform::entry_exists(file)) (void)platform::remove_file(file);
  remove_journals(file);
}

// Steps 6 to 11: the working copy with identifier cells and free text
// replaced, committed, vacuumed, closed and on the disk.
Result<TextPassResult> write_working_copy(const store::Dataset& dataset, sql::Database& original,
                                          const store::Meta& meta,
                                          const std::vector<store::Column>& identifiers,
                                          const std::vector<store::Column>& text_columns,
                                          TokenTable& table, TokenRegistry& registry) {
  const std::filesystem::path work = store::replica_work_path(dataset.folder());
  remove_database(work);
  auto copied = platform::copy_file_over(store::original_path(dataset.folder()), work);
  if (!copied) return fail(std::move(copied.error()));
  TextPassResult text;
  {
    auto copy = sql::Database::open(work, kOpenFlags);
    if (!copy) return fail(std::move(copy.error()));
    // The file is synced once, whole, before it replaces the replica.
    auto no_sync = copy->exec("PRAGMA synchronous=OFF");
    if (!no_sync) return fail(std::move(no_sync.error()));
    auto transaction = sql::Transaction::begin(*copy, "DEFERRED");
    if (!transaction) return fail(std::move(transaction.error()));
    auto replaced = replace_identifier_cells(*copy, dataset, table, identifiers);
    if (!replaced) return fail(std::move(replaced.error()));
    // The free-text pass looks tokens up, and adds its own, in the registry's
    // map, which it reads only when there are free-text columns. The map is
    // then given the table's pairs in the order the values were first
    // registered: the same insertions as registering each value in the map
    // would have made, so the map iterates as it always did.
    if (!text_columns.empty()) {
      for (size_t i = 0; i < table.size(); ++i)
        registry.tokens.emplace(std::string(table[i].value), std::string(table[i].token));
    }
    auto pass = run_text_pass(original, *copy, meta, text_columns, registry);
    if (!pass) return fail(std::move(pass.error()));
    text = *pass;
    auto committed = transaction->commit();
    if (!committed) return fail(std::move(committed.error()));
    auto vacuumed = copy->exec("VACUUM");
    if (!vacuumed) return fail(std::move(vacuumed.error()));
  }
  auto synced = platform::sync_file(work);
  if (!synced) return fail(std::move(synced.error()));
  return text;
}

}  // namespace

Result<ReplicaReport> build_replica(store::Dataset& dataset) {
  const std::filesystem::path& dataset_folder = dataset.folder();
  store::Meta* meta = &dataset.meta();
  if (meta->tables.empty()) return fail("the dataset has no tables yet");

  ReplicaReport report;
  TokenRegistry registry;
  TokenTable table;
  ColumnEntries colvals;
  std::vector<store::Column> text_columns;
  // Without free text the token table is complete once the identifier pass
  // is done, and the vault's order and the audit's search depend on it
  // alone: they are made while the working copy is written. Declared after
  // the table, so that they are waited for before it goes.
  std::shared_future<std::vector<ValueToken>> sorted_ahead;
  std::future<AuditSearch> search_ahead;
  const std::vector<store::Column> identifiers = distinct_columns(meta->identifiers);
  {
    auto original = dataset.open_original(store::Access::Read);
    if (!original) return fail(std::move(original.error()));
    // Step 5 reads only the original and meta.json: it runs beside the
    // identifier pass on a connection of its own. Where it fails there, it
    // is done again in its place on the build's connection, which meets and
    // reports the failure just as before.
    std::future<std::optional<std::vector<store::Column>>> found_ahead;
    if (meta->is_protected) {
      if (auto own = dataset.open_original(store::Access::Read)) {
        auto db = std::make_shared<sql::Database>(std::move(*own));
        found_ahead =
            run_beside([db, &meta = *meta]() noexcept -> std::optional<std::vector<store::Column>> {
              try {
                auto found = find_text_columns(*db, meta);
                if (found) return std::move(*found);
              } catch (...) {
              }
              return std::nullopt;
            });
      }
    }
    auto tokenized = tokenize_identifier_columns(*original, dataset, identifiers, table,
                                                 registry.counters, colvals);
    if (!tokenized) return fail(std::move(tokenized.error()));
    report.tokenized_values = table.size();
    if (meta->is_protected) {
      std::optional<std::vector<store::Column>> found =
          found_ahead.valid() ? found_ahead.get() : std::nullopt;
      if (!found) {
        auto here = find_text_columns(*original, *meta);
        if (!here) return fail(std::move(here.error()));
        found = std::move(*here);
      }
      text_columns = std::move(*found);
    }
    report.free_text_columns = text_columns.size();
    if (text_columns.empty()) {
      sorted_ahead = run_beside([&table] { return pairs_by_token(table, TokenMap{}); }).share();
      if (meta->is_protected) {
        search_ahead =
            run_beside([sorted = sorted_ahead] { return AuditSearch(values_of(sorted.get())); });
      }
    }
    auto text =
        write_working_copy(dataset, *original, *meta, identifiers, text_columns, table, registry);
    if (!text) return fail(std::move(text.error()));
    report.text_replacements = text->text_replacements;
    report.text_model = text->text_model;
  }

  // Tokens are numbered afresh by every build: from here until meta.json is
  // saved again, the vault and the replica on disk may come from different
  // builds, so the dataset must read as not prepared.
  if (meta->ready) {
    meta->ready = false;
    auto saved = dataset.save_meta();
    if (!saved) return fail(std::move(saved.error()));
  }
  const std::filesystem::path vault = store::vault_path(dataset_folder);
  remove_database(vault);
  struct ColumnRow {
    std::string_view col, value, token;
  };
  auto rows = std::views::transform(colvals.rows, [&](ColumnEntries::Row row) {
    const TokenTable::Entry entry = table[row.entry];
    return ColumnRow{colvals.keys[row.key], entry.value, entry.token};
  });
  std::vector<ValueToken> sorted_here;
  const std::vector<ValueToken>& sorted =
      sorted_ahead.valid() ? sorted_ahead.get()
                           : (sorted_here = pairs_by_token(table, registry.tokens));
  // The finished working copy is audited while the vault is written: it is
  // not changed again. It is opened here, before it is moved, so the audit
  // reads it whole whenever its thread starts (or, deferred, once asked).
  // The result is taken only once the vault is written and the copy moved,
  // so that their failures come first, as when the audit followed them.
  std::optional<sql::Database> copy_audited;
  std::future<Result<store::Audit>> audit_ahead;
  if (search_ahead.valid()) {
    auto copy = sql::Database::open(store::replica_work_path(dataset_folder), kAuditFlags);
    if (!copy) return fail(std::move(copy.error()));
    copy_audited = std::move(*copy);
    audit_ahead = run_beside(
        [&] { return audit_open_replica(std::move(*copy_audited), search_ahead.get()); });
  }
  auto written = store::write_vault(vault, sorted, rows);
  if (!written) return fail(std::move(written.error()));

  const std::filesystem::path replica = store::replica_path(dataset_folder);
  remove_journals(replica);
  auto moved = platform::rename_over(store::replica_work_path(dataset_folder), replica);
  if (!moved) return fail(std::move(moved.error()));

  std::optional<store::Audit> audit;
  if (meta->is_protected) {
    auto counted =
        audit_ahead.valid() ? audit_ahead.get() : audit_replica(dataset_folder, values_of(sorted));
    if (!counted) return fail(std::move(counted.error()));
    audit = *counted;
    report.audit = *counted;
  }
  meta->ready = true;
  meta->text_columns = std::move(text_columns);
  meta->audit = audit;
  auto saved = dataset.save_meta();
  if (!saved) return fail(std::move(saved.error()));
  return report;
}

}  // namespace kivo::pseudo
