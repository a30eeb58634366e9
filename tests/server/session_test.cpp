/*
 * Drives serve() end to end. Raw input bytes go in through one descriptor, and the answer lines
 * are gathered from another. Each SessionCase is run twice, once in process and once through the
 * kivo-data executable, and answers are compared as sorted line sets because requests may finish
 * in any order. Expected lines come from helpers that format the same JSON the server writes, plus
 * golden files shared with the end-to-end tests. The later tests use pipes and fake tool tables,
 * so they can hold tool bodies open and check ordering, concurrency, failures inside tools and
 * repair of text that is not UTF-8.
 */
#include "server/session.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "server/tools.hpp"
#include "support/child.hpp"
#include "support/dataset_fixture.hpp"

namespace kivo::server {
namespace {

// ---- Building input lines and golden answers ------------------------------

// A file of tests/golden, shared with the end-to-end tests, without its
// final line feed.
std::string golden(std::string_view name) {
  // KIVO_SOURCE_DIR is a build-time path, so the golden files are read from the source tree and
  // not from the test's working directory.
  std::ifstream file(std::filesystem::path(KIVO_SOURCE_DIR) / "tests" / "golden" / name,
                     std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // An empty read stands for a missing file. The test fails loudly instead of comparing against an
  // empty answer.
  if (text.empty()) throw std::runtime_error(fmt::format("golden file {} is missing", name));
  // Only one final line feed is dropped, matching answer lines as sorted_lines splits them.
  if (text.back() == '\n') text.pop_back();
  return text;
}

std::string line(std::string_view message) {
  return std::string(message) + "\n";
}

// The id is inserted as raw JSON, so the default "0" becomes the number 0. A text id must carry
// its own quotes.
std::string initialize(std::string_view version = "2025-06-18", std::string_view id = "0") {
  return line(fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"initialize","params":{{"protocolVersion":"{}","capabilities":{{}},"clientInfo":{{"name":"harness","version":"1.0"}}}}}})",
      id, version));
}

const std::string kInitialized = line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

std::string greet() {
  return initialize() + kInitialized;
}

// Puts "\r" before every "\n", so "a\nb\n" becomes "a\r\nb\r\n".
std::string crlf(std::string_view lines) {
  std::string out;
  for (char c : lines) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// When params is empty, the member is left out entirely instead of being written as empty.
std::string request(std::string_view id, std::string_view method, std::string_view params = "") {
  if (params.empty()) {
    return line(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}"}})", id, method));
  }
  return line(
      fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}","params":{}}})", id, method, params));
}

std::string call(std::string_view id, std::string_view tool, std::string_view arguments) {
  return request(id, "tools/call",
                 fmt::format(R"({{"name":"{}","arguments":{}}})", tool, arguments));
}

// result and error build an expected line without its "\n", in the form sorted_lines yields.
std::string result(std::string_view id, std::string_view result) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id, result);
}

std::string error(std::string_view id, int code, std::string_view message) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":{},"message":"{}"}}}})", id,
                     code, message);
}

// The instructions as they stand inside the JSON answer.
const std::string kInstructions = [] {
  // The instructions are escaped through nlohmann::json and the surrounding quotes are stripped,
  // which gives the text as it appears inside the server's JSON. This assumes the server escapes
  // the same way.
  const std::string text = golden("instructions.txt");
  const std::string quoted = nlohmann::json(text).dump();
  return quoted.substr(1, quoted.size() - 2);
}();

std::string initialized_answer(std::string_view version = "2025-06-18", std::string_view id = "0") {
  // The capabilities hold tools alone. The protocolVersion echoes whichever version the server
  // settled on.
  return result(id, fmt::format(R"({{"protocolVersion":"{}","capabilities":{{"tools":{{}}}},)"
                                R"("serverInfo":{{"name":"kivo-data","title":"Kivo data gateway",)"
                                R"("version":"0.1.0"}},"instructions":"{}"}})",
                                version, kInstructions));
}

const std::string kToolList = golden("tools.json");

const std::string kPing2 = request("2", "ping");
const std::string kPong2 = result("2", "{}");

