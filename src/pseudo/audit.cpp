#include "pseudo/audit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/literal_set.hpp"
#include "base/sqlite.hpp"
#include "base/unicode.hpp"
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

// Whole-word occurrences of the values, longest value first at one start.
class LeakSearch {
 public:
  // The texts viewed must outlive the search.
  explicit LeakSearch(std::vector<std::string_view> values)
      : set_(in_search_order(std::move(values))) {}

  bool empty() const { return set_.empty(); }

  void scan(std::string_view cell) {
    hits_.clear();
    set_.find_words(cell, hits_);
    for (const LiteralSet::Hit& hit : hits_) {
      const std::string_view text = cell.substr(hit.start, hit.end - hit.start);
      // A text in a token's form is a token the build wrote: the user's own
      // words of that form were replaced like any other value found in text.
      if (!store::is_token(text)) found_.insert(unicode::to_lower(text));
    }
  }

  void count(store::Audit& audit) const {
    for (const std::string& text : found_) {
      bool full =
          unicode::split_white_space(text).size() > 1 ||
          std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
      ++(full ? audit.left_full : audit.left_words);
    }
  }

 private:
  static std::vector<std::string_view> in_search_order(std::vector<std::string_view> values) {
    std::stable_sort(values.begin(), values.end(),
                     [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
  }

  LiteralSet set_;
  std::vector<LiteralSet::Hit> hits_;
  std::unordered_set<std::string> found_;
};

}  // namespace

struct AuditSearch::State {
  size_t hidden;
  LeakSearch search;
};

AuditSearch::AuditSearch(std::span<const std::string_view> vault_values) {
  std::vector<std::string_view> values;
  // What a read of the vault would skip: text that is not valid UTF-8.
  for (std::string_view value : vault_values)
    if (utf8::valid(value)) keep_searched(value, values);
  const size_t hidden = values.size();
  state_ = std::make_unique<State>(State{hidden, LeakSearch(std::move(values))});
}

AuditSearch::AuditSearch(AuditSearch&&) noexcept = default;
AuditSearch& AuditSearch::operator=(AuditSearch&&) noexcept = default;
AuditSearch::~AuditSearch() = default;

// Every row of every table of the replica, each text cell searched.
Result<store::Audit> audit_open_replica(sql::Database replica, AuditSearch prepared) {
  store::Audit audit;
  audit.hidden = prepared.state_->hidden;
  LeakSearch& search = prepared.state_->search;

  auto tables = sql::list_user_tables(replica);
  if (!tables) return fail(std::move(tables.error()));
  // Each cell is searched as it is read: the outcome does not depend on the
  // order of cells, and the replica's text need not fit in memory. The
  // names of tables and columns are read by the assistant too.
  auto scan_name = [&](std::string_view name) {
    if (!search.empty() && utf8::valid(name)) search.scan(name);
  };
  for (const sql::TableEntry& table : *tables) {
    auto rows = replica.prepare(fmt::format("SELECT * FROM {}", sql::quote_identifier(table.name)));
    if (!rows) return fail(std::move(rows.error()));
    scan_name(table.name);
    for (int i = 0; i < rows->column_count(); ++i) scan_name(rows->column_name(i));
    while (true) {
      auto more = rows->step();
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      ++audit.rows;
      for (int i = 0; i < rows->column_count(); ++i) {
        if (search.empty() || rows->column_type(i) != sql::Type::Text) continue;
        auto cell = rows->column_text_view(i);
        if (cell && utf8::valid(*cell)) search.scan(*cell);
      }
    }
  }
  search.count(audit);
  return audit;
}

Result<store::Audit> audit_replica(const std::filesystem::path& dataset_folder) {
  auto values = store::read_token_value_texts(store::vault_path(dataset_folder));
  if (!values) return fail(std::move(values.error()));
  const std::vector<std::string_view> views(values->begin(), values->end());
  return audit_replica(dataset_folder, views);
}

Result<store::Audit> audit_replica(const std::filesystem::path& dataset_folder,
                                   std::span<const std::string_view> vault_values) {
  auto replica = store::open_dataset_database(store::replica_path(dataset_folder));
  if (!replica) return fail(std::move(replica.error()));
  return audit_open_replica(std::move(*replica), AuditSearch(vault_values));
}

}  // namespace kivo::pseudo
