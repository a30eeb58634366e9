// The leak audit: how many real values of a dataset's vault can still be read
// in its replica. Every text cell of every table, and every table's and
// column's name, is searched, without regard to letter case, for every vault
// value longer than 3 characters that stands as a whole word; each distinct
// text found (lower-cased) is counted once, except a text standing in a
// token's form, which is the build's own token.
// Reads vault.sqlite and replica.sqlite, both opened read-only (a missing
// file is an error and is not created), and writes nothing. The cells are
// searched on every worker (platform::worker_count_from_environment); the
// counts do not depend on how many there are.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "store/meta.hpp"

namespace kivo::pseudo {

// hidden: vault values searched for; rows: rows read from the replica;
// left_full: texts found of several words or with an ASCII digit;
// left_words: the other texts found. Vault rows that are not valid UTF-8
// text are skipped, and a failure part-way through the vault ends its
// reading; cells that are not valid UTF-8 text are not searched.
Result<store::Audit> audit_replica(const std::filesystem::path& dataset_folder);
class AuditSearch;
// The same for a vault just written, its values made ready beforehand (from
// the values of its tokens rows in row order) instead of read from the file.
Result<store::Audit> audit_replica(const std::filesystem::path& dataset_folder, AuditSearch search);
// The same with the values prepared beforehand, for a replica database
// already open. A file opened before it is moved is read whole afterwards,
// so a copy can be audited while it is put in its place.
Result<store::Audit> audit_open_replica(sql::Database replica, AuditSearch search);

// A vault's values (its tokens rows' values in row order) made ready to be
// searched for: the larger part of an audit, which reads no file and so can
// be done before the replica is written. The texts viewed must outlive it.
class AuditSearch {
 public:
  explicit AuditSearch(std::span<const std::string_view> vault_values);
  // The same for the values of a vault's (value, token) pairs, in its tokens
  // rows' order: no list of the values is made beside them.
  explicit AuditSearch(std::span<const std::pair<std::string_view, std::string_view>> vault_pairs);
  AuditSearch(AuditSearch&&) noexcept;
  AuditSearch& operator=(AuditSearch&&) noexcept;
  ~AuditSearch();

 private:
  friend Result<store::Audit> audit_open_replica(sql::Database, AuditSearch);
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kivo::pseudo
