#include "detect/columns.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "base/sqlite.hpp"
#include "base/unicode.hpp"
#include "detect/classify.hpp"
#include "store/meta.hpp"

namespace kivo::detect {

namespace {

constexpr size_t kSampleLimit = 2000;

// A column that was sampled but not accepted: a candidate for the link pass.
struct ColumnSample {
  std::string table;
  std::string column;
  std::vector<std::string> values;
};

using ValueSet = std::unordered_set<std::string>;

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

Result<std::vector<std::string>> sample_column(sql::Database& db, std::string_view table,
                                               std::string_view column) {
  return sql::read_texts(db, sample_query(table, column, kSampleLimit));
}

Result<uint64_t> count_non_null(sql::Database& db, std::string_view table,
                                std::string_view column) {
  auto statement =
      db.prepare(fmt::format("SELECT COUNT(*) FROM {} WHERE {} IS NOT NULL",
                             sql::quote_identifier(table), sql::quote_identifier(column)));
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  return *row ? static_cast<uint64_t>(statement->column_int(0)) : 0;
}

// The extra rules for kinds that a classifier alone accepts too readily: an
// account column must be mostly distinct, a name column large or varied.
bool accepted(const Classification& found, double d, double m) {
  if (found.kind == "account") return d >= 0.5 * m;
  if (found.kind == "name") return d > 4 && (d >= 200 || d >= 0.3 * m);
  return true;
}

bool is_declared(const store::Meta& meta, const std::string& table, const std::string& column) {
  return std::ranges::any_of(meta.known_identifiers, [&](const store::Column& known) {
    return known.table == table && known.column == column;
  });
}

// Matches undecided columns by their values against the columns found so far
// in other tables; the first that holds 90% of a candidate's values gives its kind.
class LinkPass {
 public:
  LinkPass(sql::Database& db, const std::vector<Detection>& found)
      : db_(db), found_(found), sets_(found.size()) {}

  Result<std::optional<Detection>> link(const ColumnSample& candidate) {
    const double d = static_cast<double>(candidate.values.size());
    std::optional<std::vector<std::string>> whole;  // read when the sample may be cut short
    for (size_t i = 0; i < found_.size(); ++i) {
      const Detection& entry = found_[i];
      if (entry.table == candidate.table) continue;
      auto set = value_set(i);
      if (!set) return std::unexpected(set.error());
      if (static_cast<double>(hits(**set, candidate.values)) < 0.9 * d) continue;
      if (candidate.values.size() == kSampleLimit) {
        if (!whole) {
          whole.emplace();
          auto read = sql::each_text(db_, all_values_query(candidate.table, candidate.column),
                                     [&](std::string_view value) { whole->emplace_back(value); });
          if (!read) return std::unexpected(read.error());
        }
        if (static_cast<double>(hits(**set, *whole)) < 0.9 * static_cast<double>(whole->size())) {
          continue;
        }
      }
      return Detection{candidate.table, candidate.column, entry.kind, 1.0, candidate.values.size()};
    }
    return std::nullopt;
  }

 private:
  static size_t hits(const ValueSet& set, const std::vector<std::string>& values) {
    return static_cast<size_t>(
        std::ranges::count_if(values, [&](const std::string& v) { return set.contains(v); }));
  }

  // The value set of a found column, loaded at its first use.
  Result<const ValueSet*> value_set(size_t i) {
    if (!sets_[i]) {
      ValueSet set;
      auto read = sql::each_text(db_, all_values_query(found_[i].table, found_[i].column),
                                 [&](std::string_view value) { set.emplace(value); });
      if (!read) return std::unexpected(read.error());
      sets_[i] = std::move(set);
    }
    return &*sets_[i];
  }

  sql::Database& db_;
  const std::vector<Detection>& found_;
  std::vector<std::optional<ValueSet>> sets_;
};

}  // namespace

Result<std::vector<Detection>> detect_identifier_columns(const store::Dataset& dataset) {
  auto db = dataset.open_original(store::Access::Read);
  if (!db) return std::unexpected(db.error());
  const store::Meta& meta = dataset.meta();

  std::vector<Detection> found;
  std::vector<ColumnSample> undecided;
  for (const store::TableInfo& table : meta.tables) {
    for (const std::string& column : table.columns) {
      if (is_declared(meta, table.name, column)) {
        found.push_back({table.name, column, declared_kind(column), 1.0, 0});
        continue;
      }
      // A photo or a file is no identifier, and its bytes are no text to read.
      auto blob = holds_blob(*db, table.name, column);
      if (!blob) return std::unexpected(blob.error());
      if (*blob) continue;
      auto sample = sample_column(*db, table.name, column);
      if (!sample) return std::unexpected(sample.error());
      auto non_null = count_non_null(*db, table.name, column);
      if (!non_null) return std::unexpected(non_null.error());
      const double d = static_cast<double>(sample->size());
      const double m = static_cast<double>(std::min<uint64_t>(*non_null, kSampleLimit));
      auto kind = classify_values(*sample);
      if (kind && accepted(*kind, d, m)) {
        found.push_back({table.name, column, kind->kind, kind->score, sample->size()});
      } else {
        undecided.push_back({table.name, column, std::move(*sample)});
      }
    }
  }

  LinkPass links(*db, found);
  std::vector<Detection> linked;
  for (const ColumnSample& candidate : undecided) {
    if (candidate.values.size() < 5 || is_free_text(candidate.values)) continue;
    auto link = links.link(candidate);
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
    for (const std::string& name : table.columns) {
      store::Column candidate{table.name, name};
      if (std::ranges::find(meta.identifiers, candidate) != meta.identifiers.end()) continue;
      auto blob = holds_blob(original, table.name, name);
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
