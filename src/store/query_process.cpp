#include "store/query_process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/io.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace kivo::store {

// The format. A request is a u64 length and then: kind ('V' values, 'P' a
// table's rows), u8 1 and the u64 row cap or u8 0 and u64 0, u64 seconds, the
// database path and the SQL text. The answer is a sequence of frames: 'C'
// with the u64 column count and the names; per row 'V' with one cell per
// column (u8 storage class, then the u64 integer, the u64 bits of the double,
// or the text or blob bytes; nothing for NULL) or 'P' with the rendered row;
// and at the end either 'E' with the error message or 'D' with u8 truncated.
// Numbers are little-endian; a text is a u64 length and its bytes.

namespace {

constexpr char kValues = 'V';
constexpr char kPreview = 'P';
constexpr char kColumns = 'C';
constexpr char kError = 'E';
constexpr char kDone = 'D';
// Idle processes kept for later statements; more run while calls overlap.
constexpr size_t kIdleProcesses = 4;
// The child sends what it has once this much is waiting.
constexpr size_t kFlushBytes = size_t{1} << 20;

constexpr std::string_view kNoAnswer = "the query process ended without an answer";

std::string memory_error() {
  return fmt::format("out of memory: a query may use at most {} MiB", kQueryHeapBytes >> 20);
}

void put_text(std::string& out, std::string_view text) {
  put_u64(out, text.size());
  out.append(text);
}

// Reads a frame or request front to back; every read fails once the bytes
// run out, and then the reader stays failed.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  size_t used() const { return at_; }

  char byte() {
    if (!take(1)) return 0;
    return bytes_[at_ - 1];
  }
  uint64_t u64() {
    uint64_t value = 0;
    if (ok_ && !get_u64(bytes_, at_, value)) ok_ = false;
    return value;
  }
  std::string_view text() {
    const uint64_t size = u64();
    if (!take(size)) return {};
    return bytes_.substr(at_ - size, size);
  }

 private:
  bool take(uint64_t n) {
    if (!ok_ || n > bytes_.size() - at_) {
      ok_ = false;
      return false;
    }
    at_ += n;
    return true;
  }

  std::string_view bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

struct Request {
  char kind = kValues;
  std::optional<uint64_t> row_cap;
  uint64_t seconds = 0;
  std::filesystem::path path;
  std::string sql;
};

std::string encode_request(const Request& r) {
  std::string body;
  body.push_back(r.kind);
  body.push_back(r.row_cap ? 1 : 0);
  put_u64(body, r.row_cap.value_or(0));
  put_u64(body, r.seconds);
  put_text(body, r.path.native());
  put_text(body, r.sql);
  std::string out;
  put_u64(out, body.size());
  out += body;
  return out;
}

std::optional<Request> decode_request(std::string_view body) {
  Reader in(body);
  Request r;
  r.kind = in.byte();
  const bool capped = in.byte() != 0;
  const uint64_t cap = in.u64();
  if (capped) r.row_cap = cap;
  r.seconds = in.u64();
  r.path = std::string(in.text());
  r.sql = std::string(in.text());
  if (!in.ok() || in.used() != body.size() || (r.kind != kValues && r.kind != kPreview))
    return std::nullopt;
  return r;
}

// ---- the child's side ----

// Frames written to the parent, sent in large writes.
class FrameWriter {
 public:
  explicit FrameWriter(int fd) : fd_(fd) {}
  std::string& buffer() { return buffer_; }
  Result<> sent_if_full() {
    if (buffer_.size() < kFlushBytes) return {};
    return flush();
  }
  Result<> flush() {
    auto sent = platform::write_all(fd_, buffer_);
    buffer_.clear();
    return sent;
  }

 private:
  int fd_;
  std::string buffer_;
};

class FrameSink : public RowSink {
 public:
  FrameSink(FrameWriter& out, char kind) : out_(out), kind_(kind) {}

  Result<> columns(std::vector<std::string> names) override {
    std::string& b = out_.buffer();
    b.push_back(kColumns);
    put_u64(b, names.size());
    for (const std::string& name : names) put_text(b, name);
    return out_.sent_if_full();
  }

