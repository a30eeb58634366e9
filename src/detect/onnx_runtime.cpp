/*
 * Loads ONNX Runtime from a library file and calls it through a function table reached by slot
 * number. Opening checks the version and round-trips one status through the table before the table
 * is trusted. load_runtime makes one attempt per process and keeps either the opened runtime or
 * the failure message. Session::create needs the Api pointer from load_runtime and shares one
 * lazily made environment. run wraps the caller's buffers as input tensors, runs every output and
 * keeps only the named one as a FloatTensor, whose values point into runtime-owned memory until it
 * is destroyed.
 */
#include "detect/onnx_runtime.hpp"

#include <fmt/format.h>

#include <charconv>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/files.hpp"
#include "platform/library.hpp"
#include "platform/system.hpp"

namespace kivo::detect::onnx {

// No header of the runtime is packaged: these declarations follow its
// published C interface. The function table only ever grows, so a slot of
// API version 17 keeps its number in every later release (checked on 1.30).
namespace {

// Opaque; only pointers to it are passed around. A null status means success, as Api::check treats
// it.
struct OrtStatus;
using Status = OrtStatus*;

// Indices into the function table of API version kApiVersion. Each at<F> call below must give the
// signature that slot has in the runtime.
enum Slot : size_t {
  kCreateStatus = 0,
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kEnableTelemetryEvents = 5,
  kCreateSession = 7,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSetIntraOpNumThreads = 24,
  kSessionGetOutputCount = 31,
  kSessionGetOutputName = 37,
  kCreateTensorWithDataAsOrtValue = 49,
  kIsTensor = 50,
  kGetTensorMutableData = 51,
  kGetTensorElementType = 60,
  kGetDimensionsCount = 61,
  kGetDimensions = 62,
  kGetTensorTypeAndShape = 65,
  kCreateCpuMemoryInfo = 69,
  kAllocatorFree = 76,
  kGetAllocatorWithDefaultOptions = 78,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseTensorTypeAndShapeInfo = 99,
  kReleaseSessionOptions = 100,
};

constexpr uint32_t kApiVersion = 17;
// Enumeration values of the runtime's C interface, passed as plain ints in the calls below.
constexpr int kErrorCodeFail = 1;
constexpr int kLoggingLevelError = 3;
constexpr int kElementFloat = 1;
constexpr int kElementInt64 = 7;
constexpr int kArenaAllocator = 1;
constexpr int kMemTypeDefault = 0;

// The struct OrtGetApiBase returns: two function pointers, in this order.
struct ApiBase {
  const void* (*get_api)(uint32_t version);
  const char* (*get_version_string)();
};

}  // namespace

// A borrowed pointer into the runtime's table. It owns nothing and is usable only while the
// library stays loaded.
struct Api {
  void* const* slots;

