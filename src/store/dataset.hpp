// Datasets in the data folder: creating one (its folder and first meta.json)
// and listing those whose meta.json loads.
// A dataset's id is the slug of its display name, followed by "-2", "-3" ...
// when that name is taken. The folder is taken with an exclusive create, so
// two creations at once never share a folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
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

// The records of the listed entries of the data folder whose meta.json
// loads, in listing order; every other entry is passed over silently.
std::vector<Meta> list_datasets(const Path& data_folder, const std::vector<std::string>& entries);

// True when `a` sorts before `b`: newer `created` first, then by lower-cased
// name, byte by byte. Sort with std::stable_sort to keep ties in listing
// order.
bool dataset_order(const Meta& a, const Meta& b);

}  // namespace kivo::store