  Result<> row(const sql::Statement& statement, int columns) override {
    std::string& b = out_.buffer();
    if (kind_ == kPreview) {
      auto line = render_current_row(statement, columns);
      if (!line) return fail(line.error());
      b.push_back(kPreview);
      put_text(b, *line);
      return out_.sent_if_full();
    }
    b.push_back(kValues);
    for (int i = 0; i < columns; ++i) {
      auto cell = view_cell(statement, i, true);
      if (!cell) return fail(cell.error());
      pack_cell(out_.buffer(), *cell);
      // Large cells leave at once: the buffer never holds more than one.
      if (auto sent = out_.sent_if_full(); !sent) return sent;
    }
    return {};
  }

 private:
  FrameWriter& out_;
  char kind_;
};

// Runs one request and writes its frames, the closing one included.
Result<> answer_request(const Request& request, FrameWriter& out) {
  FrameSink sink(out, request.kind);
  Result<bool> truncated = fail(memory_error());
  try {
    truncated = run_query_rows(request.path, request.sql, request.row_cap, request.seconds, sink);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  std::string& b = out.buffer();
  if (truncated) {
    b.push_back(kDone);
    b.push_back(*truncated ? 1 : 0);
  } else {
    // Frames of the rows read so far are sent and then dropped by the parent.
    const std::string& message = truncated.error().message();
    b.push_back(kError);
    put_text(b, message == "out of memory" ? memory_error() : message);
  }
  return out.flush();
}

Result<bool> read_exactly(int fd, char* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    auto n = platform::read_some(fd, buffer + got, size - got);
    if (!n) return fail(n.error());
    if (*n == 0) {
      if (got == 0) return false;
      return fail("the query request ended early");
    }
    got += *n;
  }
  return true;
}

// ---- the parent's side ----

// What the frames of one answer build up.
struct Answer {
  std::vector<std::string> columns;
  std::vector<std::vector<sql::SqlValue>> rows;
  std::vector<std::string> lines;
  // Rows kept packed instead of as values (run_query_packed_in_child).
  PackedResult* packed = nullptr;  // null: rows as values
  const PackedResult::Sealed* sealed = nullptr;
  bool truncated = false;
};

enum class Frame { kIncomplete, kMore, kEnd };

std::optional<sql::SqlValue> read_cell(Reader& in) {
  switch (in.byte()) {
    case 0:
      return std::monostate{};
    case 1:
      return static_cast<int64_t>(in.u64());
    case 2:
      return std::bit_cast<double>(in.u64());
    case 3:
      return std::string(in.text());
    case 4:
      return sql::Blob{std::string(in.text())};
    default:
      return std::nullopt;
  }
}

// Decodes the frame at the start of `bytes` into `answer`; `used` is its
// size. An 'E' frame is the answer's error.
Result<Frame> decode_frame(std::string_view bytes, Answer& answer, size_t& used) {
  Reader in(bytes);
  const char tag = in.byte();
  Frame frame = Frame::kMore;
  switch (tag) {
    case kColumns: {
      const uint64_t n = in.u64();
      std::vector<std::string> names;
      for (uint64_t i = 0; i < n && in.ok(); ++i) names.emplace_back(in.text());
      if (in.ok()) answer.columns = std::move(names);
      break;
    }
    case kValues: {
      if (answer.packed != nullptr) {
        // The frame's cells are already in the packed form: checked, then kept as they are.
        const std::string_view cells = bytes.substr(1);
        size_t at = 0;
        uint64_t texts = 0;
        for (size_t i = 0; i < answer.columns.size(); ++i) {
          if (const std::optional<CellView> cell = unpack_cell(cells, at)) {
            texts += std::holds_alternative<std::string_view>(*cell) ? 1 : 0;
            continue;
          }
          if (at < cells.size() && static_cast<unsigned char>(cells[at]) > 4)
            return fail(std::string(kNoAnswer));
          return Frame::kIncomplete;
        }
        answer.packed->add_row(cells.substr(0, at), texts, *answer.sealed);
        used = 1 + at;
        return Frame::kMore;
      }
      std::vector<sql::SqlValue> row;
      row.reserve(answer.columns.size());
      for (size_t i = 0; i < answer.columns.size() && in.ok(); ++i) {
        auto cell = read_cell(in);
        if (!cell && in.ok()) return fail(std::string(kNoAnswer));
        if (cell) row.push_back(std::move(*cell));
      }
      if (in.ok()) answer.rows.push_back(std::move(row));
      break;
    }
    case kPreview: {
      std::string_view line = in.text();
      if (in.ok()) answer.lines.emplace_back(line);
      break;
    }
    case kError: {
      std::string_view message = in.text();
      if (in.ok()) return fail(std::string(message));
      break;
    }
    case kDone:
      answer.truncated = in.byte() != 0;
      frame = Frame::kEnd;
      break;
    default:
      if (in.ok()) return fail(std::string(kNoAnswer));
  }
  if (!in.ok()) return Frame::kIncomplete;
  used = in.used();
  return frame;
}

// The program and its idle processes.
struct Processes {
  std::mutex mutex;
  std::optional<std::filesystem::path> program;
  std::vector<platform::Child> idle;
};

Processes& processes() {
  static Processes instance;
  return instance;
}

Result<platform::Child> start_process(const std::filesystem::path& program) {
  platform::SpawnOptions options;
  options.input = platform::Stream::Pipe;
  options.keep_input_open = true;
  options.output = platform::Stream::Pipe;
  options.error = platform::Stream::Inherit;
  auto child = platform::Child::spawn(program, {std::string(kQueryMode)}, options);
  if (!child) return fail(child.error().context("starting the query process"));
  return child;
}

// An idle process when there is one, else a new one.
Result<platform::Child> take_process(const std::filesystem::path& program, bool* warm) {
  {
    Processes& p = processes();
    std::lock_guard lock(p.mutex);
    if (!p.idle.empty() && p.program == program) {
      platform::Child child = std::move(p.idle.back());
      p.idle.pop_back();
      *warm = true;
      return child;
    }
  }
  *warm = false;
  return start_process(program);
}

void keep_process(const std::filesystem::path& program, platform::Child child) {
  Processes& p = processes();
  std::lock_guard lock(p.mutex);
  if (p.program == program && p.idle.size() < kIdleProcesses) p.idle.push_back(std::move(child));
}

std::chrono::milliseconds time_allowed(uint64_t seconds) {
  // Statements of this system run for minutes at most; a larger count is held
  // at a day rather than overflowing.
  constexpr uint64_t kDay = 24 * 60 * 60;
  return std::chrono::seconds(std::min(seconds, kDay)) + kQueryMargin;
}

// Sends the request to a query process and reads its answer, killing the
// process when the time allowed has passed.
Result<Answer> run_in_child(const std::filesystem::path& program, const Request& request,
                            PackedResult* packed = nullptr,
                            const PackedResult::Sealed* sealed = nullptr) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + time_allowed(request.seconds);
  const std::string bytes = encode_request(request);

