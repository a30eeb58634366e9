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
#include <variant>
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
constexpr int kReadFlags = sql::kReadOnly | sql::kNoMutex;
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

// ---- Reading the identifier columns ----------------------------------------

// The first identifier column is read in parts while nothing is registered.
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

// Texts one after another, cut at `ends` (each text's end offset).
struct TextList {
  std::string texts;
  std::vector<size_t> ends;
  void add(std::string_view text) {
    texts += text;
    ends.push_back(texts.size());
  }
};

// A column's distinct values in the order of distinct_values_query: listed
// whole, or read in parts and merged as they are handed out.
using ColumnValues = std::variant<TextList, DistinctValues>;

// A column's values read ahead: in parts where that gives the query's rows,
// else by the query on the first connection.
Result<TextList> read_ahead(std::span<sql::Database> parts, const store::Column& c,
                            std::stop_token stop) {
  TextList read;
  if (auto in_parts = read_distinct_in_parts(parts, c, stop)) {
    // Sized once: a list grown by doubling would copy and fault in its
    // texts anew at every step.
    read.texts.reserve(in_parts->bytes_bound());
    read.ends.reserve(in_parts->count_bound());
    in_parts->each([&](std::string_view value) { read.add(value); });
    return read;
  }
  if (parts.empty()) return fail("no connection to read on");
  auto listed = sql::each_text(
      parts[0], distinct_values_query(c), [&](std::string_view value) { read.add(value); }, stop);
  if (!listed) return fail(std::move(listed.error()));
  return read;
}

// The identifier pass's reading: each identifier column's distinct values.
// The first column is read in parts on the build's thread; the columns after
// the one being registered are read ahead, on connections and threads of
// their own, a few columns at a time, the first few beside the first column.
// A read ahead that failed is done again on the build's connection, where
// any failure is met and reported just as the pass alone would meet it. The
// threads are stopped and joined on destruction.
class IdentifierValues {
 public:
  static constexpr size_t kAhead = 2;
  // Parts per column read ahead: the build's thread, registering the column
  // before, keeps a core of its own.
  static constexpr size_t kAheadParts = 2;

  IdentifierValues(const store::Dataset& dataset, sql::Database& original,
                   const std::vector<store::Column>& columns)
      : dataset_(dataset), original_(original), columns_(columns), slots_(columns.size()) {}

  // Column i's values, however they were read; the columns are asked for in
  // order.
  Result<ColumnValues> of(size_t i) {
    std::optional<Result<TextList>> ahead = take(i);
    std::optional<DistinctValues> in_parts;
    // The columns after it are read from the start, beside the first.
    start_after(i);
    if (i == 0) {
      std::vector<sql::Database> parts = open_parts(dataset_, kFirstColumnParts);
      in_parts = read_distinct_in_parts(parts, columns_[i]);
    }
    if (ahead && *ahead) return ColumnValues(std::move(**ahead));
    if (in_parts) return ColumnValues(std::move(*in_parts));
    TextList listed;
    auto read = sql::each_text(original_, distinct_values_query(columns_[i]),
                               [&](std::string_view value) { listed.add(value); });
    if (!read) return fail(std::move(read.error()));
    return ColumnValues(std::move(listed));
  }

 private:
  struct Slot {
    std::vector<sql::Database> parts;
    std::optional<Result<TextList>> values;  // nothing where the read threw
    std::jthread thread;                     // last: stopped and joined before the rest goes
  };

  // Starts reading the columns after column i, up to kAhead of them.
  void start_after(size_t i) {
    for (; started_ < std::min(columns_.size(), i + 1 + kAhead); ++started_) {
      auto slot = std::make_unique<Slot>();
      slot->parts = open_parts(dataset_, kAheadParts);
      try {
        slot->thread =
            std::jthread([at = slot.get(), &c = columns_[started_]](std::stop_token stop) {
              try {
                at->values = read_ahead(at->parts, c, stop);
              } catch (...) {
              }
            });
      } catch (const std::system_error&) {
      }
      slots_[started_] = std::move(slot);
    }
  }

  // Column i's read ahead, if one was started.
  std::optional<Result<TextList>> take(size_t i) {
    if (!slots_[i]) return std::nullopt;
    std::unique_ptr<Slot> slot = std::move(slots_[i]);
    if (slot->thread.joinable()) slot->thread.join();
    return std::move(slot->values);
  }

  const store::Dataset& dataset_;
  sql::Database& original_;
  const std::vector<store::Column>& columns_;
  std::vector<std::unique_ptr<Slot>> slots_;
  size_t started_ = 1;
};

