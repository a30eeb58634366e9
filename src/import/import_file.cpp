#include "import/import_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/ascii.hpp"
#include "base/sqlite.hpp"
#include "base/unicode.hpp"
#include "import/csv.hpp"
#include "import/document.hpp"
#include "import/file_name.hpp"
#include "import/mail.hpp"
#include "import/table.hpp"
#include "import/workbook.hpp"
#include "platform/files.hpp"
#include "store/meta.hpp"
#include "store/sandbox.hpp"

namespace kivo::import {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> unsupported(const fs::path& file) {
  return fail(fmt::format(
      "{}: only CSV, Excel, SQLite, mail (.eml, .mbox) and documents (PDF, Word, PowerPoint, "
      "HTML, text) can be imported",
      display(file)));
}

Result<std::vector<std::string>> single(Result<std::string> table) {
  if (!table) return std::unexpected(table.error());
  return std::vector<std::string>{std::move(*table)};
}

// A file: URI naming `path` exactly: every byte outside the unreserved set
// and '/' is percent-encoded, so '%', '?' and '#' in a name stay part of it.
std::string file_uri(const fs::path& absolute, std::string_view query) {
  std::string uri = "file://";
  for (unsigned char c : absolute.native()) {
    bool plain = is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  uri += '?';
  uri += query;
  return uri;
}

Result<fs::path> absolute_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  if (ec) return fail(ec.message());
  return out;
}

// The names of the user's tables in `schema`, in the order of its sqlite_master.
Result<std::vector<std::string>> table_names(sql::Database& db, std::string_view schema) {
  auto tables = sql::list_user_tables(db, schema);
  if (!tables) return std::unexpected(tables.error());
  std::vector<std::string> names;
  names.reserve(tables->size());
  for (sql::TableEntry& table : *tables) names.push_back(std::move(table.name));
  return names;
}

// Fails, naming the file, table, column and row (1-based, in the table's
// order), at the first cell of `src.table` that nothing after the import
// could read: a text that is not valid UTF-8, or a text or blob longer than
// the server reads back (store::kValueBytes). Other blobs are copied as
// they are.
Result<> check_texts(sql::Database& db, const fs::path& file, const std::string& table) {
  auto rows = db.prepare(fmt::format("SELECT * FROM src.{}", sql::quote_identifier(table)));
  if (!rows) return std::unexpected(rows.error());
  for (uint64_t row = 1;; ++row) {
    auto more = rows->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    for (int i = 0; i < rows->column_count(); ++i) {
      const sql::Type type = rows->column_type(i);
      if (type != sql::Type::Text && type != sql::Type::Blob) continue;
      auto at = [&] {
        return fmt::format("{}: table {}, column {}, row {}", display(file), utf8::lossy(table),
                           utf8::lossy(rows->column_name(i)), row);
      };
      if (rows->column_bytes(i) > static_cast<uint64_t>(store::kValueBytes)) {
        return fail(fmt::format("{}: a value may hold at most {} bytes", at(), store::kValueBytes));
      }
      if (type == sql::Type::Blob) continue;
      auto text = rows->column_text_view(i);
      if (!text) return std::unexpected(text.error());
      if (utf8::valid(*text)) continue;
      return fail(fmt::format("{}: text is not valid UTF-8", at()));
    }
  }
}

void add_once(std::vector<store::Column>& list, const store::Column& entry) {
  if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
}

// Rows and column names of one table; either is left empty (0) when the
// database cannot give it.
store::TableInfo describe_table(sql::Database& db, const std::string& name) {
  store::TableInfo info{.name = name};
  const std::string quoted = sql::quote_identifier(name);
  if (auto count = db.prepare(fmt::format("SELECT COUNT(*) FROM {}", quoted))) {
    if (auto row = count->step(); row && *row) {
      info.rows = static_cast<uint64_t>(std::max<int64_t>(0, count->column_int(0)));
    }
  }
  if (auto columns = db.prepare(fmt::format("PRAGMA table_info({})", quoted))) {
    for (;;) {
      auto row = columns->step();
      if (!row) {
        info.columns.clear();
        break;
      }
      if (!*row) break;
      info.columns.push_back(columns->column_text(1));
    }
  }
  return info;
}

bool column_exists(const std::vector<store::TableInfo>& tables, const store::Column& entry) {
  return std::any_of(tables.begin(), tables.end(), [&entry](const store::TableInfo& t) {
    return t.name == entry.table &&
           std::find(t.columns.begin(), t.columns.end(), entry.column) != t.columns.end();
  });
}

void prune(std::vector<store::Column>& list, const std::vector<store::TableInfo>& tables) {
  std::erase_if(list, [&tables](const store::Column& c) { return !column_exists(tables, c); });
}

Result<std::vector<std::string>> import_by_kind(ImportContext& context, const fs::path& file) {
  switch (kind_by_extension(file)) {
    case FileKind::Delimited:
      return single(import_csv(context, file));
    case FileKind::MaybeDelimited:
      if (looks_delimited(file)) return single(import_csv(context, file));
      return import_document(context, file);
    case FileKind::Document:
      return import_document(context, file);
    case FileKind::Workbook:
      return import_workbook(context, file);
    case FileKind::Mail:
      return import_mail(context, file, false);
    case FileKind::Mailbox:
      return import_mail(context, file, true);
    case FileKind::Sqlite:
      return import_sqlite_file(context, file);
    case FileKind::Unknown:
      break;
  }
  // Only the mbox separator is recognised by content; a file that cannot be
  // read, or is too short to hold it, is simply not importable.
  auto head = platform::read_file_prefix(file, 5);
  if (head && *head == "From ") return import_mail(context, file, true);
  return unsupported(file);
}

// The error with its outermost message begun by the file's name, where the
// reader that failed (the database, a library) did not name it ("reading
// {}", "{}: not a Word document" and the like do).
Error naming_the_file(Error error, const std::string& name) {
  if (error.message().find(name) != std::string::npos) return error;
  const std::vector<std::string>& chain = error.chain();
  Error named(chain.back());
  if (chain.size() > 1) {
    for (size_t i = chain.size() - 2; i > 0; --i) named = std::move(named).context(chain[i]);
    named = std::move(named).context(fmt::format("{}: {}", name, chain.front()));
  } else {
    named = Error(fmt::format("{}: {}", name, chain.front()));
  }
  return named;
}

}  // namespace

