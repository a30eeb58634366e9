// The model's text path on a generated 1 MB text: the tokenizer alone (a
// byte-level BPE fixture and the model's WordLevel tokenizer), and
// detect_entities with the lookup model, in tokens per second. BPE merges by
// rank from a heap and every vocabulary is a hash map, so encoding is linear
// in the text; detect_entities adds one model run per 190 tokens.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "detect/model.hpp"
#include "detect/tokenizer.hpp"

namespace {

using namespace kivo;
using namespace kivo::detect;

const std::filesystem::path kSource = KIVO_SOURCE_DIR;

// About 1 MB of sentences with names the lookup model knows among words it
// does not.
const std::string& sample() {
  static const std::string text = [] {
    const char* words[] = {
        "the",       "letter",           "from", "Zo\u00EB", "Brandt", "was",   "sent",
        "to",        "Quenby",           "in",   "Mireval",  "and",    "a",     "word",
        "caf\u00E9", "r\u00E9sum\u00E9", "12",   "Street,",  "hello",  "there."};
    std::string out;
    for (size_t i = 0; out.size() < (size_t{1} << 20); ++i) {
      out += words[(i * 7 + i / 13) % std::size(words)];
      out += i % 17 == 16 ? "\n" : " ";
    }
    return out;
  }();
  return text;
}

Tokenizer tokenizer(const std::filesystem::path& path) {
  auto t = Tokenizer::read(path);
  if (!t) throw std::runtime_error(t.error().joined());
  return std::move(*t);
}

void encode(benchmark::State& state, const std::filesystem::path& path) {
  Tokenizer t = tokenizer(path);
  size_t tokens = 0;
  for (auto _ : state) {
    auto e = t.encode(sample());
    if (!e) throw std::runtime_error(e.error().message());
    tokens += e->ids.size();
    benchmark::DoNotOptimize(e->ids.data());
  }
  state.counters["tokens/s"] =
      benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample().size()));
}

void EncodeByteLevelBpe(benchmark::State& state) {
  encode(state, kSource / "tests/fixtures/tokenizer/bpe-byte-level.json");
}
BENCHMARK(EncodeByteLevelBpe)->Unit(benchmark::kMillisecond);

void EncodeWordLevel(benchmark::State& state) {
  encode(state, kSource / "tests/fixtures/model/tokenizer.json");
}
BENCHMARK(EncodeWordLevel)->Unit(benchmark::kMillisecond);

void DetectEntitiesLookupModel(benchmark::State& state) {
  auto model =
      load_token_classifier(KIVO_ONNXRUNTIME, kSource / "tests/fixtures/model/tokenizer.json",
                            kSource / "tests/fixtures/model/lookup.onnx");
  if (!model) throw std::runtime_error(model.error().joined());
  size_t tokens = model->tokenizer.encode(sample())->ids.size();
  size_t entities = 0;
  for (auto _ : state) {
    auto e = detect_entities(*model, sample());
    if (!e) throw std::runtime_error(e.error().message());
    entities = e->size();
  }
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens * state.iterations()),
                                                  benchmark::Counter::kIsRate);
  state.counters["entities"] = static_cast<double>(entities);
}
BENCHMARK(DetectEntitiesLookupModel)->Unit(benchmark::kMillisecond);

}  // namespace
