#include "import/csv.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/sqlite.hpp"
#include "base/unicode.hpp"
#include "import/file_name.hpp"
#include "platform/runtime.hpp"

namespace kivo::import {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// How many bytes at the end of `text` begin a character that more bytes may
// complete: a lead byte followed by fewer continuation bytes than it needs,
// each in the range it allows. Such bytes are held for the next piece; any
// other ill-formed end is replaced the same whatever follows it.
size_t open_character(std::string_view text) {
  const size_t n = text.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(text[n - back]);
    if (c < 0x80) return 0;
    if (c < 0xC0) continue;  // a continuation byte
    const size_t needs = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (c < 0xC2 || c > 0xF4 || back >= needs) return 0;
    if (back >= 2) {
      // The second byte's range excludes overlong forms, surrogates and code
      // points past U+10FFFF.
      const auto second = static_cast<unsigned char>(text[n - back + 1]);
      const unsigned char low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
      const unsigned char high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
      if (second < low || second > high) return 0;
    }
    return back;
  }
  return 0;
}

// utf8::valid, with runs of ASCII passed over eight bytes at a time: an
// ASCII byte ends every sequence, valid or not, so the runs of other bytes
// between them are valid or not each on its own.
bool valid_utf8(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  while (p < end) {
    uint64_t word;
    if (end - p >= 8 && (std::memcpy(&word, p, 8), (word & kHighBits) == 0)) {
      p += 8;
      continue;
    }
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const char* run = p;
    while (p < end && static_cast<unsigned char>(*p) >= 0x80) ++p;
    if (!utf8::valid(std::string_view(run, p - run))) return false;
  }
  return true;
}

// Batches of rows handed from the reading thread to the writing one, at most
// kWaiting at once, so that memory holds a few batches whatever the file's
// size. Either side may end the handing: the reader at the file's end or at
// an error, the writer when it fails.
class BatchQueue {
 public:
  static constexpr size_t kWaiting = 4;

  // False when the writer has stopped: reading can end.
  bool push(std::unique_ptr<TextRows> rows) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return stopped_ || queue_.size() < kWaiting; });
    if (stopped_) return false;
    queue_.push_back(std::move(rows));
    ready_.notify_one();
    return true;
  }
  // The reader has ended, with `error` when it failed.
  void close(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    closed_ = true;
    error_ = std::move(error);
    ready_.notify_one();
  }
  // The writer has stopped.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    room_.notify_one();
  }
  // The next batch; nullptr after the last.
  Result<std::unique_ptr<TextRows>> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (!queue_.empty()) {
      std::unique_ptr<TextRows> rows = std::move(queue_.front());
      queue_.pop_front();
      room_.notify_one();
      return rows;
    }
    if (error_) return std::unexpected(*error_);
    return nullptr;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::unique_ptr<TextRows>> queue_;  // guarded by mutex_, as below
  bool closed_ = false;
  bool stopped_ = false;
  std::optional<Error> error_;
};

// Where the file's bytes come from on each reading: the file itself when it
// is a regular file, else its bytes read once.
struct Source {
  std::filesystem::path path;
  std::optional<std::string> whole;
  size_t piece_bytes;

  Result<TextPieces> open() const {
    if (whole) return TextPieces(*whole, path);
    return TextPieces::open(path, piece_bytes);
  }
};

// The counts choose_delimiter decides by, taken in parts of a line.
struct DelimiterCounts {
  int64_t commas = 0, semicolons = 0, tabs = 0;

  void add(std::string_view part) {
    commas += std::count(part.begin(), part.end(), ',');
    semicolons += std::count(part.begin(), part.end(), ';');
    tabs += std::count(part.begin(), part.end(), '\t');
  }
  char choose() const {
    const char d = semicolons < commas ? ',' : ';';
    return tabs < std::max(commas, semicolons) ? d : '\t';
  }
};

// The delimiter, from the counts in the first line only: the text is read up
// to its first "\n", and the line is not kept (with CR-only line ends it is
// the whole text).
Result<char> delimiter_of(const Source& source) {
  auto pieces = source.open();
  if (!pieces) return std::unexpected(pieces.error());
  DelimiterCounts counts;
  for (;;) {
    auto piece = pieces->next();
    if (!piece) return std::unexpected(piece.error());
    if (piece->empty()) break;
    const size_t end = piece->find('\n');
    counts.add(piece->substr(0, end));
    if (end != std::string_view::npos) break;
  }
  return counts.choose();
}

// Appends to `rows` the records of the next pieces, until they hold about a
// piece's worth or the text ends; false once it has ended.
Result<bool> read_rows(TextPieces& pieces, CsvReader& reader, TextRows& rows, size_t bytes) {
  while (rows.text_bytes() < bytes) {
    auto piece = pieces.next();
    if (!piece) return std::unexpected(piece.error());
    if (piece->empty()) {
      reader.finish(rows);
      return false;
    }
    reader.read(*piece, rows);
  }
  return true;
}