FileKind kind_by_extension(const fs::path& file) {
  auto ext = extension(file);
  if (!ext) return FileKind::Unknown;
  const std::string e = unicode::to_lower(*ext);
  if (e == "csv" || e == "tsv") return FileKind::Delimited;
  if (e == "txt") return FileKind::MaybeDelimited;
  if (e == "md" || e == "pdf" || e == "htm" || e == "html" || e == "docx" || e == "pptx") {
    return FileKind::Document;
  }
  if (e == "xls" || e == "xla" || e == "xlsx" || e == "xlsm" || e == "xlam" || e == "xlsb" ||
      e == "ods") {
    return FileKind::Workbook;
  }
  if (e == "eml") return FileKind::Mail;
  if (e == "mbox" || e == "mbx") return FileKind::Mailbox;
  if (e == "db" || e == "sqlite" || e == "sqlite3") return FileKind::Sqlite;
  return FileKind::Unknown;
}

bool looks_delimited(const fs::path& file) {
  auto bytes = platform::read_file(file);
  if (!bytes || !utf8::valid(*bytes)) return false;
  std::string_view text = *bytes;
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size() && lines.size() < 5) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (!unicode::trim(line).empty()) lines.push_back(line);
  }
  if (lines.size() < 2) return false;
  for (char delimiter : {';', ',', '\t'}) {
    auto count = [delimiter](std::string_view line) {
      return std::count(line.begin(), line.end(), delimiter);
    };
    const auto first = count(lines[0]);
    if (first >= 1 && std::all_of(lines.begin(), lines.end(),
                                  [&](std::string_view line) { return count(line) == first; })) {
      return true;
    }
  }
  return false;
}

Result<std::vector<std::vector<std::string>>> import_files(
    store::Dataset& dataset, const std::vector<fs::path>& files,
    std::optional<PdfReaderPaths> pdf_reader) {
  ImportContext context(dataset, std::move(pdf_reader));
  std::vector<std::vector<std::string>> written;
  std::vector<std::string> before;
  for (const fs::path& file : files) {
    if (context.opened()) {
      auto names = table_names(**context.original(), "main");
      if (!names) return std::unexpected(names.error());
      before = std::move(*names);
    }
    auto tables = import_file(context, file);
    if (tables) {
      written.push_back(std::move(*tables));
      continue;
    }
    // meta.json shows the dataset as the earlier files left it. The file's
    // own failure is the one to report; one of this bookkeeping is dropped.
    if (!written.empty()) {
      if (refresh_table_list(**context.original(), dataset.meta(), &before)) {
        (void)dataset.save_meta();
      }
    }
    return std::unexpected(tables.error());
  }
  auto db = context.original();
  if (!db) return std::unexpected(db.error());
  if (auto ok = refresh_table_list(**db, dataset.meta()); !ok) return std::unexpected(ok.error());
  return written;
}

Result<std::vector<std::string>> import_file(ImportContext& context, const fs::path& file) {
  // A FIFO would hold the import until someone writes to it, a device such
  // as /dev/zero would fill the memory: only files are read.
  if (platform::is_stream_or_device(file)) {
    return fail(fmt::format("{}: {}", display(file), platform::kNotRegularFile));
  }
  auto tables = import_by_kind(context, file);
  if (!tables) return fail(naming_the_file(std::move(tables.error()), display(file)));
  context.meta().sources.push_back(display(file));
  return tables;
}

