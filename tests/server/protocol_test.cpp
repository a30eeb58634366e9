/*
 * Exercises the server's wire layer. LineReader cuts a descriptor's bytes into lines, decode_line
 * gives each line a verdict, and render_answer turns an id and a result or error into the line
 * written back. A kMessage line is handled, a kIgnore line is skipped, and a kEnd line ends
 * reading as if input had closed. The decoding table pins down three things: which params shapes
 * each known method accepts, when an unknown method is merely ignored, and how deep nesting may go
 * before a line becomes kEnd.
 */
#include "server/protocol.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/blocked.hpp"

namespace kivo::server {
namespace {

// Reads `bytes` back through a LineReader, so the reader works on a real file descriptor rather
// than an in-memory buffer.
std::vector<std::string> lines_of(const std::string& bytes) {
  std::FILE* file = std::tmpfile();
  EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  // fwrite goes into stdio's buffer, while LineReader reads the raw descriptor from fileno.
  // Without the flush the reader could find the file empty.
  std::fflush(file);
  // Writing left the shared file offset at the end. Rewinding puts it back to 0, so the reader
  // starts at the first byte.
  std::rewind(file);
  LineReader reader(fileno(file));
  std::vector<std::string> lines;
  while (auto line = reader.next()) lines.push_back(*line);
  // Once next() has returned no line, a further call must return none too: the end stays the end.
  EXPECT_FALSE(reader.next().has_value());
  std::fclose(file);
  return lines;
}

// An input left non-blocking by the parent is waited on, not taken for its end.
TEST(LineReaderTest, WaitsOnANonBlockingInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Only the read end is non-blocking. A read on the empty pipe then fails with "try again"
  // instead of blocking, and LineReader must not take that for the end of input.
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  // "la" is in the pipe before the reader starts, so its first read gets a partial line.
  ASSERT_EQ(::write(fds[1], "la", 2), 2);
  // The reader takes "la", finds the pipe empty and must wait for the rest,
  // which is written only once it is seen waiting.
  std::atomic<pid_t> reader_thread = 0;
  std::atomic<bool> done = false;
  std::optional<std::string> first, second;
  std::thread reading([&] {
    // Publishes this thread's id so the main thread can check whether it is blocked. The main
    // thread spins until the id is nonzero.
    reader_thread = kivo::testing::this_thread_id();
    LineReader reader(fds[0]);
    first = reader.next();
    second = reader.next();
    done = true;
  });
  while (reader_thread == 0) std::this_thread::yield();
  // The rest of the line is written only after this returns. "late" therefore reaches the reader
  // in two pieces with a wait between them.
  EXPECT_TRUE(kivo::testing::wait_until_blocked(reader_thread, done));
  ASSERT_EQ(::write(fds[1], "te\n", 3), 3);
  ::close(fds[1]);
  reading.join();
  EXPECT_EQ(first, std::optional<std::string>("late"));
  // The pipe held exactly one line, so the second call gets the end of input.
  EXPECT_FALSE(second.has_value());
  ::close(fds[0]);
}

// The table fixes the framing rules. A "\r" directly before "\n" is dropped, and only one, so
// "a\r\r\n" gives "a\r". A "\r" elsewhere stays. A last line without "\n" still counts, with one
// trailing "\r" dropped. Empty input, or a lone "\r" at the end, yields no line.
TEST(LineReaderTest, CutsLines) {
  struct Case {
    std::string input;
    std::vector<std::string> want;
  };
  // 200,000 bytes per line, so one line spans many reads and the reader must keep gathering until
  // it finds the "\n".
  std::string long_line(200'000, 'x');
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"a\rb\n", {"a\rb"}},
      {"a\nb", {"a", "b"}},
      {"a\nb\r", {"a", "b"}},
      {"a\n\r", {"a"}},
      {"\r", {}},
      {"\r\r", {"\r"}},
      {"\n\n", {"", ""}},
      {long_line + "\n" + long_line, {long_line, long_line}},
  };
  for (const Case& c : cases) {
    // Only the first 20 bytes go into the trace, so the long-line case does not flood a failure
    // message.
    SCOPED_TRACE(::testing::PrintToString(c.input.substr(0, 20)));
    EXPECT_EQ(lines_of(c.input), c.want);
  }
}

TEST(DecodeLineTest, TakesOnlyMessagesOfKnownKindsAndShapes) {
  using enum LineVerdict;
  struct Case {
    std::string line;
    LineVerdict want;
  };
  // In the kIgnore cases, a method that is unknown, given as text, and sent with no id or a null
  // id is skipped. A known method name such as notifications/cancelled or sampling/createMessage
  // is never ignored: it either decodes or ends the session. So does an id of any other shape, and
  // so does a method that is not text.
  const Case cases[] = {
      // initialize: protocolVersion, capabilities and clientInfo{name, version}.
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1","capabilities":{},"clientInfo":{"name":"c","version":"1","title":"C"},"extra":1}})",
       kMessage},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"capabilities":{},"clientInfo":{"name":"c","version":"1"}}})",
       kEnd},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1","capabilities":[],"clientInfo":{"name":"c","version":"1"}}})",
       kEnd},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1","capabilities":{},"clientInfo":{"name":"c"}}})",
       kEnd},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", kEnd},
      // Methods that take optional parameters.
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{}})", kMessage},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[]})", kEnd},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"c"}})", kMessage},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":5}})", kEnd},
      {R"({"jsonrpc":"2.0","id":1,"method":"prompts/list","params":null})", kMessage},
      // tools/call and prompts/get: name, and arguments as an object if any.
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t"}})", kMessage},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":null}})",
       kMessage},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":[1]}})",
       kEnd},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{}}})", kEnd},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", kEnd},
      {R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{}})", kEnd},
      // Resources: uri.
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"x"}})", kMessage},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/subscribe","params":{"url":"x"}})", kEnd},
      // logging/setLevel: one of the eight levels.
      {R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel","params":{"level":"emergency"}})",
       kMessage},
      {R"({"jsonrpc":"2.0","id":1,"method":"logging/setLevel","params":{"level":"Debug"}})", kEnd},
      // completion/complete: ref and argument{name, value}.
      {R"({"jsonrpc":"2.0","id":1,"method":"completion/complete","params":{"ref":{"type":"ref/prompt","name":"p"},"argument":{"name":"a","value":"b"}}})",
       kMessage},
      {R"({"jsonrpc":"2.0","id":1,"method":"completion/complete","params":{"ref":{"type":"ref/resource","uri":"u"},"argument":{"name":"a","value":"b"}}})",
       kMessage},
      {R"({"jsonrpc":"2.0","id":1,"method":"completion/complete","params":{"ref":{},"argument":{"name":"a","value":"b"}}})",
       kEnd},
      {R"({"jsonrpc":"2.0","id":1,"method":"completion/complete","params":{"ref":{"type":"bogus"},"argument":{"name":"a","value":"b"}}})",
       kEnd},
      // _meta, on any method: an object with a text or integer progress token.
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"progressToken":7}}})",
       kMessage},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","_meta":5}})", kEnd},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"progressToken":true}}})",
       kEnd},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1","capabilities":{"roots":5},"clientInfo":{"name":"c","version":"1"}}})",
       kEnd},
      {R"({"jsonrpc":"2.0","id":1,"method":"completion/complete","params":{"ref":{},"argument":{"name":"a"}}})",
       kEnd},
      {R"({"jsonrpc":"2.0","id":1,"method":"completion/complete","params":{"argument":{"name":"a","value":"b"}}})",
       kEnd},
      // Notifications.
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"r","reason":"x"}})",
       kMessage},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1.5}})", kEnd},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", kEnd},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":3,"total":4.5}})",
       kMessage},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":"3"}})",
       kEnd},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":3}})", kEnd},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{"_meta":{}}})", kMessage},
      // Responses of the client.
      {R"({"jsonrpc":"2.0","id":"a","result":{"x":1}})", kMessage},
      {R"({"jsonrpc":"2.0","id":"a","result":5})", kEnd},
      {R"({"jsonrpc":"2.0","id":"a","error":{"code":-32000,"message":"m","data":[1]}})", kMessage},
      {R"({"jsonrpc":"2.0","id":"a","error":{"code":1.5,"message":"m"}})", kEnd},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":1,"message":"m"}})", kEnd},
      {R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":1,"message":"m"}})", kEnd},
      {R"({"jsonrpc":"2.0","id":1})", kEnd},
      // The ignore rule needs no jsonrpc member, only a text method.
      {R"({"method":"made_up"})", kIgnore},
      {R"({"method":"made_up","id":{}})", kEnd},
      {R"({"method":"notifications/made_up","id":null})", kIgnore},
      {R"({"method":"notifications/cancelled","id":1})", kEnd},
      {R"({"method":"sampling/createMessage"})", kEnd},
      {R"({"method":"notifications/tools/list_changed"})", kEnd},
      {R"({"method":5})", kEnd},
      {R"(["made_up"])", kEnd},
      // A lone surrogate is no text.
      {R"({"jsonrpc":"2.0","id":"\ud800","method":"ping"})", kEnd},
      {R"({"jsonrpc":"2.0","id":"\ud83d\ude00","method":"ping"})", kMessage},
  };
  // Only the verdict is compared. The decoded message itself is left to the session tests.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(decode_line(c.line).verdict, c.want);
  }
}

