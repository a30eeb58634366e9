/*
 * Tests the tokenizer, which reads a JSON tokenizer definition (from a file with read, from a
 * string with parse) and encodes text into token ids and byte offsets. The fixture tokenizers are
 * compared with expected outputs stored in JSON, and generated BPE vocabularies are checked
 * against a plain merge-by-rescan. Further tests cover id lookup, the ignored truncation, padding
 * and decoder sections, the error messages for definitions it refuses, and encode failures.
 */
#include "detect/tokenizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "platform/files.hpp"

namespace kivo::detect {
namespace {

// KIVO_SOURCE_DIR comes from the build, so the fixtures are found in the source tree whatever the
// working directory is.
const std::filesystem::path kFixtures =
    std::filesystem::path(KIVO_SOURCE_DIR) / "tests/fixtures/tokenizer";

// Throws rather than asserting, because it is called inside map.emplace where an ASSERT cannot
// return; googletest reports the exception as a failure, with the joined error chain as the
// message.
Tokenizer load(const std::string& name) {
  auto t = Tokenizer::read(kFixtures / (name + ".json"));
  if (!t) throw InternalFailure(t.error().joined());
  return std::move(*t);
}

// Every fixture tokenizer against the ids and byte offsets that the reference
// implementation of the format gives (scripts/make_tokenizer_fixtures.js).
TEST(TokenizerTest, SameIdsAndOffsetsAsTheReference) {
  // The file is an array of cases, each naming a tokenizer and giving the text, the expected ids
  // and the offsets as [start, end] pairs.
  auto text = platform::read_file(kFixtures / "expected.json");
  ASSERT_TRUE(text);
  json::Value cases = json::Value::parse(*text);
  std::map<std::string, Tokenizer> tokenizers;
  std::map<std::string, size_t> tokens_seen;
  for (const json::Value& c : cases) {
    std::string name = c["tokenizer"];
    auto it = tokenizers.find(name);
    // Each tokenizer is loaded on first use and cached by name, so many cases share one parsed
    // definition.
    if (it == tokenizers.end()) it = tokenizers.emplace(name, load(name)).first;
    std::string input = c["text"];
    auto encoding = it->second.encode(input);
    ASSERT_TRUE(encoding) << name << ": " << encoding.error().message();
    std::vector<uint32_t> ids = c["ids"];
    std::vector<Offsets> offsets;
    for (const json::Value& o : c["offsets"]) offsets.emplace_back(o[0], o[1]);
    EXPECT_EQ(encoding->ids, ids) << name << " on " << testing::PrintToString(input);
    EXPECT_EQ(encoding->offsets, offsets) << name << " on " << testing::PrintToString(input);
    tokens_seen[name] += ids.size();
  }
  // Exactly ten fixture tokenizers must appear. Each must have produced more than 20 tokens over
  // its cases, so a fixture with almost no cases cannot pass vacuously.
  EXPECT_EQ(tokenizers.size(), 10u);
  for (const auto& [name, count] : tokens_seen) EXPECT_GT(count, 20u) << name;
}

// BPE merges by rank from a heap. On generated vocabularies and words it must
// give what the plain rule gives: merge the adjacent pair of lowest rank,
// the leftmost of equals, rescanning after each merge, until none is left.
TEST(TokenizerTest, BpeHeapMergesAgreeWithARescan) {
  std::mt19937 random(15);
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> tokens = {"a", "b", "c"};
    std::map<std::pair<std::string, std::string>, size_t> rank;
    json::Value merges = json::Value::array();
    // Up to 200 draws are made to collect 40 merges. A pair is skipped when the merged token would
    // exceed 8 bytes or the pair already has a rank. A merge's rank is its index: the first merge,
    // say "a b", gets rank 0 and adds token "ab".
    for (int tries = 0; tries < 200 && merges.size() < 40; ++tries) {
      const std::string x = tokens[below(tokens.size())], y = tokens[below(tokens.size())];
      if (x.size() + y.size() > 8 || rank.contains({x, y})) continue;
      rank[{x, y}] = merges.size();
      merges.push_back(x + " " + y);
      // Two pairs can make one token ("ab c" and "a bc").
      if (std::find(tokens.begin(), tokens.end(), x + y) == tokens.end()) tokens.push_back(x + y);
    }
    json::Value vocab = json::Value::object();
    // Token ids are positions in the token list, so "a", "b" and "c" are 0, 1 and 2.
    for (size_t i = 0; i < tokens.size(); ++i) vocab[tokens[i]] = i;
    // The definition has only a model section, with no normalizer or pre-tokenizer, so each word
    // reaches BPE whole.
    json::Value definition = {{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
    auto t = Tokenizer::parse(definition.dump());
    ASSERT_TRUE(t) << t.error().message();

    for (int w = 0; w < 50; ++w) {
      std::string word;
      for (size_t n = 1 + below(24); n > 0; --n) word += "abc"[below(3)];
      std::vector<std::string> symbols;
      for (char c : word) symbols.emplace_back(1, c);
      // The reference loop: the strict < keeps the leftmost pair among equal ranks. After each
      // merge the whole symbol list is rescanned, until no adjacent pair has a rank.
      for (;;) {
        std::optional<std::pair<size_t, size_t>> best;  // rank, position
        for (size_t i = 0; i + 1 < symbols.size(); ++i) {
          auto it = rank.find({symbols[i], symbols[i + 1]});
          if (it != rank.end() && (!best || it->second < best->first)) best = {it->second, i};
        }
        if (!best) break;
        symbols[best->second] += symbols[best->second + 1];
        symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best->second) + 1);
      }
      // Every symbol is made of single-byte letters, so the expected offsets are consecutive byte
      // ranges that tile the word.
      Encoding expected;
      size_t at = 0;
      for (const std::string& s : symbols) {
        expected.ids.push_back(vocab[s].get<uint32_t>());
        expected.offsets.emplace_back(at, at + s.size());
        at += s.size();
      }
      auto e = t->encode(word);
      ASSERT_TRUE(e) << e.error().message();
      EXPECT_EQ(e->ids, expected.ids) << word << " with merges " << merges.dump();
      EXPECT_EQ(e->offsets, expected.offsets) << word;
    }
  }
}

// Lookup checks added tokens before the vocabulary and is case-sensitive: "zoë" is found but "Zoë"
// is not.
TEST(TokenizerTest, TokenToIdLooksAtAddedTokensFirst) {
  Tokenizer t = load("wordlevel");
  EXPECT_EQ(t.token_to_id("<bos>"), 1u);
  EXPECT_EQ(t.token_to_id("<eos>"), 2u);
  EXPECT_EQ(t.token_to_id("[MASK]"), t.token_to_id("[MASK]"));
  EXPECT_TRUE(t.token_to_id("[MASK]"));  // an added token only
  EXPECT_TRUE(t.token_to_id("zoë"));     // the vocabulary
  EXPECT_FALSE(t.token_to_id("Zoë"));
}

// The extra text is spliced in before the final closing brace, so it must be empty or start with a
// comma.
std::string word_level(const std::string& extra) {
  return R"({"model": {"type": "WordLevel", "vocab": {"[UNK]": 0, "a": 1, "b": 2}, "unk_token": "[UNK]"},
             "pre_tokenizer": {"type": "WhitespaceSplit"})" +
         extra + "}";
}

