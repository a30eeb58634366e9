// Datasets in the data folder: creating one (its folder and first meta.json),
// listing those whose meta.json loads, and the handle a preparation works
// through: the dataset's folder, its Meta held in memory and saved when the
// caller says so, and the one way its original.sqlite is opened.
// A dataset's id is the slug of its display name, followed by "-2", "-3" ...
// when that name is taken. The folder is taken with an exclusive create, so
// two creations at once never share a folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/sqlite.hpp"
#include "store/meta.hpp"

namespace kivo::store {

// The base id for a display name: ASCII letters lower-cased and digits kept,
// every other character a "-", runs of "-" joined and trimmed, cut to 40
// characters (which may end in "-"); "data" when nothing is left.
std::string dataset_slug(std::string_view name);

// Creates the dataset folder (and the data folder above it when missing) and
// writes its first meta.json: no tables, not ready, protected. Returns the
// folder's path.
Result<Path> create_dataset(const Path& data_folder, std::string_view name);

// How original.sqlite is to be opened: `Read` for detection and the build,
// which never write it; `Write` for the import, which creates it when missing.
enum class Access { Read, Write };

// One dataset folder with its Meta, as loaded or created. Changes to meta()
// stay in memory until save_meta writes them whole.
class Dataset {
 public:
  // The handle of the dataset at `folder` whose Meta the caller holds.
  Dataset(Path folder, Meta meta) : folder_(std::move(folder)), meta_(std::move(meta)) {}
  // The dataset at `folder`, its meta.json read once.
  static Result<Dataset> open(const Path& folder);
  // A new dataset as create_dataset makes it.
  static Result<Dataset> create(const Path& data_folder, std::string_view name);

  const Path& folder() const { return folder_; }
  Meta& meta() { return meta_; }
  const Meta& meta() const { return meta_; }
  Result<> save_meta() const;

  // A connection to original.sqlite, without SQLite's mutex. `Read` opens it
  // read-only and fails when it is missing; `Write` opens it read-write,
  // creating it, and reads file names given to ATTACH as URIs. On either, a
  // name in double quotes is always a name, never a string, so a column that
  // a table lacks fails ("no such column: x"). A FIFO, socket or device of
  // that name is refused ("unable to open database file"), never waited on.
  Result<sql::Database> open_original(Access access) const;

 private:
  Path folder_;
  Meta meta_;
};

// The records of the listed entries of the data folder whose meta.json
// loads, in listing order; every other entry is passed over silently.
std::vector<Meta> list_datasets(const Path& data_folder, const std::vector<std::string>& entries);

// True when `a` sorts before `b`: newer `created` first, then by lower-cased
// name, byte by byte. Sort with std::stable_sort to keep ties in listing
// order.
bool dataset_order(const Meta& a, const Meta& b);

}  // namespace kivo::store
