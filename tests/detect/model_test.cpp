/*
 * Tests the token classifier: its label table, its thread count, window splitting, turning labels
 * into entities, and loading and running small fixture models through the ONNX Runtime library.
 * The entity_steps functions are tested directly with fake inputs. label_tokens splits tokens into
 * overlapping windows and calls a run per window, argmax picks a token's label, and entities_of
 * joins labelled tokens into trimmed byte spans. detect_entities ties these steps to a model that
 * load_token_classifier loads from a runtime library, a tokenizer definition and a model file. The
 * fixture models make each step's effect visible in the output.
 */
#include "detect/model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/json.hpp"
#include "platform/files.hpp"
#include "support/scratch.hpp"

namespace kivo::detect {
namespace {

using entity_steps::argmax;
using entity_steps::entities_of;
using entity_steps::label_tokens;

const std::filesystem::path kModels =
    std::filesystem::path(KIVO_SOURCE_DIR) / "tests/fixtures/model";

// Any loading error becomes an InternalFailure carrying all the joined messages, so a test fails
// at once with the cause.
TokenClassifier load(const std::string& model,
                     const std::filesystem::path& tokenizer = kModels / "tokenizer.json") {
  auto c = load_token_classifier(KIVO_ONNXRUNTIME, tokenizer, kModels / model);
  if (!c) throw InternalFailure(c.error().joined());
  return std::move(*c);
}

// Loaded per use: a session's worker threads must not outlive the test, as
// other tests fork.
TokenClassifier lookup() {
  return load("lookup.onnx");
}

// Returns the index of the named label in kLabels; an unknown name throws.
uint8_t label(std::string_view name) {
  for (size_t i = 0; i < kLabels.size(); ++i) {
    if (kLabels[i] == name) return static_cast<uint8_t>(i);
  }
  throw InternalFailure("no such label");
}

// Index 0 is the outside label and the rest come in B- and I- pairs up to 58, which matches the 59
// labels expected below.
TEST(ModelTest, LabelTable) {
  EXPECT_EQ(kLabels[0], "O");
  EXPECT_EQ(kLabels[1], "B-ACCOUNT_ID");
  EXPECT_EQ(kLabels[2], "I-ACCOUNT_ID");
  EXPECT_EQ(kLabels[41], "B-PERSON");
  EXPECT_EQ(kLabels[58], "I-VEHICLE_ID");
}

TEST(ModelTest, ThreadCount) {
  // The cases expect half the processor count, rounded down but at least 1, with 2 for a count of
  // 0; for example, 17 processors give 8.
  const std::pair<size_t, int> cases[] = {{0, 2}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {16, 8}, {17, 8}};
  for (auto [processors, threads] : cases)
    EXPECT_EQ(model_threads(processors), threads) << processors;
}

TEST(ModelTest, ArgmaxTakesTheFirstGreatestAndNeverNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> scores;
    uint8_t want;
  };
  // NaN scores are passed over and an all-NaN row gives 0. Among equal greatest scores, infinite
  // ones included, the first index wins.
  const Case cases[] = {
      {{0, 1, 3, 3, 2}, 2},
      {{nan, 1, nan, 0.5}, 1},
      {{nan, nan, nan}, 0},
      {{-inf, -inf}, 0},
      {{std::numeric_limits<float>::lowest(), -inf, 0}, 2},
      {{-5, -4, inf, inf}, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(argmax(c.scores), c.want) << ::testing::PrintToString(c.scores);
}

// Windows with fake runs: each window labels its tokens with its own number,
// so the label shows which window a token took.
std::vector<uint8_t> window_numbers(size_t count, std::vector<std::pair<size_t, size_t>>* runs) {
  // Each call records its window and labels all its tokens with the number of windows run so far,
  // 1 for the first.
  auto labels = label_tokens(count, [&](size_t start, size_t n) -> Result<std::vector<uint8_t>> {
    runs->emplace_back(start, n);
    return std::vector<uint8_t>(n, static_cast<uint8_t>(runs->size()));
  });
  if (!labels) throw InternalFailure(labels.error().message());
  return *labels;
}

TEST(ModelTest, WindowsAndTheirBoundaries) {
  std::vector<std::pair<size_t, size_t>> runs;
  auto one = window_numbers(254, &runs);
  EXPECT_EQ(runs, (std::vector<std::pair<size_t, size_t>>{{0, 254}}));
  EXPECT_EQ(std::count(one.begin(), one.end(), 1), 254);

  runs.clear();
  auto two = window_numbers(255, &runs);
  // Windows hold at most 254 tokens and start 190 apart. So 255 tokens need a second window at 190
  // that holds the last 65.
  EXPECT_EQ(runs, (std::vector<std::pair<size_t, size_t>>{{0, 254}, {190, 65}}));
  // In the overlap from 190 to 253, the first 32 tokens (up to 221) keep the first window's label,
  // and the rest take the second window's.
  for (size_t t = 0; t < 255; ++t) EXPECT_EQ(two[t], t <= 221 ? 1 : 2) << t;

  // Three windows: in each overlap the first 32 tokens keep the earlier label.
  runs.clear();
  auto three = window_numbers(700, &runs);
  EXPECT_EQ(runs,
            (std::vector<std::pair<size_t, size_t>>{{0, 254}, {190, 254}, {380, 254}, {570, 130}}));
  for (size_t t = 0; t < 700; ++t) {
    // The same rule sets each boundary: 190 + 32 = 222, 380 + 32 = 412 and 570 + 32 = 602 are the
    // first tokens that each later window labels.
    uint8_t want = t <= 221 ? 1 : t <= 411 ? 2 : t <= 601 ? 3 : 4;
    EXPECT_EQ(three[t], want) << t;
  }

  runs.clear();
  // Zero tokens run no window at all.
  EXPECT_TRUE(window_numbers(0, &runs).empty());
  EXPECT_TRUE(runs.empty());
}

TEST(ModelTest, FirstFailingWindowEndsTheCall) {
  size_t calls = 0;
  // The run fails on its second call, while 600 tokens would need three windows. calls == 2 shows
  // that no later window was tried.
  auto labels = label_tokens(600, [&](size_t, size_t n) -> Result<std::vector<uint8_t>> {
    if (++calls == 2) return fail("refused");
    return std::vector<uint8_t>(n, 1);
  });
  ASSERT_FALSE(labels);
  EXPECT_EQ(labels.error().message(), "refused");
  EXPECT_EQ(calls, 2u);
}

TEST(ModelTest, RunsOfLabelsBecomeTrimmedEntities) {
  struct Case {
    std::string text;
    std::vector<Offsets> offsets;
    std::vector<std::string_view> labels;
    std::vector<Entity> want;
  };
  // Each case gives the tokens' byte offsets and labels. I- continues a run of the same kind, even
  // after a B-; an O or a change of kind ends the run, and a new B- starts another entity.
  // Surrounding whitespace is trimmed, so a run left empty, like the newline case, gives nothing.
  const Case cases[] = {
      {"Ann Lee Bo x",
       {{0, 3}, {3, 7}, {7, 10}, {11, 12}},
       {"B-PERSON", "I-PERSON", "I-PERSON", "O"},
       {{"person", 0, 10}}},
      {" Ann\n", {{0, 4}, {4, 5}}, {"B-PERSON", "I-PERSON"}, {{"person", 1, 4}}},
      {"Ann Rome",
       {{0, 3}, {4, 8}},
       {"B-PERSON", "I-LOCATION"},
       {{"person", 0, 3}, {"location", 4, 8}}},
      {"a@b.c", {{0, 5}}, {"I-EMAIL"}, {{"email", 0, 5}}},
      {"Ann x Lee",
       {{0, 3}, {4, 5}, {6, 9}},
       {"B-PERSON", "O", "I-PERSON"},
       {{"person", 0, 3}, {"person", 6, 9}}},
      {"AnnLee", {{0, 3}, {3, 6}}, {"B-PERSON", "B-PERSON"}, {{"person", 0, 3}, {"person", 3, 6}}},
      {"x\ny", {{0, 1}, {1, 2}, {2, 3}}, {"O", "B-LOCATION", "O"}, {}},
      // An empty token is passed over and breaks the run.
      {"Ann Lee",
       {{0, 3}, {3, 3}, {4, 7}},
       {"B-PERSON", "I-PERSON", "I-PERSON"},
       {{"person", 0, 3}, {"person", 4, 7}}},
      {"Ann Lee",
       {{0, 3}, {5, 2}, {4, 7}},
       {"B-PERSON", "I-PERSON", "I-PERSON"},
       {{"person", 0, 3}, {"person", 4, 7}}},
      // Offsets inside a character or past the end are snapped outward and clamped.
      {"Zo\u00EB x", {{0, 3}, {5, 9}}, {"B-PERSON", "B-AGE"}, {{"person", 0, 4}, {"age", 5, 6}}},
      {"\u00EBx", {{1, 3}}, {"B-DATE_OF_BIRTH"}, {{"date_of_birth", 0, 3}}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> labels;
    for (auto name : c.labels) labels.push_back(label(name));
    EXPECT_EQ(entities_of(c.text, c.offsets, labels), c.want) << ::testing::PrintToString(c.text);
  }
}

TEST(ModelTest, LookupModelMarksNamesByBytes) {
  TokenClassifier model = lookup();
  // Zoë takes four bytes, so Zoë Brandt ends at 11, and Mireval is bytes 21 to 28.
  auto entities = detect_entities(model, "Zo\u00EB Brandt lives in Mireval");
  ASSERT_TRUE(entities) << entities.error().message();
  EXPECT_EQ(*entities, (std::vector<Entity>{{"person", 0, 11}, {"location", 21, 28}}));

  auto empty = detect_entities(model, "");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(ModelTest, FilteredLeavesOutFourKinds) {
  std::string text;
  // Taking every odd index picks the B- labels, so the text names 29 kinds, one for each entity
  // the test expects.
  for (size_t i = 1; i < kLabels.size(); i += 2) text += std::string(kLabels[i]) + " o ";
  TokenClassifier model = lookup();
  auto all = detect_entities(model, text);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 29u);
  auto filtered = detect_entities_filtered(model, text);
  ASSERT_TRUE(filtered);
  std::vector<Entity> want;
  for (const Entity& e : *all) {
    if (e.kind != "age" && e.kind != "date" && e.kind != "organization" &&
        e.kind != "date_of_birth") {
      want.push_back(e);
    }
  }
  // Leaving out age, date, organization and date_of_birth leaves 25 of the 29.
  EXPECT_EQ(want.size(), 25u);
  EXPECT_EQ(*filtered, want);
}

std::string words(size_t n, std::string_view word) {
  std::string text;
  // Each word is followed by one space, so with three-letter words the t-th word starts at byte 4
  // * t.
  for (size_t i = 0; i < n; ++i) (text += word) += ' ';
  return text;
}

// The probe labels every token of a window of n tokens with kind n mod 29.
TEST(ModelTest, WindowProbeShowsWhichWindowLabelledEachToken) {
  TokenClassifier probe = load("window_probe.onnx");
  auto one = detect_entities(probe, words(254, "the"));
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->size(), 254u);
  for (const Entity& e : *one) EXPECT_EQ(e.kind, "postcode");  // 254 mod 29 = 22

  // 255 tokens need a second window of 65 tokens, so tokens from 222 on carry its kind.
  auto two = detect_entities(probe, words(255, "the"));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 255u);
  for (size_t t = 0; t < 255; ++t) {
    EXPECT_EQ((*two)[t].kind, t <= 221 ? "postcode" : "date_of_birth") << t;  // 65 mod 29 = 7
    EXPECT_EQ((*two)[t].start, 4 * t);
  }
}

TEST(ModelTest, SixtyLabelsAreRefused) {
  TokenClassifier sixty = load("sixty_labels.onnx");
  auto e = detect_entities(sixty, "Zo\u00EB Brandt");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "the model has 60 labels, expected 59");
  // No tokens: the model is not run.
  for (const char* text : {"", " \t  "}) {
    auto none = detect_entities(sixty, text);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->empty());
  }
}

