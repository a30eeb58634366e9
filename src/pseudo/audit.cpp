#include "pseudo/audit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/literal_set.hpp"
#include "base/parallel.hpp"
#include "base/sqlite.hpp"
#include "base/unicode.hpp"
#include "platform/runtime.hpp"
#include "store/dataset_files.hpp"
#include "store/token_text.hpp"
#include "store/vault.hpp"

namespace kivo::pseudo {

namespace {

// Keeps the value trimmed when it is longer than 3 characters.
void keep_searched(std::string_view value, std::vector<std::string_view>& values) {
  std::string_view trimmed = unicode::trim(value);
  if (utf8::length(trimmed) > 3) values.push_back(trimmed);
}

// The values longest first, so that at one start the longest that matches
// is taken, each once where it repeats the one before it. Values of one
// length keep their order: a stable sort by length, made by counting the
// values of each length. The texts viewed must outlive the set.
LiteralSet in_search_order(const std::vector<std::string_view>& values) {
  std::unordered_set<size_t> distinct;
  for (std::string_view value : values) distinct.insert(value.size());
  std::vector<size_t> lengths(distinct.begin(), distinct.end());  // longest first
  std::sort(lengths.begin(), lengths.end(), std::greater<>());
  auto rank = [&](std::string_view value) {
    return static_cast<size_t>(
        std::lower_bound(lengths.begin(), lengths.end(), value.size(), std::greater<>()) -
        lengths.begin());
  };
  std::vector<size_t> next(lengths.size() + 1, 0);  // where each length's values go
  for (std::string_view value : values) ++next[rank(value) + 1];
  std::partial_sum(next.begin(), next.end(), next.begin());
  std::vector<std::string_view> sorted(values.size());
  for (std::string_view value : values) sorted[next[rank(value)]++] = value;
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return LiteralSet(std::move(sorted));
}

// What one thread's searches found, lower-cased, each text once.
class Found {
 public:
  void scan(const LiteralSet& set, std::string_view cell) {
    if (!utf8::valid(cell)) return;
    hits_.clear();
    set.find_words(cell, hits_);
    for (const LiteralSet::Hit& hit : hits_) {
      const std::string_view text = cell.substr(hit.start, hit.end - hit.start);
      // A text in a token's form is a token the build wrote: the user's own
      // words of that form were replaced like any other value found in text.
      if (!store::is_token(text)) texts_.insert(unicode::to_lower(text));
    }
  }
  // The texts of `other` added to these; a set holds a text once, so the
  // union does not depend on which thread found what.
  void merge(Found& other) { texts_.merge(other.texts_); }

  void count(store::Audit& audit) const {
    for (const std::string& text : texts_) {
      bool full =
          unicode::split_white_space(text).size() > 1 ||
          std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
      ++(full ? audit.left_full : audit.left_words);
    }
  }

 private:
  std::vector<LiteralSet::Hit> hits_;
  std::unordered_set<std::string> texts_;
};

// Text cells as read, one after another in one buffer.
class CellBatch {
 public:
  static constexpr size_t kBytes = size_t{1} << 20;  // a batch is full from here

  void add(std::string_view cell) {
    text_ += cell;
    ends_.push_back(text_.size());
  }
  bool full() const { return text_.size() >= kBytes; }
  bool empty() const { return ends_.empty(); }
  void clear() {
    text_.clear();
    ends_.clear();
  }
  void scan(const LiteralSet& set, Found& found) const {
    for (size_t cell = 0, begin = 0; cell < ends_.size(); begin = ends_[cell++])
      found.scan(set, std::string_view(text_).substr(begin, ends_[cell] - begin));
  }

 private:
  std::string text_;
  std::vector<size_t> ends_;  // of each cell in text_
};

// The replica's rows, each counted, and its text cells (and the names of
// tables and columns), read a batch at a time by whichever thread asks
// next: the threads take turns at the one connection, so a thread never
// waits for another to hand it work, and each holds one batch at most.
class CellReader {
 public:
  CellReader(sql::Database& replica, bool searched) : replica_(replica), searched_(searched) {}

  // Fills `batch` with the next cells; false once all are read or a read
  // has failed.
  bool next(CellBatch& batch) {
    std::lock_guard lock(mutex_);
    if (!result_) return false;
    result_ = fill(batch);
    return result_ && !batch.empty();
  }
  // The rows read; the first failure to read, if any.
  Result<uint64_t> rows() && {
    if (!result_) return fail(std::move(result_.error()));
    return rows_;
  }

