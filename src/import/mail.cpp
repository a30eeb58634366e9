/*
 * Turns raw mail into rows of `mail` and `mail_recipients`. A single file is read whole, while a
 * mailbox is streamed through MboxSplitter into raw messages. Each raw message goes through
 * read_mail, which parses it with the mime helpers into a MailMessage. import_mail then creates
 * the two tables, loads the Message-IDs already stored and, inside one transaction, writes each
 * new message through MailWriter, whose two prepared statements are reused for every message. Only
 * after the rows are committed does it declare the identifier columns and the link in the Meta.
 */
#include "import/mail.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "base/mime.hpp"
#include "base/sqlite.hpp"
#include "base/unicode.hpp"
#include "import/file_name.hpp"
#include "import/html.hpp"
#include "platform/files.hpp"
#include "store/meta.hpp"

namespace kivo::import {

namespace fs = std::filesystem;

namespace {

// The two statements run as one batch, before any transaction, so both
// tables exist whatever happens to the rows.
constexpr const char* kCreateTables =
    "CREATE TABLE IF NOT EXISTS mail (id INTEGER PRIMARY KEY, message_id TEXT, date TEXT, "
    "from_name TEXT, from_email TEXT, subject TEXT, body TEXT);\n"
    "         CREATE TABLE IF NOT EXISTS mail_recipients (message INTEGER NOT NULL, kind TEXT "
    "NOT NULL, name TEXT, email TEXT);";

// Bytes asked for per read. MboxSplitter joins a line cut between two reads, so the size changes
// no message, only how many reads a mailbox takes.
constexpr size_t kMailboxBuffer = 8192;

// An empty or all-blank text becomes nothing, so its column is bound to NULL rather than to an
// empty string.
std::optional<std::string> trimmed(std::string_view text) {
  std::string_view t = unicode::trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Pads each field to its width. A zero offset is written "Z" and any other as sign, hours and
// minutes of its absolute value: -330 gives 330 / 60 = 5 and 330 % 60 = 30, so "-05:30".
std::string date_text(const mime::DateTime& d) {
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", d.year, d.month, d.day,
                                d.hour, d.minute, d.second);
  if (d.offset_minutes == 0) return out + "Z";
  const int offset = std::abs(d.offset_minutes);
  return out +
         fmt::format("{}{:02}:{:02}", d.offset_minutes < 0 ? '-' : '+', offset / 60, offset % 60);
}

// Transfer-decoded bytes in their declared character set; without one (or
// with one nobody knows) UTF-8 when they are valid UTF-8, else windows-1252.
std::string part_text(const mime::Entity& part) {
  std::string bytes = part.content();
  if (auto charset = part.charset()) {
    if (auto text = unicode::decode_charset(bytes, *charset)) return std::move(*text);
  }
  return unicode::decode_undeclared(bytes);
}

bool is_text(const mime::Entity& part, std::string_view subtype) {
  return !part.is_multipart() && !part.is_message() && !part.is_attachment() &&
         part.media_type() == "text" && part.subtype() == subtype;
}

// The message's text bodies in order: of an alternative the plain part, else
// the first that gives any text (HTML as plain text); of every other
// multipart each text part. Attachments and attached messages give none.
void collect_bodies(const mime::Entity& part, std::vector<std::string>& out) {
  // Checked before the multipart test, so a multipart that is itself an attachment adds nothing
  // either.
  if (part.is_message() || part.is_attachment()) return;
  if (part.is_multipart()) {
    const std::vector<mime::Entity> children = part.children();
    if (part.subtype() == "alternative") {
      for (const mime::Entity& child : children) {
        if (is_text(child, "plain")) {
          out.push_back(part_text(child));
          return;
        }
      }
      // No plain child: if no child adds anything, the alternative gives no body at all.
      for (const mime::Entity& child : children) {
        const size_t before = out.size();
        collect_bodies(child, out);
        if (out.size() > before) return;
      }
      return;
    }
    // Any other multipart: every child in order, so a message with two plain parts gives two
    // bodies.
    for (const mime::Entity& child : children) collect_bodies(child, out);
    return;
  }
  if (is_text(part, "plain")) {
    out.push_back(part_text(part));
  } else if (is_text(part, "html")) {
    // A page the converter cannot read adds no body; the message still counts.
    if (auto text = html_to_text(part_text(part))) out.push_back(std::move(*text));
  }
}

// Bodies "a" and "b" give "a\n\nb". A message with no body, or only blank ones, gets NULL through
// trimmed.
std::optional<std::string> mail_body(const mime::Message& message) {
  std::vector<std::string> bodies;
  if (auto top = message.body()) collect_bodies(*top, bodies);
  std::string joined;
  for (size_t i = 0; i < bodies.size(); ++i) {
    if (i > 0) joined += "\n\n";
    joined += bodies[i];
  }
  return trimmed(joined);
}

// Only the last header of the name counts; a message without it has no addresses of that kind.
std::vector<mime::Address> addresses(const mime::Message& message, std::string_view name) {
  auto header = message.last_header(name);
  if (!header) return {};
  return mime::parse_addresses(header->raw);
}

// Streams the mailbox instead of reading it whole. An open failure is returned as it is; a read
// failure gets the file's display name added.
Result<std::vector<std::string>> read_mailbox(const fs::path& file) {
  auto in = platform::ReadFile::open(file);
  if (!in) return std::unexpected(in.error());
  MboxSplitter splitter;
  std::string buffer(kMailboxBuffer, '\0');
  for (;;) {
    auto n = in->read(buffer.data(), buffer.size());
    if (!n) return std::unexpected(n.error().context(fmt::format("reading {}", display(file))));
    if (*n == 0) break;
    splitter.add(std::string_view(buffer.data(), *n));
  }
  return splitter.finish();
}

Result<> bind_optional(sql::Statement& statement, int index,
                       const std::optional<std::string>& value) {
  return value ? statement.bind_text(index, *value) : statement.bind_null(index);
}

// The non-empty ids stored so far; a failing read counts as none stored.
std::unordered_set<std::string> stored_ids(sql::Database& db) {
  std::unordered_set<std::string> ids;
  // NULL ids drop out as well, since `<>` with NULL is never true.
  auto select = db.prepare("SELECT message_id FROM mail WHERE message_id <> ''");
  if (!select) return ids;
  for (;;) {
    auto row = select->step();
    if (!row || !*row) break;
    ids.insert(select->column_text(0));
  }
  return ids;
}

// Keeps both prepared statements for the whole import, each stepped then reset so it can be bound
// again. It holds a pointer to the database, which must outlive it, and can be prepared only once
// the tables exist.
class MailWriter {
 public:
  static Result<MailWriter> prepare(sql::Database& db) {
    auto mail = db.prepare(
        "INSERT INTO mail (message_id, date, from_name, from_email, subject, body) VALUES (?1, "
        "?2, ?3, ?4, ?5, ?6)");
    if (!mail) return std::unexpected(mail.error());
    auto recipient = db.prepare("INSERT INTO mail_recipients VALUES (?1, ?2, ?3, ?4)");
    if (!recipient) return std::unexpected(recipient.error());
    return MailWriter(db, std::move(*mail), std::move(*recipient));
  }

