/*
 * Decides which model files to load, then loads them. choose_model_files reads an optional
 * deep.json from the data home; when it enables a larger model, that model is used only if its
 * library, tokenizer and model files all have the exact expected sizes. Otherwise the basic model
 * in a folder next to the executable is used, provided its three files exist as regular files.
 * load_identifier_model returns an empty optional when no files are chosen and an error only when
 * loading fails.
 */
#include "detect/model_selection.hpp"

#include <array>

#include "base/json.hpp"
#include "platform/files.hpp"
#include "platform/library.hpp"
#include "platform/system.hpp"
#include "store/meta.hpp"

namespace kivo::detect {

// Reads a JSON record with the fields "enabled" and "folder", the callback filling whichever field
// index the reader passes. Any reader failure, or anything left after the record, gives nullopt.
std::optional<Config> read_config(std::string_view text) {
  json::Reader r(text);
  Config config;
  static constexpr json::Reader::Field kFields[] = {{"enabled", true}, {"folder", true}};
  auto read = r.read_record("Config", kFields, [&](size_t i) {
    return i == 0 ? r.read_bool(config.enabled) : r.read_string(config.folder);
  });
  if (!read || !r.finish()) return std::nullopt;
  return config;
}

std::optional<ModelFiles> choose_model_files(const ModelPlaces& places) {
  std::optional<Config> config;
  if (auto text = platform::read_file(places.home / "deep.json")) config = read_config(*text);
  // A missing or unreadable deep.json means the larger model is off, with home/models as its
  // folder.
  if (!config) config = Config{false, (places.home / "models").string()};

  if (config->enabled) {
    std::filesystem::path folder(config->folder);
    ModelFiles deep{folder / "onnxruntime-1.28.3" / platform::library_file_name("onnxruntime.dll"),
                    folder / "talvane-pii-small" / "tokenizer.json",
                    folder / "talvane-pii-small" / "model_quantized.onnx"};
    // All three are looked at, library, model and tokenizer, whatever the
    // first answers.
    auto sized = [&](const std::filesystem::path& file, uint64_t expected) {
      // Without expected sizes every check fails, so the larger model is never chosen; a file of
      // any other size also fails.
      auto info = platform::entry_info(file);
      return info && places.deep_sizes && info->size == expected;
    };
    bool library = sized(deep.library, places.deep_sizes ? places.deep_sizes->library : 0);
    bool model = sized(deep.model, places.deep_sizes ? places.deep_sizes->model : 0);
    bool tokenizer = sized(deep.tokenizer, places.deep_sizes ? places.deep_sizes->tokenizer : 0);
    if (library && model && tokenizer) return deep;
  }

  // The basic model needs an executable path with a parent folder; without one, no files are
  // chosen.
  if (!places.executable || !places.executable->has_parent_path()) return std::nullopt;
  std::filesystem::path dir = places.executable->parent_path() / "pii-basic";
  ModelFiles basic{dir / platform::library_file_name("onnxruntime.dll"), dir / "tokenizer.json",
                   dir / "model.onnx"};
  // Each of the three files must exist and be a regular file, so a directory with one of these
  // names is refused.
  for (const auto* file : {&basic.model, &basic.tokenizer, &basic.library}) {
    auto info = platform::entry_info(*file);
    if (!info || !info->regular) return std::nullopt;
  }
  return basic;
}

Result<std::optional<TokenClassifier>> load_identifier_model(const ModelPlaces& places) {
  auto files = choose_model_files(places);
  // Finding no usable files is not an error; it gives an empty optional.
  if (!files) return std::optional<TokenClassifier>();
  auto classifier = load_token_classifier(files->library, files->tokenizer, files->model);
  if (!classifier) return std::unexpected(classifier.error());
  return std::optional<TokenClassifier>(std::move(*classifier));
}

Result<std::optional<TokenClassifier>> load_identifier_model() {
  // Uses the data home, the running executable's path and the built-in expected sizes.
  return load_identifier_model({store::data_home(), platform::executable_path(), kDeepModelSizes});
}

}  // namespace kivo::detect
