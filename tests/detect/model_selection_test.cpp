/*
 * Tests read_config, which reads the deep-model settings text, and the choice between a deep model
 * and a basic model. ModelChoiceTest sets up three temporary folders: a home folder holding
 * deep.json, a folder for the executable's location whose pii-basic subfolder holds the basic
 * files, and a folder holding the deep model files. The cases expect choose_model_files to pick
 * the deep files only when deep.json enables them, names their folder, and each file has the
 * expected size. Otherwise it picks the basic files, if all of them are regular files.
 * load_identifier_model loads whichever set is chosen.
 */
#include "detect/model_selection.hpp"

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "support/scratch.hpp"

namespace kivo::detect {
namespace {

using testing::TempFolder;

const std::filesystem::path kModels =
    std::filesystem::path(KIVO_SOURCE_DIR) / "tests/fixtures/model";

TEST(ModelSelectionTest, ReadsDeepJson) {
  struct Case {
    std::string text;
    std::optional<Config> want;
  };
  // Two forms are accepted: an object with enabled and folder in either order, or a two-item array
  // of a boolean and a string. Surrounding whitespace is allowed and extra keys are ignored. A
  // missing field, a repeated key, any text after the value, a leading byte order mark or a wrong
  // type gives no config.
  const Case cases[] = {
      {R"({"enabled": true, "folder": "m"})", Config{true, "m"}},
      {" \n{\"folder\": \"m\", \"enabled\": false}\r\n\t", Config{false, "m"}},
      {R"([true, "/models"])", Config{true, "/models"}},
      {R"({"enabled": true, "folder": "m", "version": [1, {"x": null}]})", Config{true, "m"}},
      {R"({"enabled": true})", std::nullopt},
      {R"({"enabled": true, "folder": "m", "enabled": false})", std::nullopt},
      {R"({"enabled": true, "folder": "m"} {"enabled": false, "folder": "n"})", std::nullopt},
      {R"({"enabled": true, "folder": "m"} x)", std::nullopt},
      {"\xEF\xBB\xBF{\"enabled\": true, \"folder\": \"m\"}", std::nullopt},
      {R"({"enabled": "yes", "folder": "m"})", std::nullopt},
      {R"({"enabled": true, "folder": 3})", std::nullopt},
      {R"([true])", std::nullopt},
      {R"([true, "m", 1])", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = read_config(c.text);
    // ASSERT ends the test on a mismatch, so c.want is dereferenced below only when both sides
    // hold a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->enabled, c.want->enabled) << c.text;
      EXPECT_EQ(got->folder, c.want->folder) << c.text;
    }
  }
}

// A home folder, an executable's folder and a deep model folder, with files
// of chosen sizes.
class ModelChoiceTest : public ::testing::Test {
 protected:
  // Writes size bytes of 'x', so each test controls every file's size exactly.
  void file(const std::filesystem::path& path, size_t size) {
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(platform::write_file(path, std::string(size, 'x')));
  }
  void write(const std::filesystem::path& path, const std::string& text) {
    ASSERT_TRUE(platform::write_file(path, text));
  }
  std::filesystem::path deep() const { return models_.path(); }
  ModelFiles deep_files() const {
    return {deep() / "onnxruntime-1.28.3/libonnxruntime.so",
            deep() / "talvane-pii-small/tokenizer.json",
            deep() / "talvane-pii-small/model_quantized.onnx"};
  }
  std::filesystem::path basic() const { return bin_.path() / "pii-basic"; }
  ModelFiles basic_files() const {
    return {basic() / "libonnxruntime.so", basic() / "tokenizer.json", basic() / "model.onnx"};
  }
  // The sizes 10, 30 and 20 match the default DeepModelSizes in places, read in the order library,
  // model, tokenizer. A non-zero shorten_model makes the model file smaller, so the size check
  // fails.
  void install_deep(size_t shorten_model = 0) {
    ModelFiles f = deep_files();
    file(f.library, 10);
    file(f.model, 30 - shorten_model);
    file(f.tokenizer, 20);
  }
  void install_basic() {
    ModelFiles f = basic_files();
    file(f.library, 1);
    file(f.tokenizer, 1);
    file(f.model, 1);
  }
  // The second member is a path inside bin_, and the pii-basic folder of the basic model lies
  // beside it. Passing nullopt for sizes leaves no deep model sizes known.
  ModelPlaces places(std::optional<DeepModelSizes> sizes = DeepModelSizes{10, 30, 20}) const {
    return {home_.path(), bin_.path() / "kivo-data", sizes};
  }
  std::string enabled_json() const {
    return R"({"enabled": true, "folder": ")" + deep().string() + "\"}";
  }