  bool warm = false;
  std::optional<platform::Child> child;
  {
    auto taken = take_process(program, &warm);
    if (!taken) return fail(taken.error());
    child.emplace(std::move(*taken));
  }
  if (!child->write_input(bytes)) {
    // A warm process that has ended since its last answer: start afresh once.
    if (!warm) return fail(std::string(kNoAnswer));
    child.reset();
    auto fresh = start_process(program);
    if (!fresh) return fail(fresh.error());
    child.emplace(std::move(*fresh));
    if (!child->write_input(bytes)) return fail(std::string(kNoAnswer));
  }

  Answer answer;
  answer.packed = packed;
  answer.sealed = sealed;
  std::string pending;
  size_t at = 0;
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !child->read_output_for(left)) {
      child->kill();
      return fail("interrupted");
    }
    std::string more = child->take_output();
    if (more.empty()) return fail(std::string(kNoAnswer));  // its output ended
    if (at == pending.size()) {
      pending = std::move(more);
      at = 0;
    } else {
      pending.erase(0, at);
      at = 0;
      pending += more;
    }
    while (true) {
      size_t used = 0;
      auto frame = decode_frame(std::string_view(pending).substr(at), answer, used);
      // An error frame ends the answer as well; the process stays usable.
      if (!frame) {
        if (frame.error().message() != kNoAnswer) keep_process(program, std::move(*child));
        return fail(frame.error());
      }
      if (*frame == Frame::kIncomplete) break;
      at += used;
      if (*frame == Frame::kEnd) {
        keep_process(program, std::move(*child));
        return answer;
      }
    }
  }
}

}  // namespace