// The identifier pass on one column: each value's token (the one it has,
// else a new one under `prefix`) and its colvals row under the column's
// `key`.
void register_values(const ColumnValues& values, uint32_t key, std::string_view prefix,
                     TokenRegistry& registry, ColumnEntries& colvals) {
  TokenTable& table = registry.table();
  auto add_all = [&](std::string_view texts, std::span<const size_t> ends) {
    table.in_batches(texts, ends, [&](std::string_view value, uint64_t hash) {
      const TokenTable::Added added = registry.add(value, hash, prefix);
      colvals.rows.push_back({key, static_cast<uint32_t>(added.entry)});
    });
  };
  if (const auto* listed = std::get_if<TextList>(&values)) {
    // Room for the values, whose number is known: neither the table nor the
    // rows grow while they are added. (Values also in an earlier column are
    // counted twice, which can at most double the room.)
    table.reserve(listed->ends.size());
    const size_t rows = colvals.rows.size() + listed->ends.size();
    if (rows > colvals.rows.capacity())
      colvals.rows.reserve(std::max(rows, colvals.rows.capacity() * 2));
    add_all(listed->texts, listed->ends);
    return;
  }
  // Values merged from the parts, handed over kBatch at a time.
  TextList batch;
  std::get<DistinctValues>(values).each([&](std::string_view value) {
    batch.add(value);
    if (batch.ends.size() < TokenTable::kBatch) return;
    add_all(batch.texts, batch.ends);
    batch.texts.clear();
    batch.ends.clear();
  });
  add_all(batch.texts, batch.ends);
}

// ---- Free-text columns -----------------------------------------------------

// The free-text discovery done beside the identifier pass, on a connection
// of its own (it reads only the original and the dataset's record). Where it failed
// there, or could not start, it is done again in its place on the build's
// connection, which meets and reports the failure just as the plain step
// would.
class TextColumnsAhead {
 public:
  // Starts the discovery; nothing is done ahead when the file cannot be
  // opened. `meta` must outlive the discovery.
  void start(const store::Dataset& dataset, const store::Meta& meta) {
    auto own = dataset.open_original(store::Access::Read);
    if (!own) return;
    auto db = std::make_shared<sql::Database>(std::move(*own));
    found_ = run_beside([db, &meta]() -> std::optional<Result<std::vector<store::Column>>> {
      try {
        return detect::find_text_columns(*db, meta);
      } catch (...) {
        return std::nullopt;
      }
    });
  }

  // The text-column list: the one found ahead, else the one found here on
  // `original`.
  Result<std::vector<store::Column>> take(sql::Database& original, const store::Meta& meta) {
    if (found_.valid()) {
      std::optional<Result<std::vector<store::Column>>> found = found_.get();
      found_ = {};
      if (found && *found) return std::move(*found);
    }
    return detect::find_text_columns(original, meta);
  }

 private:
  std::future<std::optional<Result<std::vector<store::Column>>>> found_;
};

// ---- The vault's order and the rewrite -------------------------------------

using ValueToken = std::pair<std::string_view, std::string_view>;

