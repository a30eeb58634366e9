// The server as an assistant meets it: a kivo-data process started with its
// own KIVO_HOME and driven over its standard input and output, one request
// line and one answer line per call.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "platform/system.hpp"

namespace kivo::bench {

// Each instance owns one child process, and copying is deleted so that only one object closes its
// input and waits for it.
class ServerProcess {
 public:
  // Spawns the child, then runs the handshake: the initialize request with id 0, its answer line,
  // then the initialized notification. That notification has no id, so no answer line is read for
  // it.
  ServerProcess(const std::filesystem::path& program, const std::filesystem::path& home)
      : child_(start(program, home)) {
    send(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
    receive();
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  ~ServerProcess() {
    // Closing the input lets the server see end of input, and wait then reaps the child.
    child_.close_input();
    child_.wait();
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Calls a tool and returns its answer text; throws on an RPC error or an
  // answer with isError.
  std::string call(std::string_view tool, const nlohmann::json& arguments) {
    // Ids count up from 1, because the handshake used 0.
    nlohmann::json request = {{"jsonrpc", "2.0"},
                              {"id", ++id_},
                              {"method", "tools/call"},
                              {"params", {{"name", tool}, {"arguments", arguments}}}};
    send(request.dump());
    nlohmann::json answer = nlohmann::json::parse(receive());
    if (answer.contains("error")) throw std::runtime_error(answer["error"].dump());
    const auto& result = answer["result"];
    // The answer must hold a result whose first content item has a text and which carries isError;
    // that text is returned or thrown.
    std::string text = result["content"][0]["text"];
    if (result["isError"].get<bool>()) throw std::runtime_error(text);
    return text;
  }

  // The peak resident size so far, in MB.
  double peak_mb() const {
    std::ifstream status(fmt::format("/proc/{}/status", child_.id()));
    std::string line;
    while (std::getline(status, line)) {
      // VmHWM is the high-water resident size in kB: "VmHWM:  204800 kB" parses to 204800, since
      // stod skips the blanks and stops at " kB", which gives 200 MB. Returns 0 if no such line is
      // read.
      if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
  }

 private:
  static platform::Child start(const std::filesystem::path& program,
                               const std::filesystem::path& home) {
    platform::prepare_process();
    auto child = platform::Child::spawn(program, {},
                                        {.input = platform::Stream::Pipe,
                                         .output = platform::Stream::Pipe,
                                         .keep_input_open = true,
                                         .environment = {{"KIVO_HOME", home.string()}}});
    if (!child) throw std::runtime_error(child.error().message());
    return std::move(*child);
  }
  void send(const std::string& line) {
    if (auto sent = child_.write_input(line + "\n"); !sent) {
      throw std::runtime_error(sent.error().message());
    }
  }
  std::string receive() {
    while (true) {
      buffer_ += child_.take_output();
      // Splits at the first newline and keeps the rest in buffer_, so a second answer that arrived
      // in the same read is returned by the next call.
      if (size_t eol = buffer_.find('\n'); eol != std::string::npos) {
        std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        return line;
      }
      if (!child_.read_output_for(std::chrono::seconds(600))) {
        throw std::runtime_error("the server did not answer");
      }
      // Throws only when nothing new came, no full line is buffered and the child has already
      // exited.
      if (child_.output().empty() && buffer_.find('\n') == std::string::npos &&
          child_.wait_for(std::chrono::milliseconds(0))) {
        throw std::runtime_error("the server ended");
      }
    }
  }

  platform::Child child_;
  int id_ = 0;
  std::string buffer_;
};

}  // namespace kivo::bench
