// The transport, handshake and dispatch are written here on the JSON
// library: no C++ MCP or JSON-RPC library frames, answers and greets the way
// this server must.
#include "server/session.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>

#include "platform/io.hpp"
#include "platform/task_group.hpp"
#include "server/tools.hpp"

namespace kivo::server {

namespace {

constexpr std::string_view kInstructions =
    "Kivo data gateway: the user's own data (customer lists, invoices, records) for analysis. "
    "In a protected dataset (\"protected\": true in data_sources), identifier columns (names, "
    "e-mails, phones, account numbers and similar) are pseudonymized: you see stable tokens such "
    "as name_17 or email_3 instead of real values, so you never receive them. "
    "To find someone the user names, compare the column with the exact value they gave (e.g. "
    "first_name = 'Quenna' AND last_name = 'Halvorsk'); the gateway matches it to the token. "
    "Free-text columns (comments, notes, message bodies) are readable, but the names, contacts "
    "and numbers inside them are replaced by the same kind of tokens; read name_17 in a note as "
    "the same person as name_17 in a column. "
    "Imported documents (PDF, Word, text) are rows of the table documents (file, kind, pages, "
    "text); in a protected dataset their dates show only the year. "
    "Imported mail is in the tables mail (one row per message) and mail_recipients (to, cc, "
    "bcc), joined by mail.id = mail_recipients.message. "
    "If a name or value the user gave finds nothing (it may be misspelled or written "
    "differently), call data_similar with the column and the user's text: the gateway compares "
    "the real values on the user's computer and returns tokens with a similarity score. "
    "Pass a token instead of text to find other spellings of the same value, such as possible "
    "duplicates. "
    "Do not concatenate or transform identifier columns. "
    "Compute with SQL (SQLite) through data_query. "
    "When the user needs the result with real names or contacts, call data_export: the gateway "
    "writes a file with the real values on the user's computer and opens nothing to you; tell "
    "the user the file name. "
    "Never ask the user to paste real values from the data. "
    "A dataset with \"protected\": false was uploaded by the user without protection: its values "
    "are real and you may use them directly.";

Answer call_tool(const json::Value& params, DataServer& server) {
  const Tool* tool = server.tools->find(params.at("name").get_ref<const std::string&>());
  if (!tool) return RpcError{kInvalidParams, "tool not found"};
  static const json::Value kNoArguments = json::Value::object();
  auto arguments = params.find("arguments");
  ToolAnswer answer = tool->route(
      arguments == params.end() || arguments->is_null() ? kNoArguments : *arguments, server);
  if (const auto* error = std::get_if<RpcError>(&answer)) return *error;
  const auto& done = std::get<CallToolResult>(answer);
  json::Record item;
  item["type"] = "text";
  item["text"] = done.text;
  json::Record result;
  result["content"] = json::Record::array({std::move(item)});
  result["isError"] = done.is_error;
  return result;
}

// The answer lines of all requests share one descriptor; a line is written
// whole under the lock, so concurrent answers never interleave.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}

  Result<> write_line(std::string_view line) {
    std::lock_guard lock(mutex_);
    return platform::write_all(fd_, line);
  }

