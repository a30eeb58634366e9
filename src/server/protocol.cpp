/*
 * Reads the server's input as newline-ended JSON-RPC messages and writes answers the same way.
 * LineReader::next cuts lines from a growing buffer. decode_line parses each line strictly: valid
 * UTF-8, no byte-order mark, bounded nesting. read_message then accepts the line only as a request
 * or notification whose method and parameter shape appear in the tables below, or as a well-formed
 * response. A line that fails is either ignored or ends the session, depending on its method name;
 * render_answer builds the reply line for a request id from a result or an RpcError.
 */
#include "server/protocol.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "base/unicode.hpp"
#include "platform/io.hpp"

namespace kivo::server {

// start_ marks the first byte of the unread line, and scanned_ the end of what has already been
// searched for a newline, so each byte is searched once across calls. Example: with "ab\r\ncd"
// buffered from 0, the newline is at 3, the \r before it is cut, "ab" is returned, and both marks
// move to 4.
std::optional<std::string> LineReader::next() {
  constexpr size_t kChunk = 64 * 1024;
  while (true) {
    if (const void* nl = std::memchr(buffer_.data() + scanned_, '\n', buffer_.size() - scanned_)) {
      size_t end = static_cast<const char*>(nl) - buffer_.data();
      // end > start_ keeps the \r check inside this line, and an empty line at the buffer's start
      // never reads before it.
      size_t cut = end > start_ && buffer_[end - 1] == '\r' ? end - 1 : end;
      std::string line = buffer_.substr(start_, cut - start_);
      start_ = scanned_ = end + 1;
      return line;
    }
    scanned_ = buffer_.size();
    if (ended_) break;
    // Consumed lines are dropped before reading, so the buffer holds only the unread line plus the
    // new chunk.
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
    size_t old = buffer_.size();
    buffer_.resize(old + kChunk);
    // A failed read ends the input as its end does.
    const size_t n = platform::read_some(fd_, buffer_.data() + old, kChunk).value_or(0);
    buffer_.resize(old + n);
    // A read of zero bytes marks the end; the next pass searches once more and then leaves the
    // loop.
    if (n == 0) ended_ = true;
  }
  std::string rest = buffer_.substr(start_);
  buffer_.clear();
  start_ = scanned_ = 0;
  // A last line without a newline is still returned; one that is empty or a lone \r is not a line.
  if (rest.empty() || rest == "\r") return std::nullopt;
  if (rest.back() == '\r') rest.pop_back();
  return rest;
}

const json::Value& Message::params() const {
  static const json::Value kNone;
  auto it = value.find("params");
  // An absent params member reads as the shared null value.
  return it == value.end() ? kNone : *it;
}

namespace {

// The nesting depth of arrays and objects outside strings, counted before
// parsing so that hostile nesting never reaches the library's recursive
// printer and comparisons. Malformed text may be miscounted only after the
// point where the parser fails anyway.
bool nesting_within(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Example: "[[1]]" with limit 1 fails at the second bracket.
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// The line as plain JSON, or discarded when it is none.
json::Value parse_strict(std::string_view line) {
  // The library skips a leading byte-order mark; on the wire it is an error.
  if (line.starts_with("\xEF\xBB\xBF")) return json::Value(json::Value::value_t::discarded);
  // Invalid UTF-8 or too deep nesting gives discarded, the same result as a parse error.
  if (!utf8::valid(line) || !nesting_within(line, kMaxDepth)) {
    return json::Value(json::Value::value_t::discarded);
  }
  // With exceptions off, the library returns a discarded value for text that is not JSON.
  return json::Value::parse(line, nullptr, /*allow_exceptions=*/false);
}

const json::Value* member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_request_id(const json::Value& v) {
  if (v.is_string()) return true;
  // Unsigned integers above INT64_MAX are refused because to_request_id reads integer ids as
  // int64_t; floats, booleans and null are never ids.
  if (v.is_number_unsigned()) {
    return v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  }
  return v.is_number_integer();
}

RequestId to_request_id(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  // Reached only after is_request_id, so an integer here fits int64_t.
  return v.get<int64_t>();
}

// Shape tests of the parameters, by the protocol's schema: required members
// with their JSON types; optional members absent, null or of their type;
// unknown members allowed.
bool has_string(const json::Value& o, const char* key) {
  const json::Value* v = member(o, key);
  return v && v->is_string();
}
bool optional_string(const json::Value& o, const char* key) {
  const json::Value* v = member(o, key);
  return !v || v->is_null() || v->is_string();
}
bool has_object(const json::Value& o, const char* key) {
  const json::Value* v = member(o, key);
  return v && v->is_object();
}
bool optional_object(const json::Value& o, const char* key) {
  const json::Value* v = member(o, key);
  return !v || v->is_null() || v->is_object();
}
bool optional_number(const json::Value& o, const char* key) {
  const json::Value* v = member(o, key);
  return !v || v->is_null() || v->is_number();
}

// `p` is the params member, null when absent.
bool params_optional(const json::Value& p) {
  return p.is_null() || p.is_object();
}
bool params_paginated(const json::Value& p) {
  return p.is_null() || (p.is_object() && optional_string(p, "cursor"));
}

bool initialize_shape(const json::Value& p) {
  // capabilities must be an object, but each known capability may be absent, null or an object.
  if (!p.is_object() || !has_string(p, "protocolVersion") || !has_object(p, "capabilities")) {
    return false;
  }
  const json::Value& capabilities = p["capabilities"];
  for (const char* key : {"experimental", "roots", "sampling", "elicitation"}) {
    if (!optional_object(capabilities, key)) return false;
  }
  const json::Value* info = member(p, "clientInfo");
  return info && info->is_object() && has_string(*info, "name") && has_string(*info, "version");
}
// A completion's reference: a prompt by name or a resource by URI.
bool reference_shape(const json::Value& ref) {
  const json::Value* type = member(ref, "type");
  if (!type || !type->is_string()) return false;
  if (*type == "ref/prompt") return has_string(ref, "name");
  if (*type == "ref/resource") return has_string(ref, "uri");
  return false;
}
bool complete_shape(const json::Value& p) {
  if (!p.is_object() || !has_object(p, "ref") || !reference_shape(p["ref"])) return false;
  const json::Value* argument = member(p, "argument");
  return argument && argument->is_object() && has_string(*argument, "name") &&
         has_string(*argument, "value");
}
bool set_level_shape(const json::Value& p) {
  static constexpr std::array<std::string_view, 8> kLevels = {
      "debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};
  if (!p.is_object() || !has_string(p, "level")) return false;
  // Only the eight listed level names pass; any other string fails.
  auto level = p["level"].get_ref<const std::string&>();
  return std::find(kLevels.begin(), kLevels.end(), level) != kLevels.end();
}
bool named_shape(const json::Value& p) {
  return p.is_object() && has_string(p, "name") && optional_object(p, "arguments");
}
bool uri_shape(const json::Value& p) {
  return p.is_object() && has_string(p, "uri");
}
bool cancelled_shape(const json::Value& p) {
  if (!p.is_object()) return false;
  const json::Value* id = member(p, "requestId");
  // The id of a cancelled request follows the same rules as a message id.
  return id && is_request_id(*id) && optional_string(p, "reason");
}
bool progress_shape(const json::Value& p) {
  if (!p.is_object()) return false;
  const json::Value* token = member(p, "progressToken");
  const json::Value* progress = member(p, "progress");
  // progress must be a number; total and message are optional.
  return token && is_request_id(*token) && progress && progress->is_number() &&
         optional_number(p, "total") && optional_string(p, "message");
}

struct Method {
  std::string_view name;
  bool (*shape)(const json::Value& params);
};

// The requests this server answers.
constexpr std::array<Method, 13> kRequests = {{
    {"ping", params_optional},
    {"initialize", initialize_shape},
    {"completion/complete", complete_shape},
    {"logging/setLevel", set_level_shape},
    {"prompts/get", named_shape},
    {"prompts/list", params_paginated},
    {"resources/list", params_paginated},
    {"resources/templates/list", params_paginated},
    {"resources/read", uri_shape},
    {"resources/subscribe", uri_shape},
    {"resources/unsubscribe", uri_shape},
    {"tools/call", named_shape},
    {"tools/list", params_paginated},
}};

// The notifications a client may send.
constexpr std::array<Method, 4> kNotifications = {{
    {"notifications/cancelled", cancelled_shape},
    {"notifications/progress", progress_shape},
    {"notifications/initialized", params_optional},
    {"notifications/roots/list_changed", params_optional},
}};

// Every method name of the protocol, requests and notifications, either side.
constexpr std::array<std::string_view, 15> kStandardRequests = {
    "ping",
    "initialize",
    "tools/call",
    "tools/list",
    "prompts/get",
    "prompts/list",
    "resources/list",
    "resources/read",
    "resources/subscribe",
    "resources/unsubscribe",
    "resources/templates/list",
    "completion/complete",
    "logging/setLevel",
    "roots/list",
    "sampling/createMessage",
};
// A name in either list makes an unreadable message end the session instead of being ignored; see
// ignorable.
constexpr std::array<std::string_view, 9> kStandardNotifications = {
    "notifications/cancelled",
    "notifications/initialized",
    "notifications/message",
    "notifications/progress",
    "notifications/resources/updated",
    "notifications/resources/list_changed",
    "notifications/tools/list_changed",
    "notifications/prompts/list_changed",
    "notifications/roots/list_changed",
};

template <size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

template <size_t N>
const Method* find_method(const std::array<Method, N>& methods, std::string_view name) {
  for (const Method& m : methods) {
    // Linear search, since each table holds at most 13 methods.
    if (m.name == name) return &m;
  }
  return nullptr;
}

// Every method's parameters may carry `_meta`: an object whose progress
// token, when given, is a text or an integer.
bool meta_shape(const json::Value& params) {
  // Params that are not an object were already judged by the method's shape, so they pass here.
  if (!params.is_object()) return true;
  const json::Value* meta = member(params, "_meta");
  if (!meta || meta->is_null()) return true;
  if (!meta->is_object()) return false;
  const json::Value* token = member(*meta, "progressToken");
  // progressToken follows the request-id rule: a string, or an integer that fits int64_t.
  return !token || token->is_null() || is_request_id(*token);
}

bool has_params_shape(const Method& method, const json::Value& message) {
  const json::Value* params = member(message, "params");
  // Absent params are checked as a JSON null, which the optional-params shapes accept and the
  // required ones reject.
  const json::Value none;
  return method.shape(params ? *params : none) && meta_shape(params ? *params : none);
}

// The message of a known kind in `value`, if it is one.
std::optional<Message> read_message(json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const json::Value* version = member(value, "jsonrpc");
  // jsonrpc must be exactly the string 2.0.
  if (!version || *version != "2.0") return std::nullopt;
  const json::Value* id = member(value, "id");
  // A present id must be a string or an integer, so an explicit null id is refused.
  if (id && !is_request_id(*id)) return std::nullopt;
  Message message;
  if (const json::Value* method = member(value, "method")) {
    if (!method->is_string()) return std::nullopt;
    message.method = method->get<std::string>();
    const Method* known =
        id ? find_method(kRequests, message.method) : find_method(kNotifications, message.method);
    if (!known || !has_params_shape(*known, value)) return std::nullopt;
    message.kind = id ? Message::Kind::kRequest : Message::Kind::kNotification;
  } else {
    // A client's response or error response to a request of the server's.
    const json::Value* result = member(value, "result");
    const json::Value* error = member(value, "error");
    // Exactly one of result and error must be present.
    if (!id || (result != nullptr) == (error != nullptr)) return std::nullopt;
    if (result && !result->is_object()) return std::nullopt;
    if (error) {
      const json::Value* code = member(*error, "code");
      if (!error->is_object() || !code || !code->is_number_integer() ||
          !has_string(*error, "message")) {
        return std::nullopt;
      }
    }
    message.kind = Message::Kind::kResponse;
  }
  if (id) message.id = to_request_id(*id);
  // The whole object is kept, so handlers read params and other members from it.
  message.value = std::move(value);
  return message;
}

// An unreadable line that is still an object with a text `method` is
// skipped when its method is no standard name at all (without an id), or an
// unknown name under "notifications/" (with an id).
bool ignorable(const json::Value& value) {
  if (!value.is_object()) return false;
  const json::Value* method = member(value, "method");
  if (!method || !method->is_string()) return false;
  const auto& name = method->get_ref<const std::string&>();
  // Without an id, a line is ignored only when its name is in neither standard list, so a known
  // request sent as a notification ends the session.
  if (!value.contains("id")) {
    return !contains(kStandardRequests, name) && !contains(kStandardNotifications, name);
  }
  return name.starts_with("notifications/") && !contains(kStandardNotifications, name);
}

}  // namespace

DecodedLine decode_line(std::string_view line) {
  json::Value value = parse_strict(line);
  // Text that is not strict JSON gives a default DecodedLine.
  if (value.is_discarded()) return {};
  if (auto message = read_message(value)) return {LineVerdict::kMessage, std::move(*message)};
  // A parsed line that is not an accepted message is either skipped or ends the session, as
  // ignorable decides.
  return {ignorable(value) ? LineVerdict::kIgnore : LineVerdict::kEnd, {}};
}

std::string render_answer(const RequestId& id, const Answer& answer) {
  json::Record line;
  line["jsonrpc"] = "2.0";
  // The id is written back as the same JSON type it came in as, string or integer.
  std::visit([&](const auto& v) { line["id"] = v; }, id);
  if (const auto* result = std::get_if<json::Record>(&answer)) {
    line["result"] = *result;
  } else {
    const auto& error = std::get<RpcError>(answer);
    line["error"] = {{"code", error.code}, {"message", error.message}};
  }
  std::string text = json::compact(line);
  // Each answer ends with one newline, so the peer reads one message per line, as LineReader does
  // here.
  text += '\n';
  return text;
}

}  // namespace kivo::server
