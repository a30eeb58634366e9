// The wire format of an MCP connection: input cut into lines, each line read
// strictly as one JSON-RPC 2.0 message of a kind this server knows (or found
// ignorable, or found to end the connection), and answers rendered as one
// compact JSON line each, members in their declared order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "server/data_server.hpp"

namespace kivo::server {

// Cuts the bytes of a file descriptor into lines at "\n", dropping one "\r"
// before it; at end of input the bytes after the last "\n" are one more line
// (a final "\r" dropped) unless they are nothing or exactly "\r". A read
// error counts as the end of input.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line; nothing once input has ended.
  std::optional<std::string> next();

 private:
  int fd_;
  std::string buffer_;
  size_t start_ = 0;    // first byte of the line being cut
  size_t scanned_ = 0;  // bytes before this hold no "\n" after start_
  bool ended_ = false;
};

// A request id: a signed 64-bit integer or a text, answered unchanged.
using RequestId = std::variant<int64_t, std::string>;

struct Message {
  enum class Kind { kRequest, kNotification, kResponse };
  Kind kind = Kind::kRequest;
  RequestId id;        // requests only
  std::string method;  // requests and notifications
  json::Value value;   // the whole message as read

  // The `params` member, or null when there is none.
  const json::Value& params() const;
};

enum class LineVerdict {
  kMessage,  // a well-formed message of a known kind
  kIgnore,   // skipped without an answer; reading goes on
  kEnd,      // ends the connection as the end of input does
};

struct DecodedLine {
  LineVerdict verdict = LineVerdict::kEnd;
  Message message;  // set for kMessage
};

// Reads one line as a message. Strict: a byte-order mark, invalid UTF-8,
// text after the object, nesting deeper than kMaxDepth, a batch, a
// `jsonrpc` other than "2.0", an id that is no 64-bit integer or text, an
// unknown method or parameters of the wrong shape make the line unreadable;
// an unreadable line is then either ignorable or ends the connection.
DecodedLine decode_line(std::string_view line);

inline constexpr size_t kMaxDepth = 128;

// What a request is answered with: a result object or an error.
using Answer = std::variant<json::Record, RpcError>;

// The response or error response to request `id`, with its "\n".
std::string render_answer(const RequestId& id, const Answer& answer);

}  // namespace kivo::server
