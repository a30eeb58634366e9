// The home and data folders, and a dataset's description file meta.json.
// meta.json is read whole by load_meta and written whole by save_meta (to
// meta.json.tmp, then renamed over meta.json), so a reader never sees a
// half-written file. Keys are written in declared order with a two-space
// indent and no final line feed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace kivo::store {

using Path = std::filesystem::path;

// The home folder: KIVO_HOME when set (even empty), else "Kivo" in APPDATA,
// else "Kivo" in XDG_DATA_HOME (when absolute) or in $HOME/.local/share,
// else the relative ".kivo". Creates nothing.
Path data_home();
Path data_folder();     // home / "data"
Path exports_folder();  // home / "data" / "exports"

struct TableInfo {
  std::string name;
  uint64_t rows = 0;
  std::vector<std::string> columns;
  bool operator==(const TableInfo&) const = default;
};

struct Column {
  std::string table;
  std::string column;
  bool operator==(const Column&) const = default;
};

struct Link {
  std::string table;
  std::string key;
  std::string from_table;
  std::string from_key;
  bool operator==(const Link&) const = default;
};

struct Audit {
  uint64_t hidden = 0;
  uint64_t rows = 0;
  uint64_t left_full = 0;
  uint64_t left_words = 0;
  bool operator==(const Audit&) const = default;
};

struct Meta {
  std::string id;
  std::string name;
  std::string created;  // local time "%Y-%m-%d %H:%M"
  std::vector<std::string> sources;
  std::vector<TableInfo> tables;
  std::vector<Column> identifiers;
  bool ready = false;
  std::vector<Column> text_columns;
  std::vector<Column> known_identifiers;
  std::vector<Link> links;
  std::optional<Audit> audit;
  bool is_protected = true;  // the key "protected"
  std::vector<Column> document_columns;
  bool operator==(const Meta&) const = default;
};

// Reads meta.json only when it is a regular file of at most 64 MiB; anything
// else is unreadable ("reading {path}" with the cause).
Result<Meta> load_meta(const Path& dataset_folder);
Result<> save_meta(const Path& dataset_folder, const Meta& meta);
// The exact text save_meta writes.
std::string meta_to_json(const Meta& meta);
// The record parsed from meta.json text, with the reader's messages.
Result<Meta> meta_from_json(std::string_view text);

// True when both ends of the link name a column listed in `tables`
// (exact, case-sensitive comparison).
bool link_ends_exist(const std::vector<TableInfo>& tables, const Link& link);

}  // namespace kivo::store