// Argument records that fail to decode answer -32602, with the decoder's reason after a fixed
// prefix.
std::string not_decoded(std::string_view id, std::string_view reason) {
  return error(id, -32602, fmt::format("failed to deserialize parameters: {}", reason));
}

// ---- The raw-line harness -------------------------------------------------

// Input bytes, the answer lines expected in any order (each ends in "\n" on
// the wire), and the handshake's failure when the connection fails.
struct SessionCase {
  // Doubles as the SCOPED_TRACE label.
  std::string name;
  std::string input;
  std::vector<std::string> want;
  // serve's error message when it fails. As a process, the same text goes to stderr after "Error:
  // ", with exit code 1.
  std::optional<std::string> failure;
};

std::vector<SessionCase> session_cases() {
  // Several rules are shown by these cases. Versions compare as text: "3" and "2099-01-01" sort
  // above "2025-06-18" and get it, while "2024-11-05" and "2025" sort at or below it and are
  // echoed back. Messages quoted in handshake errors are re-serialized with sorted keys, so "id"
  // comes before "jsonrpc". A line that ends the session is no failure: earlier answers stand,
  // later lines go unread, and serve succeeds.
  std::vector<SessionCase> cases = {
      // Handshake and protocol versions.
      {"HandshakeThenInputEnds", greet(), {initialized_answer()}},
      {"AskedOlderVersionComesBack",
       initialize("2024-11-05") + kInitialized,
       {initialized_answer("2024-11-05")}},
      {"AskedLatestVersion", initialize("2025-06-18") + kInitialized, {initialized_answer()}},
      {"AskedLaterDateGetsLatest", initialize("2099-01-01") + kInitialized, {initialized_answer()}},
      {"AskedDigitAboveTwoGetsLatest", initialize("3") + kInitialized, {initialized_answer()}},
      {"AskedYearAloneSortsFirst", initialize("2025") + kInitialized, {initialized_answer("2025")}},
      {"IgnoredLinesBeforeInitialize",
       line(R"({"jsonrpc":"2.0","method":"made_up"})") + greet() + kPing2,
       {initialized_answer(), kPong2}},

      // Handshake failures: nothing but the initialize answer is written.
      {"InputClosedBeforeInitialize", "", {}, "connection closed: initialized request"},
      {"UnreadableLineBeforeInitialize",
       "not json::Value\n" + greet(),
       {},
       "connection closed: initialized request"},
      {"InitializeWithoutClientInfo",
       request("0", "initialize", R"({"protocolVersion":"2025-06-18","capabilities":{}})"),
       {},
       "connection closed: initialized request"},
      {"PingBeforeInitialize",
       request("1", "ping") + greet(),
       {},
       R"(expect initialized request, but received: {"id":1,"jsonrpc":"2.0","method":"ping"})"},
      {"NotificationBeforeInitialize",
       kInitialized,
       {},
       R"(expect initialized request, but received: {"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {"ResponseBeforeInitialize",
       line(R"({"jsonrpc":"2.0","id":1,"result":{}})"),
       {},
       R"(expect initialized request, but received: {"id":1,"jsonrpc":"2.0","result":{}})"},
      {"InputClosedAfterInitialize",
       initialize(),
       {initialized_answer()},
       "connection closed: initialize notification"},
      {"EmptyLineAfterInitialize",
       initialize() + "\n" + kInitialized,
       {initialized_answer()},
       "connection closed: initialize notification"},
      {"ToolsListBeforeInitialized",
       initialize() + request("1", "tools/list") + kInitialized,
       {initialized_answer()},
       R"(expect initialized notification, but received: {"id":1,"jsonrpc":"2.0","method":"tools/list"})"},
      {"OtherNotificationBeforeInitialized",
       initialize() + line(R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})"),
       {initialized_answer()},
       R"(expect initialized notification, but received: {"jsonrpc":"2.0","method":"notifications/roots/list_changed"})"},

      // Every request kind.
      {"Ping", greet() + kPing2, {initialized_answer(), kPong2}},
      {"CompletionComplete",
       greet() +
           request(
               "2", "completion/complete",
               R"({"ref":{"type":"ref/prompt","name":"p"},"argument":{"name":"a","value":"b"}})"),
       {initialized_answer(), result("2", R"({"completion":{"values":[]}})")}},
      {"EmptyLists",
       greet() + request("2", "prompts/list") +
           request("3", "resources/list", R"({"cursor":"c"})") +
           request("4", "resources/templates/list", "{}"),
       {initialized_answer(), result("2", R"({"prompts":[]})"), result("3", R"({"resources":[]})"),
        result("4", R"({"resourceTemplates":[]})")}},
      {"MethodsNotProvided",
       greet() + request("2", "prompts/get", R"({"name":"p"})") +
           request("3", "resources/read", R"({"uri":"file:///x"})") +
           request("4", "resources/subscribe", R"({"uri":"file:///x"})") +
           request("5", "resources/unsubscribe", R"({"uri":"file:///x"})") +
           request("6", "logging/setLevel", R"({"level":"debug"})"),
       {initialized_answer(), error("2", -32601, "prompts/get"),
        error("3", -32601, "resources/read"), error("4", -32601, "resources/subscribe"),
        error("5", -32601, "resources/unsubscribe"), error("6", -32601, "logging/setLevel")}},
      {"ToolsList",
       greet() + request("2", "tools/list"),
       {initialized_answer(), result("2", kToolList)}},
      {"UnknownTool",
       greet() + call("2", "data_nothing", "{}"),
       {initialized_answer(), error("2", -32602, "tool not found")}},
      {"ToolNameInOtherCase",
       greet() + call("2", "Data_Sources", "{}"),
       {initialized_answer(), error("2", -32602, "tool not found")}},
      {"RepeatedInitializeGetsLatest",
       greet() + initialize("2024-11-05", "2"),
       {initialized_answer(), initialized_answer("2025-06-18", "2")}},

      // Framing.
      {"CrLfLines", crlf(greet() + kPing2), {initialized_answer(), kPong2}},
      {"LastLineWithoutNewline",
       greet() + R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
       {initialized_answer(), kPong2}},
      {"LastLineWithoutNewlineEndingInCr",
       greet() + "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\r",
       {initialized_answer(), kPong2}},
      {"TrailingBlanksAfterObject",
       greet() + "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"} \t \n",
       {initialized_answer(), kPong2}},

      // Ids come back unchanged; anything but a 64-bit integer or a text ends.
      {"IdsEchoed",
       greet() + request("0", "ping") + request("-5", "ping") + request(R"("x")", "ping") +
           request("9223372036854775807", "ping") + request("-9223372036854775808", "ping"),
       {initialized_answer(), result("0", "{}"), result("-5", "{}"), result(R"("x")", "{}"),
        result("9223372036854775807", "{}"), result("-9223372036854775808", "{}")}},
      {"FloatIdEnds", greet() + request("1.5", "ping") + kPing2, {initialized_answer()}},
      {"WholeFloatIdEnds", greet() + request("2.0", "ping") + kPing2, {initialized_answer()}},
      {"IdBeyond64BitsEnds",
       greet() + request("9223372036854775808", "ping") + kPing2,
       {initialized_answer()}},
      {"NullIdEnds", greet() + request("null", "ping") + kPing2, {initialized_answer()}},

      // Lines that end the connection, as if input had ended.
      {"EmptyLineEnds", greet() + "\n" + kPing2, {initialized_answer()}},
      {"BlankLineEnds", greet() + " \n" + kPing2, {initialized_answer()}},
      {"NotJsonEnds", greet() + "ping\n" + kPing2, {initialized_answer()}},
      {"ByteOrderMarkEnds", greet() + "\xEF\xBB\xBF" + kPing2 + kPing2, {initialized_answer()}},
      {"TrailingTextEnds",
       greet() +
           R"({"jsonrpc":"2.0","id":2,"method":"ping"} x)"
           "\n" +
           kPing2,
       {initialized_answer()}},
      {"TwoObjectsOnALineEnd",
       greet() +
           R"({"jsonrpc":"2.0","id":2,"method":"ping"}{"jsonrpc":"2.0","id":3,"method":"ping"})"
           "\n",
       {initialized_answer()}},
      {"BatchEnds",
       greet() + "[" + kPing2.substr(0, kPing2.size() - 1) + "]\n" + kPing2,
       {initialized_answer()}},
      {"InvalidUtf8Ends",
       greet() + request("2", "tools/call", "{\"name\":\"data_\xC3\"}") + request("3", "ping"),
       {initialized_answer()}},
      {"OtherJsonRpcVersionEnds",
       greet() +
           R"({"jsonrpc":"1.0","id":2,"method":"ping"})"
           "\n" +
           kPing2,
       {initialized_answer()}},
      {"MissingJsonRpcEnds",
       greet() +
           R"({"id":2,"method":"ping"})"
           "\n" +
           kPing2,
       {initialized_answer()}},
      {"UnknownMethodWithIdEnds",
       greet() + request("2", "made_up") + kPing2,
       {initialized_answer()}},
      {"StandardMethodNotForServersEnds",
       greet() + request("2", "roots/list") + kPing2,
       {initialized_answer()}},
      {"ClientLogMessageEnds",
       greet() +
           line(
               R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":"x"}})") +
           kPing2,
       {initialized_answer()}},
      {"RequestWithoutIdEnds",
       greet() + line(R"({"jsonrpc":"2.0","method":"ping"})") + kPing2,
       {initialized_answer()}},
      {"KnownNotificationWithIdEnds",
       greet() + line(R"({"jsonrpc":"2.0","id":2,"method":"notifications/initialized"})") + kPing2,
       {initialized_answer()}},
      {"ArgumentsAsTextEnds",
       greet() + call("2", "data_sources", R"("x")") + kPing2,
       {initialized_answer()}},
      {"ToolNameNotTextEnds",
       greet() + request("2", "tools/call", R"({"name":5})") + kPing2,
       {initialized_answer()}},
      {"UnknownLogLevelEnds",
       greet() + request("2", "logging/setLevel", R"({"level":"loud"})") + kPing2,
       {initialized_answer()}},
      {"DeepNestingEnds",
       greet() + std::string(1'000'000, '[') + "\n" + kPing2,
       {initialized_answer()}},
      {"DeepNestingInParamsEnds",
       greet() +
           request("2", "ping", "{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}") +
           kPing2,
       {initialized_answer()}},

      // Lines ignored: reading goes on.
      {"UnknownNotificationIgnored",
       greet() + line(R"({"jsonrpc":"2.0","method":"made_up"})") + kPing2,
       {initialized_answer(), kPong2}},
      {"MadeUpNotificationWithIdIgnored",
       greet() + line(R"({"jsonrpc":"2.0","id":7,"method":"notifications/made_up"})") + kPing2,
       {initialized_answer(), kPong2}},
      {"MadeUpNotificationIgnored",
       greet() + line(R"({"jsonrpc":"2.0","method":"notifications/made_up","params":5})") + kPing2,
       {initialized_answer(), kPong2}},

      // Messages accepted without an answer.
      {"KnownNotificationsAccepted",
       greet() +
           line(
               R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})") +
           line(
               R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t","progress":0.5}})") +
           line(R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})") + kInitialized +
           kPing2,
       {initialized_answer(), kPong2}},
      {"ClientResponsesDropped",
       greet() + line(R"({"jsonrpc":"2.0","id":1,"result":{}})") +
           line(R"({"jsonrpc":"2.0","id":"a","error":{"code":-1,"message":"no"}})") + kPing2,
       {initialized_answer(), kPong2}},

      // Arguments decoded into the parameter records.
      {"MissingSecondField",
       greet() + call("2", "data_query", R"({"dataset":"d"})"),
       {initialized_answer(), not_decoded("2", "missing field `sql`")}},
      {"MissingFirstFieldInDeclarationOrder",
       greet() + call("2", "data_similar", R"({"text":"x"})"),
       {initialized_answer(), not_decoded("2", "missing field `dataset`")}},
      {"WrongTypeInByteOrder",
       greet() + call("2", "data_query", R"({"sql":null,"dataset":7})"),
       {initialized_answer(), not_decoded("2", "invalid type: integer `7`, expected a string")}},
      {"WrongTypeBeforeMissing",
       greet() + call("2", "data_query", R"({"sql":true})"),
       {initialized_answer(), not_decoded("2", "invalid type: boolean `true`, expected a string")}},
      {"TitleRequired",
       greet() + call("2", "data_export", R"({"dataset":"d","sql":"select 1"})"),
       {initialized_answer(), not_decoded("2", "missing field `title`")}},
      {"AbsentArgumentsCountAsEmpty",
       greet() + request("2", "tools/call", R"({"name":"data_schema"})"),
       {initialized_answer(), not_decoded("2", "missing field `dataset`")}},
      {"WholeFloatKeepsItsPoint",
       greet() + call("2", "data_schema", R"({"dataset":2.0})"),
       {initialized_answer(),
        not_decoded("2", "invalid type: floating point `2.0`, expected a string")}},
  };

  // Two hundred pings with ids 10 to 209, each expecting its own pong.
  std::string pings;
  std::vector<std::string> pongs = {initialized_answer()};
  for (int i = 10; i < 210; ++i) {
    pings += request(std::to_string(i), "ping");
    pongs.push_back(result(std::to_string(i), "{}"));
  }
  // With that many answers written concurrently, any two interleaved writes would break lines and
  // fail the sorted comparison.
  cases.push_back({"ManyConcurrentAnswersStayWhole", greet() + pings, pongs});
  return cases;
}

