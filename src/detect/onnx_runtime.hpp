// ONNX Runtime, loaded at run time from a library file and reached through
// declarations of our own (API version 17 of its C interface). The library is
// loaded at most once per process: the first attempt's outcome, success or
// its message, holds for every later call, and a loaded library is never
// unloaded. One environment, created with the first session, serves every
// session and is never released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kivo::detect::onnx {

struct Api;

// The lowest release accepted: its second version component.
constexpr unsigned kLowestMinor = 17;

// Checks a version text ("1.30.0"): its second component must be a decimal
// number of at least kLowestMinor. The refusal names `library`.
Result<> check_version(std::string_view version, const std::string& library);

// Opens a library file as ONNX Runtime now, without the once-per-process
// rule: resolves OrtGetApiBase, checks the version, takes the function table
// and tries it once. The returned table stays valid only as long as nothing
// unloads the library; load_runtime keeps it for the process.
struct Opened;
Result<std::shared_ptr<const Opened>> open_runtime(const std::filesystem::path& library);

// The process's runtime: the first call makes the one attempt (with its
// path), every call gets its outcome. A failure reads "cannot load ONNX
// Runtime from {}: {}" with this call's path and the first attempt's message.
Result<const Api*> load_runtime(const std::filesystem::path& library);

// A tensor the runtime gave back: 32-bit floats with their shape.
class FloatTensor {
 public:
  FloatTensor(FloatTensor&& other) noexcept;
  FloatTensor& operator=(FloatTensor&&) = delete;
  ~FloatTensor();
  const std::vector<int64_t>& shape() const { return shape_; }
  std::span<const float> values() const { return values_; }

 private:
  friend class Session;
  FloatTensor(const Api* api, void* value) : api_(api), value_(value) {}
  const Api* api_;
  void* value_;
  std::vector<int64_t> shape_;
  std::span<const float> values_;
};

// An inference session over one model file, on the processor.
class Session {
 public:
  // Creates the environment if the process has none, then the session with
  // `threads` intra-op threads. Errors carry the runtime's message; a model
  // file that cannot be made into a session gives "cannot load the model: {}".
  static Result<Session> create(const Api* api, const std::filesystem::path& model, int threads);
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  ~Session();

  // Runs the model on two 64-bit integer inputs of shape [1, n], "input_ids"
  // and "attention_mask", over the caller's buffers, and gives the output
  // named `output`. Errors carry the runtime's message.
  Result<FloatTensor> run(std::span<int64_t> input_ids, std::span<int64_t> attention_mask,
                          std::string_view output) const;

 private:
  Session(const Api* api, void* session) : api_(api), session_(session) {}
  const Api* api_;
  void* session_;
  void* memory_info_ = nullptr;
  std::vector<std::string> outputs_;
};

}  // namespace kivo::detect::onnx