  template <class F>
  F at(Slot slot) const {
    // Nothing checks that F matches the slot; a wrong cast calls the function with the wrong
    // arguments.
    return reinterpret_cast<F>(slots[slot]);
  }
  // A failing status becomes an Error with its message; the status is released.
  Result<> check(Status status) const {
    if (!status) return {};
    // The message is copied before the status is released, because the text belongs to the status.
    std::string message = at<const char* (*)(const OrtStatus*)>(kGetErrorMessage)(status);
    at<void (*)(OrtStatus*)>(kReleaseStatus)(status);
    return fail(std::move(message));
  }
};

// Holds the table together with the library it lies in, so whoever holds an Opened keeps both.
struct Opened {
  platform::Library library;
  Api api;
};

// Example: "1.30.0" gives minor text "30", parsed as 30, which is at least 17 and accepted.
// "1.16.3" gives 16 and is refused. "2" has no dot, so the minor text is empty and refused. "1.x"
// fails to parse.
Result<> check_version(std::string_view version, const std::string& library) {
  size_t dot = version.find('.');
  std::string_view minor_text =
      dot == std::string_view::npos ? std::string_view() : version.substr(dot + 1);
  // find returns npos when there is no further dot, and substr then keeps the rest whole.
  minor_text = minor_text.substr(0, minor_text.find('.'));
  unsigned minor = 0;
  auto [end, ec] = std::from_chars(minor_text.data(), minor_text.data() + minor_text.size(), minor);
  if (ec != std::errc() || end != minor_text.data() + minor_text.size() || minor_text.empty() ||
      minor < kLowestMinor) {
    return fail(fmt::format("{} is ONNX Runtime {}; release 1.{} or later is needed", library,
                            version, kLowestMinor));
  }
  return {};
}

Result<std::shared_ptr<const Opened>> open_runtime(const std::filesystem::path& library) {
  std::string shown = library.string();
  auto opened = platform::Library::open(library);
  if (!opened)
    return fail(fmt::format("failed to load from `{}`: {}", shown, opened.error().message()));
  auto base_fn = opened->function<const ApiBase* (*)()>("OrtGetApiBase");
  // Both the symbol lookup and the pointer it yields must succeed; a null export counts as
  // missing.
  if (!base_fn || !*base_fn) return fail(fmt::format("{} does not export `OrtGetApiBase`", shown));
  const ApiBase* base = (*base_fn)();
  if (!base || !base->get_version_string || !base->get_api) {
    return fail(fmt::format("{} does not export `OrtGetApiBase`", shown));
  }
  const char* version = base->get_version_string();
  // A null version string is checked as empty text, which check_version refuses.
  if (auto ok = check_version(version ? version : "", shown); !ok)
    return std::unexpected(ok.error());
  // get_api gives null when this release does not offer that version of the table.
  const void* table = base->get_api(kApiVersion);
  if (!table) {
    return fail(fmt::format("{} does not offer version {} of the ONNX Runtime interface", shown,
                            kApiVersion));
  }
  Api api{static_cast<void* const*>(table)};
  // A table that is not laid out as declared would call the wrong functions:
  // one status made and read back before anything else is called.
  static constexpr const char* kProbe = "kivo self-test";
  // CreateStatus, GetErrorMessage and ReleaseStatus all run here. Getting the same text back
  // supports the declared layout, and a null status (answer holding no error) is refused as well.
  Status probe = api.at<Status (*)(int, const char*)>(kCreateStatus)(kErrorCodeFail, kProbe);
  auto answer = api.check(probe);
  if (answer || answer.error().message() != kProbe) {
    return fail(
        fmt::format("{}: the ONNX Runtime function table does not answer as declared", shown));
  }
  return std::make_shared<const Opened>(Opened{std::move(*opened), api});
}

namespace {

// Process-wide state, never destroyed: the library stays loaded and the
// environment alive until the process ends.
struct Process {
  std::once_flag once;
  std::shared_ptr<const Opened> runtime;
  std::string failure;
  std::mutex env_mutex;
  void* env = nullptr;
};

// The Process is heap-allocated and never deleted, so no static destructor tears down the library
// or the environment at exit while other code may still use them.
Process& process() {
  static Process* p = new Process;
  return *p;
}

// A relative name is tried beside the executable first and passed on unchanged when no such file
// exists there.
std::filesystem::path resolve_library(const std::filesystem::path& library) {
  if (library.is_absolute()) return library;
  if (auto exe = platform::executable_path()) {
    std::filesystem::path beside = exe->parent_path() / library;
    if (platform::entry_exists(beside)) return beside;
  }
  return library;
}

}  // namespace

Result<const Api*> load_runtime(const std::filesystem::path& library) {
  Process& p = process();
  // Later calls skip this lambda whatever path they pass, so only the first caller's path is ever
  // opened.
  std::call_once(p.once, [&] {
    auto opened = open_runtime(resolve_library(library));
    if (opened) {
      // The const_cast is needed because the opened runtime is held as const Opened.
      const_cast<platform::Library&>((*opened)->library).keep_for_process();
      p.runtime = *opened;
    } else {
      p.failure = opened.error().message();
    }
  });
  if (!p.runtime) {
    return fail(fmt::format("cannot load ONNX Runtime from {}: {}", library.string(), p.failure));
  }
  // The pointer stays valid because the Opened it points into is held by the never-destroyed
  // Process.
  return &p.runtime->api;
}

FloatTensor::FloatTensor(FloatTensor&& other) noexcept
    : api_(other.api_),
      value_(other.value_),
      shape_(std::move(other.shape_)),
      values_(other.values_) {
  // Only the moved-to tensor releases the value. values_ was copied and still points into the same
  // runtime buffer.
  other.value_ = nullptr;
}

FloatTensor::~FloatTensor() {
  // Releasing the value frees the memory values_ points into, so spans taken from values() must
  // not outlive the tensor.
  if (value_) api_->at<void (*)(void*)>(kReleaseValue)(value_);
}

namespace {

// The mutex makes concurrent first sessions create one environment between them. A failure stores
// nothing, so the next call tries again.
Result<void*> environment(const Api& api) {
  Process& p = process();
  std::lock_guard lock(p.env_mutex);
  if (!p.env) {
    void* env = nullptr;
    auto made = api.check(api.at<Status (*)(int, const char*, void**)>(kCreateEnv)(
        kLoggingLevelError, "default", &env));
    if (!made) return std::unexpected(made.error());
    auto telemetry = api.check(api.at<Status (*)(const void*)>(kEnableTelemetryEvents)(env));
    // An environment that cannot be finished is not stored; releasing it is
    // left out, as the runtime's environment is never released.
    if (!telemetry) return std::unexpected(telemetry.error());
    p.env = env;
  }
  return p.env;
}

}  // namespace

// Order: environment, options, thread count, file check, session, memory info, output names. The
// file is checked before session creation so that a missing model gets its own message.
Result<Session> Session::create(const Api* api, const std::filesystem::path& model, int threads) {
  auto env = environment(*api);
  if (!env) return std::unexpected(env.error());
  void* options = nullptr;
  if (auto ok = api->check(api->at<Status (*)(void**)>(kCreateSessionOptions)(&options)); !ok) {
    return std::unexpected(ok.error());
  }
  // The options are released on every return, success included; only session creation uses them.
  std::unique_ptr<void, std::function<void(void*)>> options_guard(
      options, [api](void* o) { api->at<void (*)(void*)>(kReleaseSessionOptions)(o); });
  if (auto ok =
          api->check(api->at<Status (*)(void*, int)>(kSetIntraOpNumThreads)(options, threads));
      !ok) {
    return std::unexpected(ok.error());
  }
  if (!platform::entry_exists(model)) {
    return fail(fmt::format("cannot load the model: File at `{}` does not exist", model.string()));
  }
  void* session = nullptr;
  auto made = api->check(api->at<Status (*)(const void*, const char*, const void*, void**)>(
      kCreateSession)(*env, model.c_str(), options, &session));
  if (!made) {
    return fail(fmt::format("cannot load the model: {}", made.error().message()));
  }
  // From here the session is owned by `out`, so each early return below releases it and any memory
  // info through ~Session.
  Session out(api, session);
  // What every run needs is read once: the memory the inputs lie in and the
  // names of the outputs.
  if (auto ok = api->check(api->at<Status (*)(int, int, void**)>(kCreateCpuMemoryInfo)(
          kArenaAllocator, kMemTypeDefault, &out.memory_info_));
      !ok) {
    return std::unexpected(ok.error());
  }
  size_t count = 0;
  if (auto ok = api->check(
          api->at<Status (*)(const void*, size_t*)>(kSessionGetOutputCount)(session, &count));
      !ok) {
    return std::unexpected(ok.error());
  }
  void* allocator = nullptr;
  if (auto ok =
          api->check(api->at<Status (*)(void**)>(kGetAllocatorWithDefaultOptions)(&allocator));
      !ok) {
    return std::unexpected(ok.error());
  }
  // Output names are stored in the session's order; run uses their positions to pick the wanted
  // result.
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (auto ok = api->check(api->at<Status (*)(const void*, size_t, void*, char**)>(
            kSessionGetOutputName)(session, i, allocator, &name));
        !ok) {
      return std::unexpected(ok.error());
    }
    // The name is copied before the allocator frees it. The free's status goes through check so
    // that it is released, and its outcome is ignored.
    out.outputs_.emplace_back(name);
    (void)api->check(api->at<Status (*)(void*, void*)>(kAllocatorFree)(allocator, name));
  }
  return out;
}