 private:
  int fd_;
  std::mutex mutex_;
};

// What the request tasks share with the loop that starts them; each task
// holds it until its answer is written.
struct Connection {
  explicit Connection(int out_fd) : output(out_fd) {}
  Output output;
  platform::TaskGroup tasks;
};

void answer_request(Connection& connection, const Message& request, DataServer& server) {
  Answer answer;
  // The task edge: a body that fails internally still gets an answer, so no
  // client waits forever. A lookup lock held at that moment is already marked
  // poisoned by its guard, which unwinds before this catches.
  try {
    answer = handle_request(request, server);
  } catch (const std::exception& e) {
    fmt::print(stderr, "internal failure in a request: {}\n", e.what());
    answer = RpcError{kInternalError, std::string(kInternalFailure)};
  } catch (...) {
    fmt::print(stderr, "internal failure in a request\n");
    answer = RpcError{kInternalError, std::string(kInternalFailure)};
  }
  // Nothing is left to tell when the client no longer reads.
  (void)connection.output.write_line(render_answer(request.id, answer));
}

// The next message that is not ignored; nothing when the connection ends.
std::optional<Message> next_message(LineReader& reader) {
  while (auto line = reader.next()) {
    DecodedLine decoded = decode_line(*line);
    if (decoded.verdict == LineVerdict::kIgnore) continue;
    if (decoded.verdict == LineVerdict::kEnd) break;
    return std::move(decoded.message);
  }
  return std::nullopt;
}

Result<> handshake(LineReader& reader, Output& output, DataServer& server) {
  auto request = next_message(reader);
  if (!request) return fail("connection closed: initialized request");
  if (request->kind != Message::Kind::kRequest || request->method != "initialize") {
    return fail(
        fmt::format("expect initialized request, but received: {}", json::compact(request->value)));
  }
  Answer answer = handle_request(*request, server);
  const auto& asked = request->params().at("protocolVersion").get_ref<const std::string&>();
  if (asked < kProtocolVersion) std::get<json::Record>(answer)["protocolVersion"] = asked;
  if (auto sent = output.write_line(render_answer(request->id, answer)); !sent) {
    return fail(fmt::format("Send message error {}, when {}", sent.error().message(),
                            "sending initialize response"));
  }

  auto notification = next_message(reader);
  if (!notification) return fail("connection closed: initialize notification");
  if (notification->kind != Message::Kind::kNotification ||
      notification->method != "notifications/initialized") {
    return fail(fmt::format("expect initialized notification, but received: {}",
                            json::compact(notification->value)));
  }
  return {};
}

}  // namespace

json::Record server_info() {
  json::Record info;
  info["protocolVersion"] = kProtocolVersion;
  info["capabilities"] = {{"tools", json::Record::object()}};
  info["serverInfo"] = {
      {"name", "kivo-data"}, {"title", "Kivo data gateway"}, {"version", "0.1.0"}};
  info["instructions"] = kInstructions;
  return info;
}

Answer handle_request(const Message& request, DataServer& server) {
  const std::string& method = request.method;
  if (method == "ping") return json::Record::object();
  if (method == "initialize") return server_info();
  if (method == "completion/complete") {
    return json::Record{{"completion", {{"values", json::Record::array()}}}};
  }
  if (method == "prompts/list") return json::Record{{"prompts", json::Record::array()}};
  if (method == "resources/list") return json::Record{{"resources", json::Record::array()}};
  if (method == "resources/templates/list") {
    return json::Record{{"resourceTemplates", json::Record::array()}};
  }
  if (method == "tools/list") return server.tools->list();
  if (method == "tools/call") return call_tool(request.params(), server);
  // logging/setLevel, prompts/get and resources/read, subscribe and
  // unsubscribe: methods this server does not provide.
  return RpcError{kMethodNotFound, method};
}

Result<> serve(int in_fd, int out_fd, DataServer& server, platform::Runtime& runtime) {
  auto connection = std::make_shared<Connection>(out_fd);
  LineReader reader(in_fd);
  if (auto opened = handshake(reader, connection->output, server); !opened) return opened;

  // Notifications change nothing (a cancellation is noted by no operation)
  // and a client's responses answer nothing the server asked: both are taken
  // and dropped.
  // The serving loop is the one part of server mode whose internal failure
  // (a line too large for memory, say) is the mode's error, not the process's.
  std::optional<Error> failure;
  try {
    while (auto message = next_message(reader)) {
      if (message->kind != Message::Kind::kRequest) continue;
      // A tool body may run for its whole time limit: it runs on the
      // blocking pool, so that however many are in flight, quick requests
      // still find a free worker thread.
      const bool tool_call = message->method == "tools/call";
      auto task = [connection, request = std::move(*message), &server] {
        answer_request(*connection, request, server);
      };
      if (tool_call)
        connection->tasks.spawn_blocking(runtime, std::move(task));
      else
        connection->tasks.spawn(runtime, std::move(task));
    }
  } catch (const std::exception& e) {
    failure = Error(fmt::format("the server loop failed: {}", e.what()));
  }

  connection->tasks.wait();
  if (failure) return fail(*failure);
  return {};
}

}  // namespace kivo::server