// Truncation in tokenizer.json would leave text past max_length unread.
TEST(ModelTest, TextPastTruncationLengthIsClassified) {
  testing::TempFolder folder;
  auto definition = platform::read_file(kModels / "tokenizer.json");
  ASSERT_TRUE(definition);
  json::Value tokenizer = json::Value::parse(*definition);
  tokenizer["truncation"] = {
      {"direction", "Right"}, {"max_length", 8}, {"strategy", "LongestFirst"}, {"stride", 0}};
  ASSERT_TRUE(platform::write_file(folder.path() / "tokenizer.json", tokenizer.dump()));
  TokenClassifier model = load("lookup.onnx", folder.path() / "tokenizer.json");
  // Ten "o " pieces put Quenby at byte 20, past the eight tokens the tokenizer would keep if its
  // truncation stayed in force.
  auto e = detect_entities(model, words(10, "o") + "Quenby");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(*e, (std::vector<Entity>{{"person", 20, 26}}));
}

TEST(ModelTest, LoadingFailures) {
  testing::TempFolder folder;
  auto write = [&](const std::string& name, const std::string& text) {
    if (!platform::write_file(folder.path() / name, text)) throw InternalFailure("write");
    return folder.path() / name;
  };
  auto tokenizer = [](const std::string& vocab) {
    return R"({"model": {"type": "WordLevel", "unk_token": "[UNK]", "vocab": {"[UNK]": 0)" + vocab +
           "}}}";
  };
  auto eos_only = write("eos.json", tokenizer(R"(, "<eos>": 1)"));
  auto neither = write("none.json", tokenizer(""));
  auto bos_only = write("bos.json", tokenizer(R"(, "<bos>": 1)"));
  auto garbage = write("garbage.onnx", "not a model");
  auto good = kModels / "tokenizer.json";
  auto model = kModels / "lookup.onnx";
  auto missing = folder.path() / "missing.onnx";
  struct Case {
    std::filesystem::path tokenizer, model;
    std::string message;
  };
  // A tokenizer lacking <bos> fails on that first, so one lacking both tokens reports the same
  // message. A missing tokenizer file fails while being read.
  const Case cases[] = {
      {eos_only, model, "no <bos> token"},
      {neither, model, "no <bos> token"},
      {bos_only, model, "no <eos> token"},
      {good, missing, "cannot load the model: File at `" + missing.string() + "` does not exist"},
      {folder.path() / "nothing.json", model,
       "reading " + (folder.path() / "nothing.json").string()},
  };
  for (const Case& c : cases) {
    auto loaded = load_token_classifier(KIVO_ONNXRUNTIME, c.tokenizer, c.model);
    ASSERT_FALSE(loaded) << c.message;
    EXPECT_EQ(loaded.error().message(), c.message);
  }
  auto bad = load_token_classifier(KIVO_ONNXRUNTIME, good, garbage);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("cannot load the model: "))
      << bad.error().message();
  // The runtime's own reason follows the prefix, so the message must be longer than the prefix
  // alone.
  EXPECT_GT(bad.error().message().size(), std::string("cannot load the model: ").size());
}

// The model's path reaches the runtime as UTF-8 bytes.
TEST(ModelTest, ModelPathWithNonAsciiCharacters) {
  testing::TempFolder folder;
  auto copy = folder.path() / "mod\u00E8le \u65E5\u672C.onnx";
  ASSERT_TRUE(platform::copy_file_over(kModels / "lookup.onnx", copy));
  auto loaded = load_token_classifier(KIVO_ONNXRUNTIME, kModels / "tokenizer.json", copy);
  ASSERT_TRUE(loaded) << loaded.error().message();
  auto e = detect_entities(*loaded, "Quenby Ostrander-Vaill");
  ASSERT_TRUE(e);
  // The person span covers both words and the hyphen, bytes 0 to 22.
  EXPECT_EQ(*e, (std::vector<Entity>{{"person", 0, 22}}));
}

}  // namespace
}  // namespace kivo::detect
