/*
 * Finds the home, data and exports folders from environment variables, and reads and writes a
 * dataset's meta.json. Each record type is described once by a Shape specialization that lists its
 * fields in file order. read_value and to_json both walk that list, so a field added to a Shape is
 * read and written alike. Reading goes through json::Reader::read_record with each key and whether
 * it is required. Writing builds a json::Record object and pretty-prints it. load_meta caps the
 * size and checks UTF-8 before parsing.
 */
#include "store/meta.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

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
  // An empty HOME is skipped, since joining it would give the relative ".local/share/Kivo".
  if (auto home = platform::env("HOME"); home && !home->empty()) {
    return Path(*home) / ".local" / "share" / "Kivo";
  }
  // A relative path, so it is resolved against the working directory at each use.
  return Path(".kivo");
}

Path data_folder() {
  return data_home() / "data";
}

Path exports_folder() {
  return data_folder() / "exports";
}

namespace {

// A record is a few kilobytes; a larger meta.json is no record of ours and
// is refused as unreadable rather than held in memory.
constexpr uint64_t kMetaBytes = uint64_t{64} << 20;

using json::Reader;
using json::ReadResult;

// Each record of meta.json is described once, by its name in messages and
// its fields in the order of the file (key, whether it is required, member);
// the reader and the writer both walk that description.
template <class T>
struct Field {
  std::string_view key;
  bool required;
  // Capture-free lambdas from field() convert to these plain function pointers, which lets kFields
  // be a constexpr array.
  ReadResult<> (*read)(Reader&, T&);
  json::Record (*write)(const T&);
};

// Specialized only for record types; whether Shape<T>::kFields exists is what the requires clauses
// test to pick the record overloads.
template <class T>
struct Shape;

// Reading and writing one value by its type. Declared before any use, as
// the record overloads call the others and the others call them.
ReadResult<> read_value(Reader& r, std::string& out);
ReadResult<> read_value(Reader& r, uint64_t& out);
ReadResult<> read_value(Reader& r, bool& out);
template <class T>
ReadResult<> read_value(Reader& r, std::vector<T>& out);
template <class T>
ReadResult<> read_value(Reader& r, std::optional<T>& out);
template <class T>
requires requires {
  Shape<T>::kFields;
}
ReadResult<> read_value(Reader& r, T& out);

template <class T>
json::Record to_json(const T& value);
template <class T>
json::Record to_json(const std::vector<T>& values);
template <class T>
json::Record to_json(const std::optional<T>& value);
template <class T>
requires requires {
  Shape<T>::kFields;
}
json::Record to_json(const T& value);

template <auto Member>
struct MemberOf;
// Recovers the record type from a pointer to member, so field<&Column::table> needs no type
// argument.
template <class T, class M, M T::*P>
struct MemberOf<P> {
  using Record = T;
};

template <auto P>
constexpr Field<typename MemberOf<P>::Record> field(std::string_view key, bool required = true) {
  using T = typename MemberOf<P>::Record;
  // For example, field<&Column::table>("table") reads through read_value(r, out.table), the string
  // overload, and writes through to_json(value.table).
  return {key, required, [](Reader& r, T& out) { return read_value(r, out.*P); },
          [](const T& value) { return to_json(value.*P); }};
}

template <>
struct Shape<Column> {
  static constexpr std::string_view kName = "Column";
  static constexpr std::array kFields = {
      field<&Column::table>("table"),
      field<&Column::column>("column"),
  };
};

template <>
struct Shape<TableInfo> {
  static constexpr std::string_view kName = "TableInfo";
  static constexpr std::array kFields = {
      field<&TableInfo::name>("name"),
      field<&TableInfo::rows>("rows"),
      field<&TableInfo::columns>("columns"),
  };
};

template <>
struct Shape<Link> {
  static constexpr std::string_view kName = "Link";
  static constexpr std::array kFields = {
      field<&Link::table>("table"),
      field<&Link::key>("key"),
      field<&Link::from_table>("from_table"),
      field<&Link::from_key>("from_key"),
  };
};

template <>
struct Shape<Audit> {
  static constexpr std::string_view kName = "Audit";
  static constexpr std::array kFields = {
      field<&Audit::hidden>("hidden"),
      field<&Audit::rows>("rows"),
      field<&Audit::left_full>("left_full"),
      field<&Audit::left_words>("left_words"),
  };
};

// The first seven are required; the others came later and files written
// before them lack them.
template <>
struct Shape<Meta> {
  static constexpr std::string_view kName = "Meta";
  static constexpr std::array kFields = {
      field<&Meta::id>("id"),
      field<&Meta::name>("name"),
      field<&Meta::created>("created"),
      field<&Meta::sources>("sources"),
      field<&Meta::tables>("tables"),
      field<&Meta::identifiers>("identifiers"),
      field<&Meta::ready>("ready"),
      field<&Meta::text_columns>("text_columns", false),
      field<&Meta::known_identifiers>("known_identifiers", false),
      field<&Meta::links>("links", false),
      field<&Meta::audit>("audit", false),
      field<&Meta::is_protected>("protected", false),
      field<&Meta::document_columns>("document_columns", false),
  };
};

ReadResult<> read_value(Reader& r, std::string& out) {
  return r.read_string(out);
}

ReadResult<> read_value(Reader& r, uint64_t& out) {
  return r.read_u64(out);
}

ReadResult<> read_value(Reader& r, bool& out) {
  return r.read_bool(out);
}

template <class T>
ReadResult<> read_value(Reader& r, std::vector<T>& out) {
  // A default element is appended before each item is read into it, so a failed item leaves a
  // partial element in `out`; meta_from_json discards the whole record on any error.
  return r.read_list([&] { return read_value(r, out.emplace_back()); });
}

template <class T>
ReadResult<> read_value(Reader& r, std::optional<T>& out) {
  // JSON null clears the optional. Any other value is read into a temporary and assigned only on
  // success, so a failed read leaves `out` unchanged.
  auto null = r.read_null();
  if (!null) return std::unexpected(null.error());
  if (*null) {
    out.reset();
    return {};
  }
  T value;
  if (auto ok = read_value(r, value); !ok) return ok;
  out = std::move(value);
  return {};
}

template <class T>
requires requires {
  Shape<T>::kFields;
}
ReadResult<> read_value(Reader& r, T& out) {
  // Built once per record type from kFields (key and required flag). The index read_record passes
  // back selects the matching kFields entry.
  static constexpr auto kKeys = [] {
    std::array<Reader::Field, Shape<T>::kFields.size()> keys{};
    for (size_t i = 0; i < keys.size(); ++i) {
      keys[i] = {Shape<T>::kFields[i].key, Shape<T>::kFields[i].required};
    }
    return keys;
  }();
  return r.read_record(Shape<T>::kName, kKeys,
                       [&](size_t i) { return Shape<T>::kFields[i].read(r, out); });
}

template <class T>
json::Record to_json(const T& value) {
  // The fallback for strings, integers and bools; record types take the constrained overload,
  // which is preferred.
  return json::Record(value);
}

template <class T>
json::Record to_json(const std::vector<T>& values) {
  json::Record list = json::Record::array();
  for (const T& value : values) list.push_back(to_json(value));
  return list;
}

template <class T>
json::Record to_json(const std::optional<T>& value) {
  // An empty optional is written as null, and read_value turns null back into an empty optional,
  // so audit round-trips.
  return value ? to_json(*value) : json::Record(nullptr);
}

template <class T>
requires requires {
  Shape<T>::kFields;
}
json::Record to_json(const T& value) {
  json::Record record = json::Record::object();
  // Every field is written, optional ones included, so a saved file always carries all thirteen
  // Meta keys.
  for (const auto& f : Shape<T>::kFields) record[std::string(f.key)] = f.write(value);
  return record;
}

}  // namespace