// Splits the output at "\n" and sorts the pieces, so answers may arrive in any order.
std::vector<std::string> sorted_lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) {
      // A tail with no line end is kept with a marker, so a partial final line fails the
      // comparison instead of matching.
      lines.push_back(out.substr(start) + "<no line end>");
      break;
    }
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A file descriptor of an unnamed temporary file.
class TempFd {
 public:
  // The content is written through the raw descriptor, and the loop covers partial writes. The
  // seek back to 0 lets serve read from the first byte.
  explicit TempFd(std::string_view content = "") : file_(std::tmpfile()) {
    if (!file_) throw std::runtime_error("tmpfile failed");
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n = ::write(fd(), content.data() + done, content.size() - done);
      // A write that returns 0 would otherwise loop forever.
      if (n <= 0) throw std::runtime_error("write failed");
      done += static_cast<size_t>(n);
    }
    ::lseek(fd(), 0, SEEK_SET);
  }
  ~TempFd() { std::fclose(file_); }
  // Copying is deleted because the destructor closes the file; two copies would close it twice.
  TempFd(const TempFd&) = delete;
  TempFd& operator=(const TempFd&) = delete;
  int fd() const { return fileno(file_); }
  // Reads from the start to the end, whatever offset serve left behind.
  std::string content() const {
    std::string out;
    ::lseek(fd(), 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  std::FILE* file_;
};

struct SessionRun {
  std::string out;
  Result<> outcome;
};

SessionRun run_session(const std::string& input, DataServer& server) {
  // Four workers. serve returns once input is read and its answers are handled, so the output file
  // is complete when read.
  platform::Runtime runtime(4);
  TempFd in(input), out;
  Result<> outcome = serve(in.fd(), out.fd(), server, runtime);
  return {out.content(), outcome};
}

DataServer gateway() {
  DataServer server;
  // Uses the real tool table, so tools/list and tool decoding match the golden files.
  server.tools = tool_router();
  return server;
}

TEST(SessionTest, AnswersRawLinesInProcess) {
  for (const SessionCase& c : session_cases()) {
    SCOPED_TRACE(c.name);
    DataServer server = gateway();
    SessionRun run = run_session(c.input, server);
    EXPECT_EQ(sorted_lines(run.out), sorted(c.want));
    if (c.failure) {
      ASSERT_FALSE(run.outcome.has_value());
      EXPECT_EQ(run.outcome.error().message(), *c.failure);
    } else {
      EXPECT_TRUE(run.outcome.has_value());
    }
  }
}

TEST(SessionTest, AnswersRawLinesAsProcess) {
  testing::TempFolder home;
  for (const SessionCase& c : session_cases()) {
    SCOPED_TRACE(c.name);
    // All cases share one empty home. None of them adds datasets, so no case sees another's data.
    testing::ChildResult r = testing::run_child({.argv = {testing::kivo_data_exe()},
                                                 .input = c.input,
                                                 .env = {{"KIVO_HOME", home.path().string()}}});
    EXPECT_EQ(sorted_lines(r.out), sorted(c.want));
    // A successful run writes nothing to stderr and exits 0.
    EXPECT_EQ(r.err, c.failure ? "Error: " + *c.failure + "\n" : "");
    EXPECT_EQ(r.exit_code, c.failure ? 1 : 0);
  }
}

// Arguments that decode reach the tool body: whatever the body answers, it is
// no decoding error.
TEST(SessionTest, DecodedArgumentsReachTheBody) {
  DataServer server = gateway();
  // This covers absent arguments, a null arguments value, a field data_sources does not declare,
  // an extra limit, and empty strings. Each of these decodes, so whatever the tool then answers is
  // not -32602.
  SessionRun run = run_session(
      greet() + request("1", "tools/call", R"({"name":"data_sources"})") +
          call("2", "data_sources", "{}") + call("3", "data_sources", R"({"dataset":5})") +
          call("4", "data_query", R"({"dataset":"d","sql":"select 1","limit":5})") +
          call("5", "data_export", R"({"dataset":"","sql":"","title":""})") +
          call("6", "data_sources", "null"),
      server);
  ASSERT_TRUE(run.outcome.has_value());
  std::vector<std::string> lines = sorted_lines(run.out);
  // The initialize answer plus one answer for each of the six calls.
  ASSERT_EQ(lines.size(), 7u);
  for (const std::string& answer : lines) {
    json::Value message = json::Value::parse(answer);
    // The initialize answer has id 0 and is not a tool answer, so it is skipped.
    if (message["id"] == 0) continue;
    SCOPED_TRACE(answer);
    if (message.contains("error")) {
      EXPECT_NE(message["error"]["code"], -32602);
    }
  }
}

// A fake tool table for what the real tools cannot show on demand.
DataServer with_tools(std::vector<Tool> tools) {
  DataServer server;
  server.tools = std::make_shared<const ToolTable>(std::move(tools));
  return server;
}

// The schema accepts an object with no declared properties, so the fake tools take "{}".
Tool fake(std::string name, Route route) {
  return {std::move(name),
          "",
          {{"properties", json::Value::object()}, {"type", "object"}},
          std::move(route)};
}

TEST(SessionTest, InternalFailureIsAnsweredAndPoisonsTheHeldLookupLock) {
  DataServer server =
      with_tools({fake("fails_holding_lock", [](const json::Value&, DataServer& s) -> ToolAnswer {
        auto held = s.lookups_left->lock();
        // The throw happens while the guard is held. The session must answer -32603 and keep
        // running, and the budget stays poisoned afterwards.
        if (held) throw InternalFailure("broken invariant");
        return CallToolResult{"not reached", false};
      })});
  SessionRun run = run_session(greet() + call("2", "fails_holding_lock", "{}"), server);
  ASSERT_TRUE(run.outcome.has_value());
  EXPECT_EQ(sorted_lines(run.out),
            sorted({initialized_answer(), error("2", -32603, "internal failure in the tool")}));
  EXPECT_TRUE(server.lookups_left->poisoned());
  // A poisoned budget refuses every later lock.
  EXPECT_FALSE(server.lookups_left->lock().has_value());
}

TEST(SessionTest, InternalFailureWithoutTheLockLeavesItUsable) {
  DataServer server = with_tools({fake("fails", [](const json::Value&, DataServer&) -> ToolAnswer {
    // An exception of another type, thrown with no guard held, gets the same -32603 answer and
    // leaves the budget usable.
    throw std::out_of_range("broken invariant");
  })});
  SessionRun run = run_session(greet() + call("2", "fails", "{}") + kPing2, server);
  ASSERT_TRUE(run.outcome.has_value());
  EXPECT_EQ(sorted_lines(run.out), sorted({initialized_answer(), kPong2,
                                           error("2", -32603, "internal failure in the tool")}));
  EXPECT_FALSE(server.lookups_left->poisoned());
}

// The first request still runs when the second is answered: answers leave
// in the order requests finish, and the end of input waits for the last.
TEST(SessionTest, AnswersLeaveAsRequestsFinish) {
  std::promise<void> released;
  std::shared_future<void> release = released.get_future().share();
  DataServer server = with_tools({
      fake("waits",
           [release](const json::Value&, DataServer&) -> ToolAnswer {
             release.wait();
             return CallToolResult{"waited", false};
           }),
      fake("quick",
           [](const json::Value&, DataServer&) -> ToolAnswer {
             return CallToolResult{"quick", false};
           }),
  });
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  platform::Runtime runtime(4);
  // serve runs on its own thread over pipes, so the test can read answers while the input is still
  // open.
  auto served =
      std::async(std::launch::async, [&] { return serve(in[0], out[1], server, runtime); });
  std::string input = greet() + call("2", "waits", "{}") + call("3", "quick", "{}");
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  LineReader answers(out[0]);
  EXPECT_EQ(answers.next(), initialized_answer());
  // Call 3 is answered while call 2's body is still blocked on the shared future.
  EXPECT_EQ(answers.next(),
            result("3", R"({"content":[{"type":"text","text":"quick"}],"isError":false})"));
  // The release comes before the input closes. Call 2's answer is then read after the close, which
  // shows serve waits for it before returning.
  released.set_value();
  ::close(in[1]);
  EXPECT_EQ(answers.next(),
            result("2", R"({"content":[{"type":"text","text":"waited"}],"isError":false})"));
  EXPECT_TRUE(served.get().has_value());
  for (int fd : {in[0], out[0], out[1]}) ::close(fd);
}

// Tool bodies run on the blocking pool: sixteen calls that never finish on
// their own, on a runtime of two workers, leave a ping its answer, read while
// they all still wait. The watchdog only keeps a failing run from hanging: it
// releases the calls once the ping's answer is read, or after 30 s without
// it, when their answers then come before the ping's.
TEST(SessionTest, PingAnswersBesideMoreSlowToolCallsThanWorkers) {
  std::promise<void> released;
  std::shared_future<void> release = released.get_future().share();
  DataServer server = with_tools({fake("waits", [release](const json::Value&, DataServer&) {
    release.wait();
    return ToolAnswer{CallToolResult{"waited", false}};
  })});
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // Only two workers for sixteen blocked bodies. The ping can be answered only if tool bodies
  // leave those workers free.
  platform::Runtime runtime(2);
  auto served =
      std::async(std::launch::async, [&] { return serve(in[0], out[1], server, runtime); });
  constexpr int kSlowCalls = 16;
  std::string input = greet();
  for (int i = 0; i < kSlowCalls; ++i) input += call(std::to_string(10 + i), "waits", "{}");
  input += request("2", "ping");
  ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  std::promise<void> ping_read;
  // The future is moved into the lambda, so the watchdog owns it while waiting.
  auto watchdog = std::async(std::launch::async, [&released, read = ping_read.get_future()] {
    (void)read.wait_for(std::chrono::seconds(30));
    released.set_value();
  });
  // The reader may already hold the ping's answer behind the first line, so
  // it is asked for the line, not the descriptor for bytes.
  LineReader answers(out[0]);
  EXPECT_EQ(answers.next(), initialized_answer());
  EXPECT_EQ(answers.next(), kPong2);
  ping_read.set_value();
  // Waiting here ensures the bodies are released before the input closes, so serve can finish
  // them.
  watchdog.get();
  ::close(in[1]);
  EXPECT_TRUE(served.get().has_value());
  // Every answer is written once serve returns: the lines left end where
  // the output does.
  ::close(out[1]);
  // After closing the write end, the reader sees the end right after the sixteen answers, so a
  // missing or extra answer shows up here.
  for (int i = 0; i < kSlowCalls; ++i) {
    auto answer = answers.next();
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(answer->find(R"("text":"waited")"), std::string::npos);
  }
  EXPECT_EQ(answers.next(), std::nullopt);
  for (int fd : {in[0], out[0]}) ::close(fd);
}

// A long data_query does not hold up the requests behind it. The query waits
// on the lookup budget, held here, before its long count runs: the ping's
// answer therefore leaves first on every run, not only on a fast machine.
TEST(SessionTest, SlowQueryDoesNotHoldUpAPing) {
  testing::TempFolder home;
  // Sets KIVO_HOME for the real data_query tool, which looks for dataset d under data/d in that
  // home.
  testing::ScopedEnv env("KIVO_HOME", home.path().string());
  testing::FixtureDataset dataset;
  dataset.tables = {testing::FixtureTable{"t", {"a"}, {{"x"}}}};
  testing::write_dataset(home.path() / "data" / "d", dataset);

  DataServer server = gateway();
  // The test holds the lookup budget, so the query blocks on it before counting.
  std::optional<LookupBudget::Guard> held = server.lookups_left->lock();
  ASSERT_TRUE(held.has_value());
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  platform::Runtime runtime(4);
  auto served =
      std::async(std::launch::async, [&] { return serve(in[0], out[1], server, runtime); });
  // The recursive CTE counts to 3,000,000, long enough that the query would trail the ping even if
  // the budget were free.
  std::string input =
      greet() +
      call(
          "2", "data_query",
          R"({"dataset":"d","sql":"WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 3000000) SELECT count(*) FROM c"})") +
      request("3", "ping");
  EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  LineReader answers(out[0]);
  EXPECT_EQ(answers.next(), initialized_answer());
  EXPECT_EQ(answers.next(), result("3", "{}"));
  // Releasing the budget lets the query take it, run its count and answer.
  held.reset();
  ::close(in[1]);
  EXPECT_EQ(
      answers.next(),
      result(
          "2",
          R"({"content":[{"type":"text","text":"1 rows:\ncount(*)\n3000000"}],"isError":false})"));
  EXPECT_TRUE(served.get().has_value());
  for (int fd : {in[0], out[0], out[1]}) ::close(fd);
}

