// Which installed model preparation uses. The deep model lies in the folder
// that deep.json (in the home folder) names and is used when deep.json
// enables it and its three files have exactly the sizes of the release this
// program knows; else the basic model in "pii-basic" beside the executable
// is used when its three files are there; else there is no model. deep.json
// that cannot be read or used counts as absent, silently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "detect/model.hpp"

namespace kivo::detect {

// The record of deep.json.
struct Config {
  bool enabled = false;
  std::string folder;
};

// deep.json's text as a Config: an object with "enabled" and "folder" (each
// once; other keys ignored) or the array [enabled, folder], with nothing but
// white space after it. Nothing when the text is anything else.
std::optional<Config> read_config(std::string_view text);

// The byte sizes of the deep model's files in the release the program
// expects.
struct DeepModelSizes {
  uint64_t library = 0, model = 0, tokenizer = 0;
};
// The release's sizes are not known to this build: until they are, the deep
// model is never chosen.
inline constexpr std::optional<DeepModelSizes> kDeepModelSizes = std::nullopt;

// Where the choice looks: the home folder, the running executable and the
// deep model's expected sizes.
struct ModelPlaces {
  std::filesystem::path home;
  std::optional<std::filesystem::path> executable;
  std::optional<DeepModelSizes> deep_sizes;
};

// The chosen model's files, in the order library, tokenizer, model.
struct ModelFiles {
  std::filesystem::path library, tokenizer, model;
  bool operator==(const ModelFiles&) const = default;
};
std::optional<ModelFiles> choose_model_files(const ModelPlaces& places);

// No model (nullopt), the chosen model loaded, or the loader's error.
Result<std::optional<TokenClassifier>> load_identifier_model(const ModelPlaces& places);
// The same for this process's home folder and executable.
Result<std::optional<TokenClassifier>> load_identifier_model();

}  // namespace kivo::detect