// The message object and its params count as two levels.
TEST(DecodeLineTest, NestingIsBoundedOutsideStringsOnly) {
  // kMaxDepth arrays nested in a row. Placed inside params, they sit two levels below the message
  // object, so the total is kMaxDepth + 2, past the bound.
  std::string deep = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  // A thousand "[" followed by an escaped quote and "{", all placed inside a string value. If the
  // decoder took the escaped quote as closing the string, it would count those brackets as
  // nesting.
  std::string quoted = std::string(1000, '[') + "\\\"{";
  // kMaxDepth - 2 arrays inside params, plus the message object and params, make exactly kMaxDepth
  // levels. That depth is still accepted.
  EXPECT_EQ(decode_line(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":)" +
                        std::string(kMaxDepth - 2, '[') + std::string(kMaxDepth - 2, ']') + "}}")
                .verdict,
            LineVerdict::kMessage);
  // The same line with the deeper array, two levels past the bound, ends the session.
  EXPECT_EQ(decode_line(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":)" + deep + "}}")
                .verdict,
            LineVerdict::kEnd);
  // The id is a string that holds the bracket run. Brackets inside strings are not counted, so
  // this line decodes even though its brackets far outnumber kMaxDepth.
  EXPECT_EQ(decode_line(R"({"jsonrpc":"2.0","id":"()" + quoted + R"(","method":"ping"})").verdict,
            LineVerdict::kMessage);
}

TEST(RenderAnswerTest, WritesMembersInDeclaredOrder) {
  json::Record result;
  result["z"] = 1;
  result["a"] = "\x01/é";
  EXPECT_EQ(render_answer(RequestId{int64_t{-5}}, result),
            "{\"jsonrpc\":\"2.0\",\"id\":-5,\"result\":{\"z\":1,\"a\":\"\\u0001/é\"}}\n");
  // An error answer writes code before message, and a quote inside a text id is escaped with a
  // backslash.
  EXPECT_EQ(render_answer(RequestId{std::string("x\"y")}, RpcError{-32601, "prompts/get"}),
            R"({"jsonrpc":"2.0","id":"x\"y","error":{"code":-32601,"message":"prompts/get"}})"
            "\n");
}

}  // namespace
}  // namespace kivo::server