 private:
  Result<> fill(CellBatch& batch) {
    if (!tables_) {
      auto tables = sql::list_user_tables(replica_);
      if (!tables) return fail(std::move(tables.error()));
      tables_ = std::move(*tables);
    }
    while (!batch.full()) {
      if (!rows_of_) {
        if (next_table_ == tables_->size()) return {};
        const std::string& table = (*tables_)[next_table_++].name;
        auto rows = replica_.prepare(fmt::format("SELECT * FROM {}", sql::quote_identifier(table)));
        if (!rows) return fail(std::move(rows.error()));
        rows_of_ = std::move(*rows);
        // The names of tables and columns are read by the assistant too.
        if (searched_) {
          batch.add(table);
          for (int i = 0; i < rows_of_->column_count(); ++i) batch.add(rows_of_->column_name(i));
        }
      }
      auto more = rows_of_->step();
      if (!more) return fail(std::move(more.error()));
      if (!*more) {
        rows_of_.reset();
        continue;
      }
      ++rows_;
      if (!searched_) continue;
      for (int i = 0; i < rows_of_->column_count(); ++i) {
        if (rows_of_->column_type(i) != sql::Type::Text) continue;
        auto cell = rows_of_->column_text_view(i);
        if (cell) batch.add(*cell);
      }
    }
    return {};
  }

  sql::Database& replica_;
  const bool searched_;
  std::mutex mutex_;  // guards all below, and the connection
  Result<> result_;
  std::optional<std::vector<sql::TableEntry>> tables_;
  size_t next_table_ = 0;
  std::optional<sql::Statement> rows_of_;  // of the table being read
  uint64_t rows_ = 0;
};

}  // namespace

struct AuditSearch::State {
  size_t hidden;
  LiteralSet set;
};

namespace {

// The values searched for, of the vault's `count` values `value_at(i)`.
template <class ValueAt>
std::vector<std::string_view> searched_values(size_t count, ValueAt value_at) {
  const size_t parts = count >= kParallelFold ? 8 : 1;
  std::vector<std::vector<std::string_view>> kept(parts);
  run_in_parallel(parts, [&](size_t part) {
    const size_t end = count * (part + 1) / parts;
    for (size_t i = count * part / parts; i < end; ++i) {
      const std::string_view value = value_at(i);
      // What a read of the vault would skip: text that is not valid UTF-8.
      if (utf8::valid(value)) keep_searched(value, kept[part]);
    }
  });
  return join_parts(std::move(kept));
}

}  // namespace

AuditSearch::AuditSearch(std::span<const std::string_view> vault_values) {
  const std::vector<std::string_view> values =
      searched_values(vault_values.size(), [&](size_t i) { return vault_values[i]; });
  state_ = std::make_unique<State>(State{values.size(), in_search_order(values)});
}

AuditSearch::AuditSearch(
    std::span<const std::pair<std::string_view, std::string_view>> vault_pairs) {
  const std::vector<std::string_view> values =
      searched_values(vault_pairs.size(), [&](size_t i) { return vault_pairs[i].first; });
  state_ = std::make_unique<State>(State{values.size(), in_search_order(values)});
}

AuditSearch::AuditSearch(AuditSearch&&) noexcept = default;
AuditSearch& AuditSearch::operator=(AuditSearch&&) noexcept = default;
AuditSearch::~AuditSearch() = default;

// Every row of every table of the replica, each text cell searched: the
// workers read the cells a batch at a time and search them. The replica's
// text need not fit in memory, and since the found texts are a set, what
// is counted does not depend on which worker searched which cell, or in
// what order.
Result<store::Audit> audit_open_replica(sql::Database replica, AuditSearch prepared) {
  const LiteralSet& set = prepared.state_->set;
  const size_t workers = platform::worker_count_from_environment().value_or(1);
  std::vector<Found> found(workers);
  CellReader reader(replica, !set.empty());
  run_in_parallel(workers, [&](size_t worker) {
    CellBatch batch;
    while (reader.next(batch)) {
      batch.scan(set, found[worker]);
      batch.clear();
    }
  });
  auto rows = std::move(reader).rows();
  if (!rows) return fail(std::move(rows.error()));
  store::Audit audit;
  audit.hidden = prepared.state_->hidden;
  audit.rows = *rows;
  for (size_t w = 1; w < workers; ++w) found[0].merge(found[w]);
  found[0].count(audit);
  return audit;
}

Result<store::Audit> audit_replica(const std::filesystem::path& dataset_folder) {
  auto values = store::read_token_value_texts(store::vault_path(dataset_folder));
  if (!values) return fail(std::move(values.error()));
  const std::vector<std::string_view> views(values->begin(), values->end());
  return audit_replica(dataset_folder, AuditSearch(views));
}

Result<store::Audit> audit_replica(const std::filesystem::path& dataset_folder,
                                   AuditSearch search) {
  auto replica = store::open_dataset_database(store::replica_path(dataset_folder));
  if (!replica) return fail(std::move(replica.error()));
  return audit_open_replica(std::move(*replica), std::move(search));
}

}  // namespace kivo::pseudo