  Result<> write(const MailMessage& m) {
    // The pointers follow the INSERT's column order, so values[i] binds to ?(i+1); reordering one
    // list without the other stores fields in the wrong columns.
    const std::optional<std::string>* values[] = {&m.message_id, &m.date,    &m.from_name,
                                                  &m.from_email, &m.subject, &m.body};
    for (int i = 0; i < 6; ++i) {
      if (auto ok = bind_optional(mail_, i + 1, *values[i]); !ok) return ok;
    }
    if (auto done = step(mail_); !done) return done;
    // Read right after the mail insert and before any recipient insert, which would replace it, so
    // every recipient row carries the id of its own message.
    const int64_t id = db_->last_insert_rowid();
    for (const MailRecipient& r : m.recipients) {
      // All four binds run, left to right, before the first failure among them is returned.
      for (auto ok :
           {recipient_.bind_int(1, id), recipient_.bind_text(2, r.kind),
            bind_optional(recipient_, 3, r.name), bind_optional(recipient_, 4, r.email)}) {
        if (!ok) return ok;
      }
      if (auto done = step(recipient_); !done) return done;
    }
    return {};
  }

 private:
  MailWriter(sql::Database& db, sql::Statement mail, sql::Statement recipient)
      : db_(&db), mail_(std::move(mail)), recipient_(std::move(recipient)) {}

  static Result<> step(sql::Statement& statement) {
    auto done = statement.step();
    if (!done) return std::unexpected(done.error());
    return statement.reset();
  }