std::string meta_to_json(const Meta& meta) {
  return json::pretty(to_json(meta));
}

Result<Meta> meta_from_json(std::string_view text) {
  Reader reader(text);
  Meta meta;
  auto ok = read_value(reader, meta);
  // finish runs only after a successful read, and its result replaces ok, so a failure from either
  // step reaches to_error.
  if (ok) ok = reader.finish();
  if (!ok) return fail(reader.to_error(ok.error()));
  return meta;
}

Result<Meta> load_meta(const Path& dataset_folder) {
  Path path = meta_path(dataset_folder);
  // Files over kMetaBytes, or that are not regular files, fail here with "reading {path}" as
  // context.
  auto text = platform::read_regular_file(path, kMetaBytes);
  if (!text) return fail(std::move(text.error()).context(fmt::format("reading {}", path.string())));
  // Checked before parsing, so bad bytes get this message with the path rather than a parser
  // message.
  if (!utf8::valid(*text)) {
    return fail(Error("stream did not contain valid UTF-8")
                    .context(fmt::format("reading {}", path.string())));
  }
  return meta_from_json(*text);
}

// meta_work_path serves as the scratch file that replace_file writes before the rename.
Result<> save_meta(const Path& dataset_folder, const Meta& meta) {
  // Forced to the disk before the rename: after a power loss meta.json is
  // the old record or the new one, never an empty file.
  return platform::replace_file(meta_path(dataset_folder), meta_work_path(dataset_folder),
                                meta_to_json(meta));
}

bool link_ends_exist(const std::vector<TableInfo>& tables, const Link& link) {
  // Example: link {table "a", key "id", from_table "b", from_key "a_id"} holds only if some entry
  // named a lists id and some entry named b lists a_id. With a table name listed twice, either
  // entry satisfies the check.
  auto holds = [&](const std::string& table, const std::string& column) {
    return std::any_of(tables.begin(), tables.end(), [&](const TableInfo& t) {
      return t.name == table &&
             std::find(t.columns.begin(), t.columns.end(), column) != t.columns.end();
    });
  };
  return holds(link.table, link.key) && holds(link.from_table, link.from_key);
}

}  // namespace kivo::store