// Places 0 .. count - 1 ordered by `token_at(place)`. Each token's first 16
// bytes are sorted beside its place, so that most comparisons need not reach
// into the scattered texts; equal heads fall back to the whole tokens. Tokens
// are distinct, so the order is total and sorting in parts gives it alike.
constexpr size_t kSortInParts = size_t{1} << 16;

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
  sort_in_parts(keyed, kSortInParts, [&token_at](const Keyed& a, const Keyed& b) {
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
// cache.
std::vector<ValueToken> pairs_by_token(const TokenRegistry& registry) {
  std::vector<ValueToken> sorted;
  sorted.reserve(registry.size());
  for (uint32_t i : order_by_token(registry.size(), [&](size_t i) { return registry[i].token; }))
    sorted.emplace_back(registry[i].value, registry[i].token);
  return sorted;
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
  // Stops the thread and frees the look-ups (eight bytes a cell): calls after
  // this look up for themselves. The token function holding this lives as
  // long as the working copy's connection, through the free-text pass.
  void release() {
    stop();
    trusted_ = false;
    std::vector<std::unique_ptr<TokenTable::Found[]>>().swap(chunks_);
  }
  // The value's token, as TokenTable::token_of gives it. Called by one
  // thread at a time, once per cell in the order of the cells read.
  std::optional<std::string_view> token_of(std::string_view value) {
    const size_t place = next_.load(std::memory_order_relaxed);
    next_.store(place + 1, std::memory_order_relaxed);
    if (trusted_) {
      const size_t ready = published_.load(std::memory_order_acquire);
      if (place + kDistance < ready) {
        // A record (two sizes, the value, the token) often runs on into the
        // next cache line: both are asked for.
        const TokenTable::Found coming = at(place + kDistance);
        TokenTable::prefetch(coming);
        if (coming.record != nullptr) __builtin_prefetch(coming.record + 64);
      }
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

// The rewrite of the identifier cells: the UPDATE statements, each with
// the cells its token function is called with (in rowid order; in a row,
// the columns in the table's order, in which SQLite computes the new
// values). The tokens are looked up in the token table itself, through a
// function of the working copy's connection: a temporary table of 3 million
// pairs would be a B-tree far larger than the page cache, searched once per
// cell. A table rewritten once, for all its columns, where that provably
// ends the same (see can_update_at_once), is rewritten when its first
// column comes; every other column has an UPDATE of its own in list order.
// User tables are named main."t", as everywhere on the working copy.
struct IdentifierUpdates {
  struct Update {
    std::string sql;
    std::string cells;
  };
  std::vector<Update> updates;
  std::shared_ptr<TokensAhead> ahead;
};

// The statements, planned on `db`: the original, of which the working copy
// is a file copy, so that they are known, and their look-ups started, before
// the copy is made.
IdentifierUpdates plan_identifier_updates(sql::Database& db, const TokenTable& table,
                                          const std::vector<store::Column>& identifiers) {
  IdentifierUpdates plan;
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
    if (same_table.size() == 1 || !can_update_at_once(db, c.table, columns, in_table_order)) {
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
    plan.updates.push_back({fmt::format("UPDATE {} SET {} WHERE {}", name, set, where),
                            fmt::format("SELECT {} FROM {} WHERE {}", cast, name, where)});
  }
  plan.ahead = std::make_shared<TokensAhead>(table);
  return plan;
}

// Starts the look-ups of the planned statements' cells; the token table
// must not change until the statements have run.
void start_token_lookups(IdentifierUpdates& plan, const store::Dataset& dataset) {
  std::vector<std::string> cells;
  for (const IdentifierUpdates::Update& update : plan.updates) cells.push_back(update.cells);
  plan.ahead->start(dataset, std::move(cells));
}

// On the working copy's open transaction: each identifier cell replaced by
// its value's token, by the planned statements.
Result<> replace_identifier_cells(sql::Database& copy, IdentifierUpdates& plan) {
  auto defined = copy.define_text_function(
      kTokenFunction,
      [ahead = plan.ahead](std::string_view value) { return ahead->token_of(value); });
  if (!defined) return defined;
  for (const IdentifierUpdates::Update& update : plan.updates) {
    auto updated = copy.exec(update.sql);
    if (!updated) return updated;
  }
  plan.ahead->release();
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

// The vault's (value, token) pairs in token order, and the audit's search
// for their values, both made ahead once the registry is complete: without
// free text once the identifier pass is done, beside the working copy's
// rewrite; otherwise once the free text is rewritten, beside VACUUM and the
// vault's write.
class TokenOrder {
 public:
  bool started() const { return ahead_.valid(); }
  // Starts making the pairs of `registry` beside the caller, once. The
  // registry must not change after.
  void start_pairs(const TokenRegistry& registry) {
    if (!ahead_.valid())
      ahead_ = run_beside([&registry] { return pairs_by_token(registry); }).share();
  }
  // Starts making the pairs and, where `audited`, the search for their
  // values, each once.
  void start_ahead(const TokenRegistry& registry, bool audited) {
    start_pairs(registry);
    if (audited && !search_.valid())
      search_ = run_beside([sorted = ahead_] { return AuditSearch(sorted.get()); });
  }
  // The pairs: those made ahead, else made here.
  const std::vector<ValueToken>& pairs(const TokenRegistry& registry) {
    if (ahead_.valid()) return ahead_.get();
    if (!here_) here_ = pairs_by_token(registry);
    return *here_;
  }
  // The pairs being made ahead (invalid where they are not).
  std::shared_future<std::vector<ValueToken>> ahead() const { return ahead_; }
  // The search made ahead, if it was (invalid otherwise).
  std::future<AuditSearch> take_search() { return std::move(search_); }

 private:
  std::shared_future<std::vector<ValueToken>> ahead_;
  std::optional<std::vector<ValueToken>> here_;
  std::future<AuditSearch> search_;
};

// The audit of the working copy, run while the vault is written and
// the copy moved (it is not changed again): where its search was made
// ahead, the copy is opened before it is moved, so the audit reads it whole
// whenever its thread starts. Its result is taken only in audit_dataset, so that
// the vault's and the move's failures come first.
class AuditAhead {
 public:
  // Nothing is done ahead without a search, or when the copy cannot be
  // opened: the audit then reads the replica in its place.
  void start(const std::filesystem::path& work, std::future<AuditSearch> search) {
    if (!search.valid()) return;
    auto copy = sql::Database::open(work, kReadFlags);
    if (!copy) return;
    copy_ = std::move(*copy);
    search_ = std::move(search);
    audit_ = run_beside([this] { return audit_open_replica(std::move(*copy_), search_.get()); });
  }
  // The audit started ahead, if it was.
  std::optional<Result<store::Audit>> take() {
    if (!audit_.valid()) return std::nullopt;
    return audit_.get();
  }

 private:
  std::optional<sql::Database> copy_;
  std::future<AuditSearch> search_;
  std::future<Result<store::Audit>> audit_;  // last: waited for first
};

// The vault of a dataset that is not ready written beside the working
// copy's last steps, into its work file: nothing serves the dataset, so the
// vault's order need not wait for the copy. Its file takes the vault's place
// only where the build reaches the vault's step (replace_vault); a build
// that fails before removes it.
class VaultAhead {
 public:
  bool started() const { return written_.valid(); }
  // Starts writing the vault of `pairs` and `rows` to `work`; what they view
  // must not change until it is taken.
  template <class Rows>
  void start(const std::filesystem::path& work, std::shared_future<std::vector<ValueToken>> pairs,
             Rows rows) {
    remove_database(work);
    written_ = run_beside([work, pairs = std::move(pairs), rows]() -> Result<> {
      return store::write_vault(work, pairs.get(), rows);
    });
  }
  // The write's outcome, waited for.
  Result<> take() { return written_.get(); }
  // Waits for the write and removes its file.
  void discard(const std::filesystem::path& work) {
    if (!started()) return;
    try {
      (void)written_.get();
    } catch (...) {
      // The build fails already, with the error that came first.
    }
    remove_database(work);
  }

 private:
  std::future<Result<>> written_;
};

// ---- The build ---------------------------------------------------------------

// What the steps of one build share.
struct Build {
  explicit Build(store::Dataset& prepared)
      : dataset(prepared), folder(prepared.folder()), meta(prepared.meta()) {}
  Build(const Build&) = delete;
  Build& operator=(const Build&) = delete;

  store::Dataset& dataset;
  const std::filesystem::path& folder;
  store::Meta& meta;                       // the dataset's, saved through it
  std::vector<store::Column> identifiers;  // each once, in the order listed
  std::optional<sql::Database>
      original;  // open from open_original to the end of write_working_copy
  TokenRegistry registry;
  ColumnEntries colvals;
  // Planned once the registry holds the identifier values, and their
  // look-ups started; declared after the registry, which they read.
  IdentifierUpdates identifier_updates;
  std::vector<store::Column> text_columns;
  ReplicaReport report;
  // Work done ahead of the steps that take it; declared after what it
  // reads, so that it is waited for before that goes.
  TextColumnsAhead text_columns_ahead;
  TokenOrder token_order;
  VaultAhead vault_ahead;
  AuditAhead audit_ahead;
};

// colvals' rows, (col, value, token) each, viewed in the build's lists.
auto column_rows(const Build& b) {
  struct ColumnRow {
    std::string_view col, value, token;
  };
  return std::views::transform(b.colvals.rows, [&b](ColumnEntries::Row row) {
    const TokenRegistry::Entry entry = b.registry[row.entry];
    return ColumnRow{b.colvals.keys[row.key], entry.value, entry.token};
  });
}

// The dataset's record, which must list a table, and each identifier column
// once.
Result<> load_dataset(Build& b) {
  if (b.meta.tables.empty()) return fail("the dataset has no tables yet");
  b.identifiers = distinct_columns(b.meta.identifiers);
  return {};
}

// The original opened; the free-text discovery starts beside the identifier pass.
Result<> open_original(Build& b) {
  auto original = b.dataset.open_original(store::Access::Read);
  if (!original) return fail(std::move(original.error()));
  b.original = std::move(*original);
  if (b.meta.is_protected) b.text_columns_ahead.start(b.dataset, b.meta);
  return {};
}

// A token for every distinct value of every identifier column, columns in
// list order, values in the database's ascending order; tokenized_values
// counts them.
Result<> tokenize_identifier_columns(Build& b) {
  IdentifierValues values(b.dataset, *b.original, b.identifiers);
  for (size_t i = 0; i < b.identifiers.size(); ++i) {
    const store::Column& c = b.identifiers[i];
    auto read = values.of(i);
    if (!read) return fail(std::move(read.error()));
    const auto key = static_cast<uint32_t>(b.colvals.keys.size());
    b.colvals.keys.push_back(unicode::to_lower(c.column));
    register_values(*read, key, token_prefix(c.column), b.registry, b.colvals);
  }
  b.report.tokenized_values = b.registry.size();
  // The working copy's rewrite is planned, and its look-ups made, while the
  // free-text discovery ends and the copy is made.
  b.identifier_updates = plan_identifier_updates(*b.original, b.registry.table(), b.identifiers);
  start_token_lookups(b.identifier_updates, b.dataset);
  return {};
}

// The free-text columns, in a protected dataset. Without free text, the
// vault's order and the audit's search are made from here on beside the
// working copy.
Result<> discover_text_columns(Build& b) {
  if (b.meta.is_protected) {
    auto found = b.text_columns_ahead.take(*b.original, b.meta);
    if (!found) return fail(std::move(found.error()));
    b.text_columns = std::move(*found);
  }
  b.report.free_text_columns = b.text_columns.size();
  if (b.text_columns.empty()) b.token_order.start_ahead(b.registry, b.meta.is_protected);
  return {};
}

// Once the registry is complete: the vault's order made beside, and in a
// dataset that is not ready the vault written beside.
void start_vault_ahead(Build& b) {
  b.token_order.start_pairs(b.registry);
  if (!b.meta.ready && !b.vault_ahead.started())
    b.vault_ahead.start(store::vault_work_path(b.folder), b.token_order.ahead(), column_rows(b));
}

// The identifier cells and the free text replaced in the open working copy,
// and committed.
Result<> rewrite_working_copy(Build& b, sql::Database& copy) {
  auto transaction = sql::Transaction::begin(copy, "DEFERRED");
  if (!transaction) return fail(std::move(transaction.error()));
  auto replaced = replace_identifier_cells(copy, b.identifier_updates);
  if (!replaced) return replaced;
  auto pass = run_text_pass(*b.original, copy, b.meta, b.text_columns, b.registry,
                            [&b] { start_vault_ahead(b); });
  if (!pass) return fail(std::move(pass.error()));
  b.report.text_replacements = pass->text_replacements;
  b.report.text_model = pass->text_model;
  return transaction->commit();
}

// The committed copy written compacted, as VACUUM leaves it, into the empty
// file `compact`: the pages are written once, where VACUUM writes them to a
// temporary database and then copies them back.
Result<> vacuum_into(sql::Database& copy, const std::filesystem::path& compact) {
  // An absolute path is never taken for a URI.
  const std::u8string name = std::filesystem::absolute(compact).u8string();
  auto vacuum = copy.prepare("VACUUM INTO ?1");
  if (!vacuum) return fail(std::move(vacuum.error()));
  auto bound = vacuum->bind_text(
      1, std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
  if (!bound) return bound;
  auto done = vacuum->step();
  if (!done) return fail(std::move(done.error()));
  return {};
}

// The working copy with identifier cells and free text replaced, committed,
// vacuumed, closed and on the disk; the original is closed after it. In a
// dataset that is not ready, the vault is written beside from the end of the
// free-text search on.
Result<> write_copy(Build& b) {
  const std::filesystem::path work = store::replica_work_path(b.folder);
  const std::filesystem::path compact = store::replica_compact_path(b.folder);
  const std::filesystem::path original = store::original_path(b.folder);
  remove_database(work);
  remove_database(compact);
  auto copied = platform::copy_file_over(original, work);
  if (!copied) return fail(std::move(copied.error()));
  {
    std::optional<sql::Database> copy;
    if (auto opened = sql::Database::open(work, kOpenFlags)) {
      copy = std::move(*opened);
    } else {
      return fail(std::move(opened.error()));
    }
    // The copy becomes the replica only once the whole build has succeeded,
    // and it is synced once, whole, before that: a rollback journal and syncs
    // would only write every changed page twice more (in the rewrite and in
    // VACUUM). A rewrite that is not committed is undone by copying the
    // original again, as a rollback would have left the copy.
    auto unjournaled = copy->exec("PRAGMA journal_mode=OFF");
    if (!unjournaled) return fail(std::move(unjournaled.error()));
    auto no_sync = copy->exec("PRAGMA synchronous=OFF");
    if (!no_sync) return fail(std::move(no_sync.error()));
    auto rewritten = rewrite_working_copy(b, *copy);
    if (!rewritten) {
      copy.reset();
      (void)platform::copy_file_over(original, work);
      return rewritten;
    }
    // The audit's search is made once the pass's memory is freed.
    b.token_order.start_ahead(b.registry, b.meta.is_protected);
    start_vault_ahead(b);
    auto vacuumed = vacuum_into(*copy, compact);
    if (!vacuumed) {
      copy.reset();
      remove_database(compact);
      return vacuumed;
    }
  }
  auto synced = platform::sync_file(compact);
  if (synced) synced = platform::rename_over(compact, work);
  if (!synced) {
    remove_database(compact);
    return fail(std::move(synced.error()));
  }
  b.original.reset();
  return {};
}

Result<> write_working_copy(Build& b) {
  auto written = write_copy(b);
  if (!written) b.vault_ahead.discard(store::vault_work_path(b.folder));
  return written;
}

// Tokens are numbered afresh by every build: from here until meta.json is
// saved again, the vault and the replica on disk may come from different
// builds, so the dataset must read as not prepared.
Result<> mark_not_ready(Build& b) {
  if (!b.meta.ready) return {};
  b.meta.ready = false;
  return b.dataset.save_meta();
}

// The stale journals beside `file` removed: one left beside a vault moved
// into place would be rolled back into it.
Result<> clear_journals(const std::filesystem::path& file) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::filesystem::path path = file;
    path += suffix;
    if (!platform::entry_exists(path)) continue;
    auto removed = platform::remove_file(path);
    if (!removed) return removed;
  }
  return {};
}

// The vault written afresh, or the one written ahead moved into place; the
// audit of the finished working copy runs beside it where its search was
// made ahead.
Result<> replace_vault(Build& b) {
  const std::filesystem::path vault = store::vault_path(b.folder);
  if (b.vault_ahead.started()) {
    const std::filesystem::path work = store::vault_work_path(b.folder);
    b.audit_ahead.start(store::replica_work_path(b.folder), b.token_order.take_search());
    remove_database(vault);
    Result<> written = b.vault_ahead.take();
    if (written) written = clear_journals(vault);
    if (written) written = platform::rename_over(work, vault);
    if (!written) remove_database(work);
    return written;
  }
  remove_database(vault);
  const std::vector<ValueToken>& sorted = b.token_order.pairs(b.registry);
  b.audit_ahead.start(store::replica_work_path(b.folder), b.token_order.take_search());
  return store::write_vault(vault, sorted, column_rows(b));
}

// The working copy put in the replica's place.
Result<> move_replica_in_place(Build& b) {
  const std::filesystem::path replica = store::replica_path(b.folder);
  remove_journals(replica);
  return platform::rename_over(store::replica_work_path(b.folder), replica);
}

// The leak audit, in a protected dataset: the one made ahead, else made here.
Result<> audit_dataset(Build& b) {
  if (!b.meta.is_protected) return {};
  std::optional<Result<store::Audit>> counted = b.audit_ahead.take();
  if (!counted) counted = audit_replica(b.folder, AuditSearch(b.token_order.pairs(b.registry)));
  if (!*counted) return fail(std::move(counted->error()));
  b.report.audit = **counted;
  return {};
}

// meta.json saved with the dataset ready, its text columns and its audit.
Result<> mark_ready(Build& b) {
  b.meta.ready = true;
  b.meta.text_columns = std::move(b.text_columns);
  b.meta.audit = b.meta.is_protected ? std::optional(b.report.audit) : std::nullopt;
  return b.dataset.save_meta();
}

}  // namespace

Result<ReplicaReport> build_replica(store::Dataset& dataset) {
  using Step = Result<> (*)(Build&);
  // In order; the first step that fails ends the build with its error.
  constexpr Step kSteps[] = {load_dataset,
                             open_original,
                             tokenize_identifier_columns,
                             discover_text_columns,
                             write_working_copy,
                             mark_not_ready,
                             replace_vault,
                             move_replica_in_place,
                             audit_dataset,
                             mark_ready};
  Build build(dataset);
  for (Step step : kSteps) {
    auto done = step(build);
    if (!done) return fail(std::move(done.error()));
  }
  return build.report;
}

}  // namespace kivo::pseudo
