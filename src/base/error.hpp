// Error values and results.
// An Error is a message with a chain of causes, outermost first. Operations
// that can fail return Result<T>; exceptions are kept for programming errors
// (InternalFailure) and are caught only at thread and task edges.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // The outermost message alone: what a JSON-RPC answer carries.
  const std::string& message() const { return chain_.front(); }
  // Every message, outermost first; the first is message().
  const std::vector<std::string>& chain() const { return chain_; }
  // The messages below the outermost one, outermost first.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }

  // Wraps this error: `outer` becomes the message and the old chain its causes.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  // The command line's form: the message, then "Caused by:" and the causes
  // (one indented four spaces; several numbered right-aligned in five characters).
  std::string describe() const;
  // All messages joined by `separator`, outermost first ("a: b").
  std::string joined(std::string_view separator = ": ") const;

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// A programming error: a broken invariant or a fixed pattern that does not
// compile. Never a reported error; it ends the task (or the process on the
// main thread, exit code 101).
class InternalFailure : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace kivo