Session::Session(Session&& other) noexcept
    : api_(other.api_),
      session_(other.session_),
      memory_info_(other.memory_info_),
      outputs_(std::move(other.outputs_)) {
  other.session_ = nullptr;
  other.memory_info_ = nullptr;
}

// The destructor releases this session's own handles before the move construction takes over the
// other's.
Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    this->~Session();
    new (this) Session(std::move(other));
  }
  return *this;
}

Session::~Session() {
  // Handles nulled by a move are skipped, so a moved-from session releases nothing.
  if (memory_info_) api_->at<void (*)(void*)>(kReleaseMemoryInfo)(memory_info_);
  if (session_) api_->at<void (*)(void*)>(kReleaseSession)(session_);
}

Result<FloatTensor> Session::run(std::span<int64_t> input_ids, std::span<int64_t> attention_mask,
                                 std::string_view output) const {
  const Api& api = *api_;
  // outputs_.size() marks "not found"; with duplicate names the last match wins.
  size_t wanted = outputs_.size();
  for (size_t i = 0; i < outputs_.size(); ++i) {
    if (outputs_[i] == output) wanted = i;
  }
  if (wanted == outputs_.size())
    return fail(fmt::format("the model has no output named {}", output));

  using ValuePtr = std::unique_ptr<void, std::function<void(void*)>>;
  // Ignores null, since result slots the runtime never filled stay null.
  auto release = [&api](void* v) {
    if (v) api.at<void (*)(void*)>(kReleaseValue)(v);
  };
  // The tensor is made over the caller's buffer with shape [1, n]: for n = 5 the shape is {1, 5}
  // and the size 40 bytes. The buffer must stay alive until the value is released.
  auto tensor = [&](std::span<int64_t> data) -> Result<ValuePtr> {
    int64_t shape[2] = {1, static_cast<int64_t>(data.size())};
    void* value = nullptr;
    auto ok = api.check(
        api.at<Status (*)(const void*, void*, size_t, const int64_t*, size_t, int, void**)>(
            kCreateTensorWithDataAsOrtValue)(memory_info_, data.data(), data.size_bytes(), shape, 2,
                                             kElementInt64, &value));
    if (!ok) return std::unexpected(ok.error());
    return ValuePtr(value, release);
  };
  auto ids = tensor(input_ids);
  if (!ids) return std::unexpected(ids.error());
  auto mask = tensor(attention_mask);
  if (!mask) return std::unexpected(mask.error());

  // The model must have inputs named exactly these two.
  const char* input_names[] = {"input_ids", "attention_mask"};
  const void* inputs[] = {ids->get(), mask->get()};
  std::vector<const char*> output_names;
  for (const std::string& name : outputs_) output_names.push_back(name.c_str());
  // All outputs are requested, and the slots start null so that cleanup after a failed run can
  // skip the unfilled ones.
  std::vector<void*> results(outputs_.size(), nullptr);
  auto ran = api.check(api.at<Status (*)(void*, const void*, const char* const*, const void* const*,
                                         size_t, const char* const*, size_t, void**)>(kRun)(
      session_, nullptr, input_names, inputs, 2, output_names.data(), output_names.size(),
      results.data()));
  if (!ran) {
    // After a failed run every slot is released, and the null ones are skipped by release.
    for (void* r : results) release(r);
    return std::unexpected(ran.error());
  }
  for (size_t i = 0; i < results.size(); ++i) {
    if (i != wanted) release(results[i]);
  }
  // `out` owns the wanted value from here, so every early return below releases it through
  // ~FloatTensor.
  FloatTensor out(api_, results[wanted]);

  int is_tensor = 0;
  if (auto ok = api.check(api.at<Status (*)(const void*, int*)>(kIsTensor)(out.value_, &is_tensor));
      !ok) {
    return std::unexpected(ok.error());
  }
  if (!is_tensor) return fail(fmt::format("the output {} is not a tensor", output));
  void* info = nullptr;
  if (auto ok = api.check(
          api.at<Status (*)(const void*, void**)>(kGetTensorTypeAndShape)(out.value_, &info));
      !ok) {
    return std::unexpected(ok.error());
  }
  // The type and shape info is released on every return.
  std::unique_ptr<void, std::function<void(void*)>> info_guard(
      info, [&api](void* i) { api.at<void (*)(void*)>(kReleaseTensorTypeAndShapeInfo)(i); });
  int type = 0;
  size_t dims = 0;
  if (auto ok =
          api.check(api.at<Status (*)(const void*, int*)>(kGetTensorElementType)(info, &type));
      !ok) {
    return std::unexpected(ok.error());
  }
  if (type != kElementFloat)
    return fail(fmt::format("the output {} does not hold 32-bit floats", output));
  if (auto ok =
          api.check(api.at<Status (*)(const void*, size_t*)>(kGetDimensionsCount)(info, &dims));
      !ok) {
    return std::unexpected(ok.error());
  }
  out.shape_.resize(dims);
  if (auto ok = api.check(api.at<Status (*)(const void*, int64_t*, size_t)>(kGetDimensions)(
          info, out.shape_.data(), dims));
      !ok) {
    return std::unexpected(ok.error());
  }
  void* data = nullptr;
  if (auto ok =
          api.check(api.at<Status (*)(void*, void**)>(kGetTensorMutableData)(out.value_, &data));
      !ok) {
    return std::unexpected(ok.error());
  }
  size_t count = 1;
  // The element count is the product of the dimensions, and a zero or negative dimension makes it
  // zero: shape {1, 7, 9} gives 63 floats.
  for (int64_t d : out.shape_) count *= d > 0 ? static_cast<size_t>(d) : 0;
  // A tensor with no dimensions holds one value, so its span gets length 1.
  out.values_ = std::span<const float>(static_cast<const float*>(data), dims ? count : 1);
  return out;
}

}  // namespace kivo::detect::onnx
