// What every request of the MCP server shares: the tool table and the
// process's budget of text lookups; and the two answers a tool body gives,
// a CallToolResult or an RpcError.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace kivo::server {

// A JSON-RPC error answer: code and message, never data.
struct RpcError {
  int32_t code = 0;
  std::string message;
  bool operator==(const RpcError&) const = default;
};

inline constexpr int32_t kInvalidParams = -32602;
inline constexpr int32_t kInternalError = -32603;
inline constexpr int32_t kMethodNotFound = -32601;

// A tool's answer: one text item and the isError flag.
struct CallToolResult {
  std::string text;
  bool is_error = false;
  bool operator==(const CallToolResult&) const = default;
};

using ToolAnswer = std::variant<CallToolResult, RpcError>;

// The counter of text lookups left in this process (20 at start), behind a
// mutex that is marked poisoned when its holder fails internally (an
// exception unwinds through the guard); the mark is never cleared.
class LookupBudget {
 public:
  static constexpr uint64_t kStart = 20;

  class Guard {
   public:
    Guard(Guard&&) noexcept;
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    uint64_t& left() { return budget_->left_; }

   private:
    friend class LookupBudget;
    explicit Guard(LookupBudget* budget);
    LookupBudget* budget_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_start_;
  };

  explicit LookupBudget(uint64_t start = kStart) : left_(start) {}
  // Waits for the lock; nothing (the lock released again) when poisoned.
  std::optional<Guard> lock();
  bool poisoned() const;

 private:
  mutable std::mutex mutex_;
  uint64_t left_;
  bool poisoned_ = false;  // written and read only under mutex_
};

struct ToolTable;  // server/tools.hpp

// The server object: built once before the handshake, shared by every request.
struct DataServer {
  std::shared_ptr<LookupBudget> lookups_left = std::make_shared<LookupBudget>();
  std::shared_ptr<const ToolTable> tools;
};

// The tools' parameter records; every field is a required string.
struct DatasetParams {
  std::string dataset;
};
struct QueryParams {
  std::string dataset;
  std::string sql;
};
struct SimilarParams {
  std::string dataset;
  std::string column;
  std::string text;
};
struct ExportParams {
  std::string dataset;
  std::string sql;
  std::string title;
};

}  // namespace kivo::server