// The table's layout from a first reading of the whole text.
Result<TableLayout> scan_layout(const Source& source, char delimiter) {
  auto pieces = source.open();
  if (!pieces) return std::unexpected(pieces.error());
  CsvReader reader(delimiter);
  TextRows rows;
  std::optional<TableLayout> layout;
  for (bool more = true; more;) {
    auto read = read_rows(*pieces, reader, rows, source.piece_bytes);
    if (!read) return std::unexpected(read.error());
    more = *read;
    if (!layout && reader.header()) layout.emplace(*reader.header());
    if (layout) layout->scan(rows);
    rows.clear();
  }
  if (!layout) layout.emplace(std::vector<std::string>{});
  return std::move(*layout);
}

}  // namespace

std::string_view first_line(std::string_view text) {
  size_t end = text.find('\n');
  if (end == std::string_view::npos) return text;
  std::string_view line = text.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

char choose_delimiter(std::string_view line) {
  DelimiterCounts counts;
  counts.add(line);
  return counts.choose();
}

// Written here rather than taken from a library: the few settings above are
// all it needs, and it must take pieces cut anywhere and keep no more than
// the open record.
CsvReader::CsvReader(char delimiter) {
  special_[static_cast<unsigned char>(delimiter)] = true;
  special_[static_cast<unsigned char>('\n')] = true;
  special_[static_cast<unsigned char>('\r')] = true;
}

void CsvReader::end_record(TextRows& rows) {
  if (header_) {
    rows.add_row(record_, cell_end_);
  } else {
    std::vector<std::string> header;
    header.reserve(cell_end_.size());
    size_t start = 0;
    for (size_t end : cell_end_) {
      header.emplace_back(record_, start, end - start);
      start = end;
    }
    header_ = std::move(header);
  }
  record_.clear();
  cell_end_.clear();
}

void CsvReader::read(std::string_view piece, TextRows& rows) {
  const char* p = piece.data();
  const char* const end = p + piece.size();
  while (p < end) {
    switch (state_) {
      case State::RecordStart:
        // A line end at the start of a record ends an empty line: skipped.
        // So is the "\n" of a "\r\n" whose "\r" ended the last record.
        if (*p == '\n' || *p == '\r') {
          ++p;
          continue;
        }
        state_ = State::FieldStart;
        [[fallthrough]];
      case State::FieldStart:
        if (*p == '"') {
          ++p;
          state_ = State::Quoted;
          continue;
        }
        state_ = State::Unquoted;
        [[fallthrough]];
      case State::Unquoted: {
        const char* stop = p;
        while (stop < end && !special_[static_cast<unsigned char>(*stop)]) ++stop;
        record_.append(p, stop);
        p = stop;
        if (p == end) return;
        const char c = *p++;
        end_field();
        if (c == '\n' || c == '\r') {
          end_record(rows);
          state_ = State::RecordStart;
        } else {
          state_ = State::FieldStart;
        }
        continue;
      }
      case State::Quoted: {
        const auto* quote = static_cast<const char*>(std::memchr(p, '"', end - p));
        const char* stop = quote != nullptr ? quote : end;
        record_.append(p, stop);
        p = stop;
        if (p == end) return;
        ++p;
        state_ = State::QuoteInQuoted;
        continue;
      }
      case State::QuoteInQuoted:
        // A doubled quote is one quote; any other character follows the
        // closing quote, and the rest of the field is taken as it stands.
        if (*p == '"') {
          record_ += '"';
          ++p;
          state_ = State::Quoted;
        } else {
          state_ = State::Unquoted;
        }
        continue;
    }
  }
}

void CsvReader::finish(TextRows& rows) {
  // After a delimiter at the very end, one more empty field.
  if (state_ == State::RecordStart) return;
  end_field();
  end_record(rows);
  state_ = State::RecordStart;
}

CsvRecords read_csv(std::string_view text, char delimiter) {
  CsvReader reader(delimiter);
  CsvRecords out;
  reader.read(text, out.rows);
  reader.finish(out.rows);
  if (reader.header()) out.header = *reader.header();
  return out;
}

Result<TextPieces> TextPieces::open(const std::filesystem::path& file, size_t piece_bytes) {
  auto opened = platform::ReadFile::open(file);
  if (!opened) return fail(opened.error().context(fmt::format("reading {}", display(file))));
  return TextPieces(std::move(*opened), file, piece_bytes);
}

TextPieces::TextPieces(platform::ReadFile file, const std::filesystem::path& name,
                       size_t piece_bytes)
    : file_name_(name), file_(std::move(file)), piece_bytes_(std::max<size_t>(1, piece_bytes)) {
  // Room for a piece after the bytes held back: at most three of an open
  // character, or two of what may begin a BOM.
  buffer_.resize(piece_bytes_ + 3);
}

std::string_view TextPieces::deliver(std::string_view text) {
  // Most files are valid UTF-8 and keep their bytes.
  if (valid_utf8(text)) return text;
  repaired_ = utf8::lossy(text);
  return repaired_;
}

Result<std::string_view> TextPieces::next() {
  if (ended_) return std::string_view();
  if (!file_) {
    ended_ = true;
    std::string_view text = whole_;
    if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    return deliver(text);
  }
  // The bytes held from the last piece go first.
  std::memcpy(buffer_.data(), held_bytes_.data(), held_);
  for (;;) {
    auto got = file_->read(buffer_.data() + held_, piece_bytes_);
    if (!got) return fail(got.error().context(fmt::format("reading {}", display(file_name_))));
    const bool last = *got == 0;
    std::string_view text(buffer_.data(), held_ + *got);
    if (!started_) {
      if (text.size() < kBom.size() && !last) {
        held_ = text.size();
        continue;
      }
      started_ = true;
      if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    }
    const size_t open = last ? 0 : open_character(text);
    const std::string_view ready = text.substr(0, text.size() - open);
    // Held apart: the piece given out stays as it is until the next call.
    std::memcpy(held_bytes_.data(), ready.data() + ready.size(), open);
    held_ = open;
    if (last) ended_ = true;
    if (ready.empty() && !last) {
      std::memcpy(buffer_.data(), held_bytes_.data(), held_);
      continue;
    }
    return deliver(ready);
  }
}

Result<std::string> import_csv(ImportContext& context, const std::filesystem::path& path,
                               const CsvReading& reading) {
  Source source{.path = path, .whole = std::nullopt, .piece_bytes = reading.piece_bytes};
  // A pipe or a device cannot be read twice: its bytes are read once, whole.
  auto info = platform::entry_info(path);
  if (!info || !info->regular) {
    auto bytes = platform::read_file(path);
    if (!bytes) {
      return std::unexpected(bytes.error().context(fmt::format("reading {}", display(path))));
    }
    source.whole = std::move(*bytes);
  }

  auto delimiter = delimiter_of(source);
  if (!delimiter) return std::unexpected(delimiter.error());
  auto layout = scan_layout(source, *delimiter);
  if (!layout) return std::unexpected(layout.error());

  auto db = context.original();
  if (!db) return std::unexpected(db.error());
  auto pieces = source.open();
  if (!pieces) return std::unexpected(pieces.error());
  CsvReader reader(*delimiter);
  const std::string name = table_base_name(path);
  const std::string shown = display(path);

  auto in_turns = [&]() {
    TextRows rows;
    bool more = true;
    auto next = [&]() -> Result<const TextRows*> {
      rows.clear();
      if (!more) return nullptr;
      auto read = read_rows(*pieces, reader, rows, source.piece_bytes);
      if (!read) return std::unexpected(read.error());
      more = *read;
      return &rows;
    };
    return write_table(**db, name, *layout, next, shown);
  };
  const size_t workers = platform::worker_count_from_environment().value_or(1);
  if (!reading.beside || workers < 2) return in_turns();

  // The rows are read on a thread of their own while the calling thread,
  // which owns the connection, writes the ones already read.
  BatchQueue queue;
  std::exception_ptr thrown;
  auto read_all = [&] {
    std::optional<Error> error;
    try {
      for (bool more = true; more;) {
        auto rows = std::make_unique<TextRows>();
        auto read = read_rows(*pieces, reader, *rows, source.piece_bytes);
        if (!read) {
          error = read.error();
          break;
        }
        more = *read;
        if (!queue.push(std::move(rows))) break;
      }
    } catch (...) {
      // Thrown again on the calling thread once the table is rolled back.
      thrown = std::current_exception();
      error = Error("reading stopped");
    }
    queue.close(std::move(error));
  };
  // A thread of its own, not run_beside: a run deferred until its result is
  // asked for would never fill the queue the writer waits on.
  std::optional<std::thread> beside;
  try {
    beside.emplace(read_all);
  } catch (const std::system_error&) {
    return in_turns();
  }
  // Whatever way the writing ends, the reader is stopped and waited for.
  struct Join {
    BatchQueue& queue;
    std::thread& thread;
    ~Join() {
      queue.stop();
      thread.join();
    }
  };
  Result<std::string> table;
  {
    Join join{queue, *beside};
    std::unique_ptr<TextRows> current;
    auto next = [&]() -> Result<const TextRows*> {
      auto rows = queue.pop();
      if (!rows) return std::unexpected(rows.error());
      current = std::move(*rows);
      return current.get();
    };
    table = write_table(**db, name, *layout, next, shown);
  }
  if (thrown) std::rethrow_exception(thrown);
  return table;
}

}  // namespace kivo::import