  TempFolder home_, bin_, models_;
};

// With nothing installed, choosing gives no files and loading succeeds with an empty optional
// instead of failing.
TEST_F(ModelChoiceTest, NothingInstalledIsNoModel) {
  EXPECT_EQ(choose_model_files(places()), std::nullopt);
  auto loaded = load_identifier_model(places());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(ModelChoiceTest, DeepModelWhenEnabledAndComplete) {
  install_deep();
  install_basic();
  write(home_.path() / "deep.json", enabled_json());
  EXPECT_EQ(choose_model_files(places()), deep_files());
  // Sizes of another release, or none known: the basic model.
  EXPECT_EQ(choose_model_files(places(DeepModelSizes{10, 31, 20})), basic_files());
  // Unknown sizes reject the deep model even though deep.json enables it.
  EXPECT_EQ(choose_model_files(places(std::nullopt)), basic_files());
}

TEST_F(ModelChoiceTest, BasicModelOtherwise) {
  install_basic();
  struct Case {
    std::string deep_json;
    size_t shorten_model;
  };
  const Case cases[] = {
      {"", 0},                                           // no deep.json
      {R"({"enabled": false, "folder": "DEEP"})", 0},    // not enabled
      {R"({"enabled": true})", 0},                       // no folder: absent
      {R"({"enabled": true, "folder": "DEEP"} {})", 0},  // text after the object
      {R"({"enabled": true, "folder": "DEEP"})", 1},     // a file one byte short
  };
  for (const Case& c : cases) {
    // Each case starts from a freshly written deep model folder. deep.json is removed before it is
    // rewritten, so the empty case really has none.
    std::filesystem::remove_all(deep() / "talvane-pii-small");
    install_deep(c.shorten_model);
    std::string text = c.deep_json;
    // Cases write DEEP where the deep folder path must go, since that path is known only at run
    // time.
    if (auto at = text.find("DEEP"); at != std::string::npos) text.replace(at, 4, deep().string());
    std::filesystem::remove(home_.path() / "deep.json");
    if (!text.empty()) write(home_.path() / "deep.json", text);
    EXPECT_EQ(choose_model_files(places()), basic_files()) << c.deep_json;
  }
}

TEST_F(ModelChoiceTest, BasicFilesMustBeRegularFiles) {
  install_basic();
  std::filesystem::remove(basic() / "model.onnx");
  std::filesystem::create_directories(basic() / "model.onnx");
  // A directory at the model path counts as absent, just as a missing file does.
  EXPECT_EQ(choose_model_files(places()), std::nullopt);
  std::filesystem::remove(basic() / "model.onnx");
  EXPECT_EQ(choose_model_files(places()), std::nullopt);
  // Links are followed.
  std::filesystem::create_symlink(kModels / "lookup.onnx", basic() / "model.onnx");
  EXPECT_EQ(choose_model_files(places()), basic_files());
  // No executable path: no basic model.
  EXPECT_EQ(choose_model_files({home_.path(), std::nullopt, std::nullopt}), std::nullopt);
}

// A deep model that fails to load is the answer: the basic one is not tried.
TEST_F(ModelChoiceTest, DeepLoadErrorIsReturned) {
  ModelFiles f = deep_files();
  std::filesystem::create_directories(f.library.parent_path());
  std::filesystem::create_directories(f.model.parent_path());
  // Real runtime and tokenizer files are used and the sizes below are read from them. The deep
  // model is therefore chosen, and only its 100-byte model file fails to load.
  std::filesystem::copy_file(KIVO_ONNXRUNTIME, f.library);
  std::filesystem::copy_file(kModels / "tokenizer.json", f.tokenizer);
  file(f.model, 100);
  install_basic();
  write(home_.path() / "deep.json", enabled_json());
  DeepModelSizes sizes{std::filesystem::file_size(f.library), 100,
                       std::filesystem::file_size(f.tokenizer)};
  auto loaded = load_identifier_model(places(sizes));
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message().starts_with("cannot load the model: "))
      << loaded.error().message();
}

TEST_F(ModelChoiceTest, BasicModelLoads) {
  std::filesystem::create_directories(basic());
  std::filesystem::create_symlink(KIVO_ONNXRUNTIME, basic() / "libonnxruntime.so");
  std::filesystem::copy_file(kModels / "tokenizer.json", basic() / "tokenizer.json");
  std::filesystem::copy_file(kModels / "lookup.onnx", basic() / "model.onnx");
  auto loaded = load_identifier_model(places());
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(loaded->has_value());
  // The lookup fixture marks Quenby, bytes 4 to 10 of the text.
  auto e = detect_entities(**loaded, "met Quenby");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (std::vector<Entity>{{"person", 4, 10}}));
}

TEST_F(ModelChoiceTest, BasicLibraryThatCannotBeLoaded) {
  // The basic library is one byte of 'x', so loading it fails. The threadsafe style runs the block
  // in a fresh process, whose first runtime load is this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  install_basic();
  EXPECT_EXIT(
      {
        auto loaded = load_identifier_model(places());
        std::string lib = basic_files().library.string();
        bool ok = !loaded &&
                  loaded.error().message().starts_with("cannot load ONNX Runtime from " + lib +
                                                       ": failed to load from `" + lib + "`: ");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kivo::detect