Result<> refresh_table_list(sql::Database& original, store::Meta& meta,
                            const std::vector<std::string>* only) {
  auto names = table_names(original, "main");
  if (!names) return std::unexpected(names.error());
  if (only) {
    std::erase_if(*names, [only](const std::string& name) {
      return std::find(only->begin(), only->end(), name) == only->end();
    });
  }
  // By name; std::string compares bytes, as SQLite's BINARY collation does.
  std::sort(names->begin(), names->end());
  std::vector<store::TableInfo> tables;
  tables.reserve(names->size());
  for (const std::string& name : *names) tables.push_back(describe_table(original, name));

  meta.tables = std::move(tables);
  prune(meta.identifiers, meta.tables);
  prune(meta.known_identifiers, meta.tables);
  prune(meta.document_columns, meta.tables);
  std::erase_if(meta.links, [&meta](const store::Link& link) {
    return !store::link_ends_exist(meta.tables, link);
  });
  meta.ready = false;
  return {};
}

Result<std::vector<std::string>> import_sqlite_file(ImportContext& context, const fs::path& file) {
  // Attached by URI in read-only mode: a mistyped path is an error here,
  // not a new empty database, and the user's file is never written.
  if (auto readable = platform::read_file_prefix(file, 0); !readable) {
    return fail(fmt::format("{}: {}", display(file), readable.error().message()));
  }
  auto source = absolute_path(file);
  if (!source) return std::unexpected(source.error());
  auto opened = context.original();
  if (!opened) return std::unexpected(opened.error());
  sql::Database* db = *opened;

  auto attach = db->prepare("ATTACH DATABASE ?1 AS src");
  if (!attach) return std::unexpected(attach.error());
  if (auto ok = attach->bind_text(1, file_uri(*source, "mode=ro")); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto done = attach->step(); !done) return std::unexpected(done.error());

  auto names = table_names(*db, "src");
  if (!names) return std::unexpected(names.error());
  // A column generated VIRTUAL has no stored value: reading it runs the
  // file's own expression, whose time and size nothing bounds (one call of
  // a built-in function can run for minutes or fill the disk). Columns
  // generated STORED are read as stored and copied.
  auto computed = db->prepare("SELECT 1 FROM pragma_table_xinfo(?1, 'src') WHERE hidden = 2");
  if (!computed) return std::unexpected(computed.error());
  for (const std::string& name : *names) {
    if (auto ok = computed->reset(); !ok) return std::unexpected(ok.error());
    if (auto ok = computed->bind_text(1, name); !ok) return std::unexpected(ok.error());
    auto row = computed->step();
    if (!row) return std::unexpected(row.error());
    if (*row) {
      return fail(fmt::format(
          "{}: table {} has columns computed as they are read (generated VIRTUAL), which "
          "cannot be imported; declared STORED, their values would be copied",
          display(file), sql::quote_identifier(name)));
    }
  }
  std::vector<std::string> created;
  for (const std::string& name : *names) {
    if (auto ok = check_texts(*db, file, name); !ok) return std::unexpected(ok.error());
    std::string target = unique_table_name(*db, name);
    if (auto ok = db->exec(fmt::format("CREATE TABLE {} AS SELECT * FROM src.{}",
                                       sql::quote_identifier(target), sql::quote_identifier(name)));
        !ok) {
      return std::unexpected(ok.error());
    }
    created.push_back(std::move(target));
  }
  if (auto ok = db->exec("DETACH DATABASE src"); !ok) return std::unexpected(ok.error());
  return created;
}

Result<std::vector<std::string>> import_document(ImportContext& context, const fs::path& file) {
  auto doc = document_text(file, context.pdf_reader());
  if (!doc) return std::unexpected(doc.error());
  const std::string name = last_component(file).value_or("");
  {
    auto opened = context.original();
    if (!opened) return std::unexpected(opened.error());
    sql::Database* db = *opened;
    if (auto ok = db->exec(
            "CREATE TABLE IF NOT EXISTS documents (id INTEGER PRIMARY KEY, file TEXT, kind TEXT, "
            "pages INTEGER, text TEXT);");
        !ok) {
      return std::unexpected(ok.error());
    }
    // A failing duplicate test counts as no duplicate.
    bool duplicate = false;
    if (auto same = db->prepare("SELECT 1 FROM documents WHERE file = ?1 AND text = ?2")) {
      if (same->bind_text(1, name) && same->bind_text(2, doc->text)) {
        auto row = same->step();
        duplicate = row && *row;
      }
    }
    if (!duplicate) {
      auto insert =
          db->prepare("INSERT INTO documents (file, kind, pages, text) VALUES (?1, ?2, ?3, ?4)");
      if (!insert) return std::unexpected(insert.error());
      for (auto ok : {insert->bind_text(1, name), insert->bind_text(2, doc->kind),
                      insert->bind_int(3, doc->pages), insert->bind_text(4, doc->text)}) {
        if (!ok) return std::unexpected(ok.error());
      }
      if (auto done = insert->step(); !done) return std::unexpected(done.error());
    }
  }
  store::Meta& meta = context.meta();
  const store::Column file_column{"documents", "file"};
  add_once(meta.known_identifiers, file_column);
  if (meta.is_protected) add_once(meta.identifiers, file_column);
  add_once(meta.document_columns, {"documents", "text"});
  return std::vector<std::string>{"documents"};
}

}  // namespace kivo::import