  sql::Database* db_;
  sql::Statement mail_;
  sql::Statement recipient_;
};

// Linear search on equality. An entry already there keeps its place, so importing mail again
// leaves the lists unchanged.
void add_once(std::vector<store::Column>& list, const store::Column& entry) {
  if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
}

void declare_mail_columns(store::Meta& meta) {
  const store::Column columns[] = {{"mail", "from_name"},
                                   {"mail", "from_email"},
                                   {"mail_recipients", "name"},
                                   {"mail_recipients", "email"}};
  for (const store::Column& column : columns) {
    add_once(meta.known_identifiers, column);
    add_once(meta.identifiers, column);
  }
  const store::Link link{"mail", "id", "mail_recipients", "message"};
  if (std::find(meta.links.begin(), meta.links.end(), link) == meta.links.end()) {
    meta.links.push_back(link);
  }
}

}  // namespace

std::optional<MailMessage> read_mail(std::string_view raw) {
  auto message = mime::Message::parse(raw);
  // Bytes the MIME parser rejects give nothing, and import_mail skips them without error.
  if (!message) return std::nullopt;
  MailMessage out;
  if (auto id = message->last_header("Message-ID"))
    out.message_id = mime::parse_message_id(id->raw);
  if (auto date = message->last_header("Date")) {
    // A Date header that does not parse leaves `date` NULL; the message is still stored.
    if (auto parsed = mime::parse_date(date->raw)) out.date = date_text(*parsed);
  }
  const std::vector<mime::Address> from = addresses(*message, "From");
  // Only the first From address is kept.
  if (!from.empty()) {
    out.from_name = trimmed(from.front().name);
    out.from_email = trimmed(from.front().email);
  }
  if (auto subject = message->last_header("Subject")) out.subject = trimmed(subject->value);
  out.body = mail_body(*message);
  // Recipients are listed To first, then Cc, then Bcc, each with the lower-case kind that is
  // stored.
  for (const char* kind : {"to", "cc", "bcc"}) {
    for (const mime::Address& a : addresses(*message, kind)) {
      out.recipients.push_back({kind, trimmed(a.name), trimmed(a.email)});
    }
  }
  return out;
}

// Each complete line, with its '\n', goes to line(), and bytes after the last '\n' wait in
// partial_ for the next call. For example, add("Fr") then add("om x\n") keeps "Fr", then passes
// "From x\n" whole. A line lying wholly within one piece is passed without copying.
void MboxSplitter::add(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
      partial_.append(bytes);
      return;
    }
    std::string_view piece = bytes.substr(0, end + 1);
    bytes.remove_prefix(end + 1);
    if (partial_.empty()) {
      line(piece);
    } else {
      partial_.append(piece);
      line(partial_);
      partial_.clear();
    }
  }
}

std::vector<std::string> MboxSplitter::finish() {
  // A last line without '\n' is still handled before the messages are moved out.
  if (!partial_.empty()) line(partial_);
  partial_.clear();
  return std::move(messages_);
}

void MboxSplitter::line(std::string_view line) {
  // The "From " test is exact and at the start of the line; the separator line itself is stored in
  // no message.
  if (line.starts_with("From ")) {
    messages_.emplace_back();
    return;
  }
  if (messages_.empty()) return;
  // quotes is the count of leading '>': 0 means the line does not begin with '>', npos that it
  // holds nothing else. Only between these is the rest tested, so ">>From x" becomes ">From x" and
  // a line of '>' alone stays.
  const size_t quotes = line.find_first_not_of('>');
  if (quotes != 0 && quotes != std::string_view::npos && line.substr(quotes).starts_with("From ")) {
    line.remove_prefix(1);
  }
  messages_.back().append(line);
}

Result<std::vector<std::string>> import_mail(ImportContext& context, const fs::path& file,
                                             bool mailbox) {
  // Every raw message is read before original.sqlite is opened, so a file that cannot be read
  // leaves the database untouched.
  std::vector<std::string> raw;
  if (mailbox) {
    auto messages = read_mailbox(file);
    if (!messages) return std::unexpected(messages.error());
    raw = std::move(*messages);
  } else {
    auto bytes = platform::read_file(file);
    if (!bytes) return std::unexpected(bytes.error());
    raw.push_back(std::move(*bytes));
  }

  auto opened = context.original();
  if (!opened) return std::unexpected(opened.error());
  sql::Database* db = *opened;
  if (auto ok = db->exec(kCreateTables); !ok) return std::unexpected(ok.error());

  uint64_t stored = 0;
  {
    auto transaction = sql::Transaction::begin(*db, "DEFERRED");
    if (!transaction) return std::unexpected(transaction.error());
    auto writer = MailWriter::prepare(*db);
    if (!writer) return std::unexpected(writer.error());
    // Loaded once: the ids this call inserts are added as it goes, so a
    // message repeated inside one mailbox is stored once. Empty ids are no
    // ids: two messages with "<>" are two messages.
    std::unordered_set<std::string> ids = stored_ids(*db);
    for (const std::string& bytes : raw) {
      auto message = read_mail(bytes);
      if (!message) continue;
      const bool has_id = message->message_id && !message->message_id->empty();
      // Messages without an id never match here, so each of them is stored.
      if (has_id && ids.contains(*message->message_id)) continue;
      if (auto ok = writer->write(*message); !ok) return std::unexpected(ok.error());
      if (has_id) ids.insert(*message->message_id);
      ++stored;
    }
    if (auto ok = transaction->commit(); !ok) return std::unexpected(ok.error());
  }

  // Storing nothing fails only when the mail table is empty too. Importing a mailbox whose
  // messages are all stored already gives stored 0 but a count above zero, and succeeds. A mailbox
  // with no "From " line gives no raw message and never fails here.
  if (stored == 0 && !raw.empty()) {
    auto count = db->prepare("SELECT COUNT(*) FROM mail");
    if (!count) return std::unexpected(count.error());
    auto row = count->step();
    if (!row) return std::unexpected(row.error());
    if (*row && count->column_int(0) == 0) {
      return fail(fmt::format("{}: no mail messages could be read", display(file)));
    }
  }
  // Reached only after the commit, so a failed import leaves the Meta as it was; a repeat adds
  // nothing, through add_once.
  declare_mail_columns(context.meta());
  return std::vector<std::string>{"mail", "mail_recipients"};
}

}  // namespace kivo::import