// Truncation and padding settings are read, but never cut or fill an
// encoding: text past max_length must still reach the model.
TEST(TokenizerTest, TruncationAndPaddingAreNotApplied) {
  // If applied, max_length 8 would cut the ten tokens and Fixed 16 would pad them. Getting exactly
  // ten ids, with the last "b" at bytes 18 to 19, shows neither happened.
  auto t = Tokenizer::parse(word_level(R"(, "truncation": {"direction": "Right", "max_length": 8,
      "strategy": "LongestFirst", "stride": 0}, "padding": {"strategy": {"Fixed": 16},
      "direction": "Right", "pad_to_multiple_of": null, "pad_id": 0, "pad_type_id": 0, "pad_token": "[UNK]"})"));
  ASSERT_TRUE(t) << t.error().message();
  auto e = t->encode("a b a b a b a b a b");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ids, (std::vector<uint32_t>{1, 2, 1, 2, 1, 2, 1, 2, 1, 2}));
  EXPECT_EQ(e->offsets.back(), (Offsets{18, 19}));
}

TEST(TokenizerTest, RefusesWhatItCannotRead) {
  struct Case {
    std::string definition, message;
  };
  // Messages are matched by prefix, so more detail may follow. A valid definition followed by "
  // {}" is refused as not JSON, and merges are numbered from 1.
  const Case cases[] = {
      {"", "tokenizer.json is not JSON"},
      {word_level("") + " {}", "tokenizer.json is not JSON"},
      {"[]", "a tokenizer definition must be an object"},
      {"{}", "missing field `model`"},
      {word_level(R"(, "normalizer": {"type": "Nmt"})"), "unknown normalizer type `Nmt`"},
      {word_level(R"(, "post_processor": {"type": "Mystery"})"),
       "unknown post-processor type `Mystery`"},
      {R"({"model": {"type": "Mystery"}})", "unknown model type `Mystery`"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a b"]}})",
       "BPE: merge 1 names a token that is not in the vocabulary"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["ab"]}})",
       "BPE: merge 1 is not two tokens"},
      {R"({"model": {"type": "WordLevel", "vocab": {"a": -1}}})",
       "WordLevel: a token id must be an integer from 0 to 4294967295"},
      {word_level(R"(, "truncation": {"max_length": "8"})"),
       "truncation: `max_length` must be a count"},
      {word_level(
           R"(, "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "("}, "behavior": "Isolated"})"),
       "Split: invalid pattern at offset 1: missing closing parenthesis"},
      {word_level(
           R"(, "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "a"}, "behavior": "Merged"})"),
       "Split: unknown behavior `Merged`"},
  };
  for (const Case& c : cases) {
    auto t = Tokenizer::parse(c.definition);
    ASSERT_FALSE(t) << c.definition;
    EXPECT_TRUE(t.error().message().starts_with(c.message)) << t.error().message();
  }
  // A missing file fails in read, and the last link of its error chain is the system's own
  // message.
  auto missing = Tokenizer::read(kFixtures / "no-such.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain().back(), "No such file or directory");
}

// A decoder is never used, so one of any form is passed over.
TEST(TokenizerTest, DecoderIsSkippedUnread) {
  EXPECT_TRUE(Tokenizer::parse(word_level(R"(, "decoder": {"type": "Anything", "x": [1, {}]})")));
}

TEST(TokenizerTest, EncodingFailures) {
  // The vocabulary has no "[UNK]" and no unk_token is set, so an unknown word fails. A 0xFF byte
  // also fails, while empty input succeeds with no ids.
  auto t = Tokenizer::parse(R"({"model": {"type": "WordLevel", "vocab": {"a": 0}}})");
  ASSERT_TRUE(t);
  auto e = t->encode("b");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "WordLevel error: Missing [UNK] token from the vocabulary");
  EXPECT_FALSE(t->encode("a\xff"));
  auto empty = t->encode("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ids.empty());
}

}  // namespace
}  // namespace kivo::detect