void set_query_program(std::optional<std::filesystem::path> program) {
  std::vector<platform::Child> ended;
  Processes& p = processes();
  std::lock_guard lock(p.mutex);
  p.program = std::move(program);
  ended.swap(p.idle);
}

std::optional<std::filesystem::path> query_program() {
  Processes& p = processes();
  std::lock_guard lock(p.mutex);
  return p.program;
}

Result<QueryResult> run_query_in_child(const std::filesystem::path& program,
                                       const std::filesystem::path& path, std::string_view sql,
                                       std::optional<uint64_t> row_cap, uint64_t seconds) {
  auto answer = run_in_child(program, Request{kValues, row_cap, seconds, path, std::string(sql)});
  if (!answer) return fail(answer.error());
  return QueryResult{std::move(answer->columns), std::move(answer->rows), answer->truncated};
}

Result<> run_query_packed_in_child(const std::filesystem::path& program,
                                   const std::filesystem::path& path, std::string_view sql,
                                   std::optional<uint64_t> row_cap, uint64_t seconds,
                                   PackedResult& result, const PackedResult::Sealed& sealed) {
  auto answer = run_in_child(program, Request{kValues, row_cap, seconds, path, std::string(sql)},
                             &result, &sealed);
  if (!answer) return fail(answer.error());
  result.columns = std::move(answer->columns);
  result.truncated = answer->truncated;
  return {};
}

Result<QueryPreview> preview_query_in_child(const std::filesystem::path& program,
                                            const std::filesystem::path& path, std::string_view sql,
                                            std::optional<uint64_t> row_cap, uint64_t seconds) {
  auto answer = run_in_child(program, Request{kPreview, row_cap, seconds, path, std::string(sql)});
  if (!answer) return fail(answer.error());
  return QueryPreview{std::move(answer->columns), std::move(answer->lines), answer->truncated};
}

Result<> serve_query_requests(int in_fd, int out_fd) {
  // The parent keeps the input open while it runs; its end means the parent
  // has gone, and no statement may outlive it.
  platform::exit_when_hung_up(in_fd);
  if (auto capped = platform::limit_address_space(kQueryAddressBytes); !capped)
    return fail(capped.error().context("capping the query process's memory"));
  sql::limit_process_heap(kQueryHeapBytes);

  // Answers leave in writes of kFlushBytes: a pipe as large takes one
  // without waiting for the parent to read the one before.
  platform::widen_pipe(out_fd, kFlushBytes);
  FrameWriter out(out_fd);
  while (true) {
    char size_bytes[8];
    auto more = read_exactly(in_fd, size_bytes, sizeof size_bytes);
    if (!more) return fail(more.error());
    if (!*more) return {};
    const uint64_t size = Reader(std::string_view(size_bytes, 8)).u64();
    std::string body;
    try {
      body.resize(size);
    } catch (const std::exception&) {
      return fail("the query request is too large");
    }
    auto read = read_exactly(in_fd, body.data(), body.size());
    if (!read) return fail(read.error());
    if (!*read && size > 0) return fail("the query request ended early");
    auto request = decode_request(body);
    if (!request) return fail("the query request cannot be read");
    if (auto sent = answer_request(*request, out); !sent) return sent;
  }
}

}  // namespace kivo::store
