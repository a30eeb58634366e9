#include "store/token_memo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::store {
namespace {

std::vector<TokenMemo::Learned> learned(const std::vector<std::string>& texts,
                                        const std::vector<std::string>& values) {
  std::vector<TokenMemo::Learned> out;
  for (size_t i = 0; i < texts.size(); ++i) {
    // Every third text is no token; some values are empty.
    out.push_back({texts[i], {i % 3 != 0, i % 3 != 0 ? std::string_view(values[i]) : ""}});
  }
  return out;
}

// Through many growths of its table: every text keeps its answer, and an
// answer handed out early still reads the same afterwards.
TEST(TokenMemo, KeepsEveryAnswerAsItGrows) {
  std::vector<std::string> texts, values;
  for (int i = 0; i < 20000; ++i) {
    texts.push_back("name_" + std::to_string(i));
    values.push_back(i % 7 == 0 ? "" : "Value, " + std::to_string(i * 31));
  }
  TokenMemo memo(size_t{1} << 30);
  const auto all = learned(texts, values);
  memo.add(std::span(all).first(10));
  const std::optional<TokenMemo::Answer> early = memo.read().find(texts[1]);
  ASSERT_TRUE(early.has_value());
  memo.add(all);
  memo.add(all);  // known texts are not added twice
  EXPECT_EQ(memo.size(), texts.size());
  EXPECT_EQ(early->value, values[1]);
  const TokenMemo::Reading reading = memo.read();
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::optional<TokenMemo::Answer> answer = reading.find(texts[i]);
    ASSERT_TRUE(answer.has_value()) << texts[i];
    EXPECT_EQ(answer->token, i % 3 != 0) << texts[i];
    EXPECT_EQ(answer->value, i % 3 != 0 ? values[i] : "") << texts[i];
  }
  EXPECT_FALSE(reading.find("name_20000").has_value());
  EXPECT_FALSE(reading.find("name_1 ").has_value());
  EXPECT_FALSE(reading.find("").has_value());
}

// Many answers at once are added by each shard on a thread of its own: the
// memo answers as one given the same answers a few at a time, and a text
// given twice in one add is kept once.
TEST(TokenMemo, ManyAnswersAtOnceAreKeptAsFewAtATime) {
  std::vector<std::string> texts, values;
  for (int i = 0; i < 90000; ++i) {
    texts.push_back("email_" + std::to_string(i));
    values.push_back(i % 5 == 0 ? "" : "a" + std::to_string(i) + "@example.org");
  }
  auto all = learned(texts, values);
  all.push_back(all[4]);
  TokenMemo at_once(size_t{1} << 30), few(size_t{1} << 30);
  at_once.add(all);
  for (size_t first = 0; first < all.size(); first += 100) {
    few.add(std::span(all).subspan(first, std::min<size_t>(100, all.size() - first)));
  }
  EXPECT_EQ(at_once.size(), texts.size());
  EXPECT_EQ(few.size(), texts.size());
  const TokenMemo::Reading a = at_once.read(), b = few.read();
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::optional<TokenMemo::Answer> x = a.find(texts[i]), y = b.find(texts[i]);
    ASSERT_TRUE(x.has_value() && y.has_value()) << texts[i];
    EXPECT_EQ(x->token, i % 3 != 0) << texts[i];
    EXPECT_EQ(x->token, y->token) << texts[i];
    EXPECT_EQ(x->value, y->value) << texts[i];
  }
}

TEST(TokenMemo, TakesNothingMorePastItsBound) {
  std::vector<std::string> texts, values;
  for (int i = 0; i < 80000; ++i) {
    texts.push_back("email_" + std::to_string(i));
    values.push_back(std::string(300, 'x'));
  }
  const auto all = learned(texts, values);
  // A few thousand answers, then so many that each shard takes its own on
  // a thread.
  for (const size_t count : {size_t{5000}, all.size()}) {
    TokenMemo memo(size_t{1} << 20);
    memo.add(std::span(all).first(count));
    EXPECT_GT(memo.size(), 0u) << count;
    EXPECT_LT(memo.size(), 5000u) << count;
    EXPECT_LE(memo.bytes(), (size_t{1} << 20) + (size_t{1} << 20)) << count;
    EXPECT_FALSE(memo.read().find(texts[count - 1]).has_value()) << count;
  }
}

}  // namespace
}  // namespace kivo::store
