#include "store/meta.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "platform/files.hpp"
#include "platform/system.hpp"
#include "store/dataset_files.hpp"

namespace kivo::store {

Path data_home() {
  if (auto home = platform::env("KIVO_HOME")) return Path(*home);
  if (auto app_data = platform::env("APPDATA")) return Path(*app_data) / "Kivo";
  // The application-data folder of this platform.
  if (auto xdg = platform::env("XDG_DATA_HOME"); xdg && Path(*xdg).is_absolute()) {
    return Path(*xdg) / "Kivo";
  }
  if (auto home = platform::env("HOME"); home && !home->empty()) {
    return Path(*home) / ".local" / "share" / "Kivo";
  }
  return Path(".kivo");
}

Path data_folder() {
  return data_home() / "data";
}

Path exports_folder() {
  return data_folder() / "exports";
}

namespace {

// --- writing ---

json::Record column_json(const Column& c) {
  json::Record j = json::Record::object();
  j["table"] = c.table;
  j["column"] = c.column;
  return j;
}

json::Record table_json(const TableInfo& t) {
  json::Record j = json::Record::object();
  j["name"] = t.name;
  j["rows"] = t.rows;
  j["columns"] = t.columns;
  return j;
}

json::Record link_json(const Link& l) {
  json::Record j = json::Record::object();
  j["table"] = l.table;
  j["key"] = l.key;
  j["from_table"] = l.from_table;
  j["from_key"] = l.from_key;
  return j;
}

json::Record audit_json(const Audit& a) {
  json::Record j = json::Record::object();
  j["hidden"] = a.hidden;
  j["rows"] = a.rows;
  j["left_full"] = a.left_full;
  j["left_words"] = a.left_words;
  return j;
}

template <class T, class F>
json::Record list_json(const std::vector<T>& items, F item_json) {
  json::Record list = json::Record::array();
  for (const T& item : items) list.push_back(item_json(item));
  return list;
}

// --- reading ---

using json::Reader;
using json::ReadResult;

ReadResult<> read_strings(Reader& r, std::vector<std::string>& out) {
  return r.read_list([&] { return r.read_string(out.emplace_back()); });
}

template <class T>
ReadResult<> read_records(Reader& r, std::vector<T>& out, ReadResult<> (*read_one)(Reader&, T&)) {
  return r.read_list([&] { return read_one(r, out.emplace_back()); });
}

ReadResult<> read_column(Reader& r, Column& c) {
  static constexpr Reader::Field kFields[] = {{"table", true}, {"column", true}};
  return r.read_record("Column", kFields,
                       [&](size_t i) { return r.read_string(i == 0 ? c.table : c.column); });
}

ReadResult<> read_table(Reader& r, TableInfo& t) {
  static constexpr Reader::Field kFields[] = {{"name", true}, {"rows", true}, {"columns", true}};
  return r.read_record("TableInfo", kFields, [&](size_t i) -> ReadResult<> {
    switch (i) {
      case 0:
        return r.read_string(t.name);
      case 1:
        return r.read_u64(t.rows);
      default:
        return read_strings(r, t.columns);
    }
  });
}

ReadResult<> read_link(Reader& r, Link& l) {
  static constexpr Reader::Field kFields[] = {
      {"table", true}, {"key", true}, {"from_table", true}, {"from_key", true}};
  std::string* const targets[] = {&l.table, &l.key, &l.from_table, &l.from_key};
  return r.read_record("Link", kFields, [&](size_t i) { return r.read_string(*targets[i]); });
}

ReadResult<> read_audit(Reader& r, Audit& a) {
  static constexpr Reader::Field kFields[] = {
      {"hidden", true}, {"rows", true}, {"left_full", true}, {"left_words", true}};
  uint64_t* const targets[] = {&a.hidden, &a.rows, &a.left_full, &a.left_words};
  return r.read_record("Audit", kFields, [&](size_t i) { return r.read_u64(*targets[i]); });
}

ReadResult<> read_optional_audit(Reader& r, std::optional<Audit>& out) {
  auto null = r.read_null();
  if (!null) return std::unexpected(null.error());
  if (*null) {
    out.reset();
    return {};
  }
  Audit audit;
  if (auto ok = read_audit(r, audit); !ok) return ok;
  out = audit;
  return {};
}

// Keys in the order of the file; the first seven are required.
constexpr Reader::Field kMetaFields[] = {
    {"id", true},
    {"name", true},
    {"created", true},
    {"sources", true},
    {"tables", true},
    {"identifiers", true},
    {"ready", true},
    {"text_columns", false},
    {"known_identifiers", false},
    {"links", false},
    {"audit", false},
    {"protected", false},
    {"document_columns", false},
};

ReadResult<> read_meta(Reader& r, Meta& m) {
  return r.read_record("Meta", kMetaFields, [&](size_t i) -> ReadResult<> {
    switch (i) {
      case 0:
        return r.read_string(m.id);
      case 1:
        return r.read_string(m.name);
      case 2:
        return r.read_string(m.created);
      case 3:
        return read_strings(r, m.sources);
      case 4:
        return read_records(r, m.tables, read_table);
      case 5:
        return read_records(r, m.identifiers, read_column);
      case 6:
        return r.read_bool(m.ready);
      case 7:
        return read_records(r, m.text_columns, read_column);
      case 8:
        return read_records(r, m.known_identifiers, read_column);
      case 9:
        return read_records(r, m.links, read_link);
      case 10:
        return read_optional_audit(r, m.audit);
      case 11:
        return r.read_bool(m.is_protected);
      default:
        return read_records(r, m.document_columns, read_column);
    }
  });
}

}  // namespace

std::string meta_to_json(const Meta& meta) {
  json::Record j = json::Record::object();
  j["id"] = meta.id;
  j["name"] = meta.name;
  j["created"] = meta.created;
  j["sources"] = meta.sources;
  j["tables"] = list_json(meta.tables, table_json);
  j["identifiers"] = list_json(meta.identifiers, column_json);
  j["ready"] = meta.ready;
  j["text_columns"] = list_json(meta.text_columns, column_json);
  j["known_identifiers"] = list_json(meta.known_identifiers, column_json);
  j["links"] = list_json(meta.links, link_json);
  j["audit"] = meta.audit ? audit_json(*meta.audit) : json::Record(nullptr);
  j["protected"] = meta.is_protected;
  j["document_columns"] = list_json(meta.document_columns, column_json);
  return json::pretty(j);
}

Result<Meta> meta_from_json(std::string_view text) {
  Reader reader(text);
  Meta meta;
  auto ok = read_meta(reader, meta);
  if (ok) ok = reader.finish();
  if (!ok) return fail(reader.to_error(ok.error()));
  return meta;
}

Result<Meta> load_meta(const Path& dataset_folder) {
  Path path = meta_path(dataset_folder);
  auto text = platform::read_file(path);
  if (!text) return fail(std::move(text.error()).context(fmt::format("reading {}", path.string())));
  if (!utf8::valid(*text)) {
    return fail(Error("stream did not contain valid UTF-8")
                    .context(fmt::format("reading {}", path.string())));
  }
  return meta_from_json(*text);
}

Result<> save_meta(const Path& dataset_folder, const Meta& meta) {
  // Forced to the disk before the rename: after a power loss meta.json is
  // the old record or the new one, never an empty file.
  return platform::replace_file(meta_path(dataset_folder), meta_work_path(dataset_folder),
                                meta_to_json(meta));
}

bool link_ends_exist(const std::vector<TableInfo>& tables, const Link& link) {
  auto holds = [&](const std::string& table, const std::string& column) {
    return std::any_of(tables.begin(), tables.end(), [&](const TableInfo& t) {
      return t.name == table &&
             std::find(t.columns.begin(), t.columns.end(), column) != t.columns.end();
    });
  };
  return holds(link.table, link.key) && holds(link.from_table, link.from_key);
}

}  // namespace kivo::store
