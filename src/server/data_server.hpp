// What every request of the MCP server shares: the tool table and the
// process's budget of text lookups; and the two answers a tool body gives,
// a CallToolResult or an RpcError.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.hpp"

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

// The answer to a query refused for comparing too many values that match
// nothing: the way to tell guesses from the values a user names.
inline constexpr std::string_view kTooManyGuesses =
    "the query compares too many values that match no real value";
// The error of an allocation that failed while the budget was held.
inline constexpr std::string_view kOutOfMemory = "out of memory";

// The counter of text lookups left in this process (20 at start) and the
// count of compared values that matched no real value, behind a mutex that
// is marked poisoned when its holder fails internally (an exception other
// than an allocation failure unwinds through the guard); the mark is never
// cleared.
class LookupBudget {
 public:
  static constexpr uint64_t kStart = 20;
  // A query may compare this many values that match nothing, a process this
  // many in all: enough for the names a user gives, far too few to guess
  // values one by one.
  static constexpr uint64_t kMissesPerCall = 100;
  static constexpr uint64_t kMissesPerProcess = 1000;

  class Guard {
   public:
    Guard(Guard&&) noexcept;
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    uint64_t& left() { return budget_->left_; }
    // Adds a call's `misses` to the process's count (the misses of a refused
    // call count too) and tells whether the call must be refused: more than
    // kMissesPerCall of them, or the process past kMissesPerProcess. A call
    // without misses is never refused.
    bool refuse_misses(uint64_t misses);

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

  // Runs `work` (Guard& -> Result<T>) while holding the lock; nothing when it
  // is poisoned. An allocation failure inside is a resource error, not a
  // broken invariant: it gives the error kOutOfMemory and leaves the lock
  // usable. Any other exception poisons the lock and goes on.
  template <class Work>
  auto with_lock(Work&& work) -> std::optional<decltype(work(std::declval<Guard&>()))> {
    auto held = lock();
    if (!held) return std::nullopt;
    try {
      return work(*held);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return fail(std::string(kOutOfMemory));
  }

 private:
  mutable std::mutex mutex_;
  uint64_t left_;
  uint64_t misses_ = 0;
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