TEST(SessionTest, ToolTextThatIsNotUtf8IsWrittenRepaired) {
  DataServer server = with_tools({fake("bytes", [](const json::Value&, DataServer&) -> ToolAnswer {
    // The literal is split because "\xFFb" would be read as one hex escape taking the "b" in.
    return CallToolResult{
        "a\xFF"
        "b",
        true};
  })});
  SessionRun run = run_session(greet() + call("2", "bytes", "{}"), server);
  // The invalid byte 0xFF comes back as U+FFFD, the bytes EF BF BD, while the rest of the text and
  // isError stay as given.
  EXPECT_EQ(sorted_lines(run.out),
            sorted({initialized_answer(),
                    result("2",
                           "{\"content\":[{\"type\":\"text\",\"text\":\"a\xEF\xBF\xBD"
                           "b\"}],\"isError\":true}")}));
}

TEST(SessionTest, InitializeAnswerThatCannotBeSentFailsTheHandshake) {
  DataServer server = gateway();
  platform::Runtime runtime(2);
  TempFd in(greet());
  // A descriptor opened read-only, so writing the initialize answer fails with a bad-descriptor
  // error.
  int unwritable = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(unwritable, 0);
  Result<> outcome = serve(in.fd(), unwritable, server, runtime);
  ::close(unwritable);
  ASSERT_FALSE(outcome.has_value());
  // A failed write of the initialize answer fails the whole handshake, and the message names the
  // step.
  EXPECT_EQ(outcome.error().message(),
            "Send message error Bad file descriptor, when sending initialize response");
}

}  // namespace
}  // namespace kivo::server
