#include "pseudo/cooccurrence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace kivo::pseudo {
namespace {

using Row = std::vector<std::string>;

// The plain form: value -> its companions, distinct, in the order first seen.
std::map<std::string, std::vector<std::string>> plain_lists(const std::vector<Row>& rows) {
  std::map<std::string, std::vector<std::string>> lists;
  for (const Row& row : rows) {
    for (const std::string& v : row) {
      std::vector<std::string>& list = lists[v];
      for (const std::string& w : row)
        if (w != v && std::find(list.begin(), list.end(), w) == list.end()) list.push_back(w);
    }
  }
  return lists;
}

// Rows of 0 to 5 values drawn from a small pool, repeats within a row
// included; about a third of the pool is not in the token table.
struct Generated {
  TokenRegistry registry;
  std::vector<std::string> pool;
  std::vector<Row> rows;
};

Generated generate(size_t rows, size_t pool) {
  Generated g;
  std::mt19937 random(20261215);
  for (size_t i = 0; i < pool; ++i) {
    g.pool.push_back(i % 7 == 0 ? "" : "v" + std::to_string(i) + (i % 5 == 0 ? "@X.org" : ""));
    if (i % 3 != 0) g.registry.allocate_token("name", g.pool.back());
  }
  g.registry.allocate_token("name", "never in a row");
  for (size_t r = 0; r < rows; ++r) {
    Row& row = g.rows.emplace_back();
    const size_t size = std::uniform_int_distribution<size_t>(0, 5)(random);
    for (size_t i = 0; i < size; ++i)
      row.push_back(g.pool[std::uniform_int_distribution<size_t>(0, pool - 1)(random)]);
  }
  return g;
}

Cooccurrence fill(const Generated& g, size_t batch_rows, size_t workers) {
  Cooccurrence map(g.registry.table());
  std::string texts;
  std::vector<size_t> ends, sizes;
  for (const Row& row : g.rows) {
    for (const std::string& v : row) {
      texts += v;
      ends.push_back(texts.size());
    }
    sizes.push_back(row.size());
    if (sizes.size() == batch_rows) {
      map.add_rows(texts, ends, sizes);
      texts.clear();
      ends.clear();
      sizes.clear();
    }
  }
  map.add_rows(texts, ends, sizes);
  map.seal(workers);
  return map;
}

// The lists, ids and membership are those of the plain form, whatever the
// batches and the number of threads, for values inside and outside the
// token table alike; with rows that repeat their pairs a lot and with rows
// that hardly do.
void expect_plain_lists(const Generated& g, size_t& outside, size_t& long_lists) {
  const auto want = plain_lists(g.rows);
  std::vector<std::string> values = g.pool;  // each once ("" stands for many)
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  const std::pair<size_t, size_t> runs[] = {{1, 1}, {7, 3}, {1024, 8}};
  for (const auto& [batch, workers] : runs) {
    SCOPED_TRACE(testing::Message() << batch << " rows a batch, " << workers << " threads");
    const Cooccurrence map = fill(g, batch, workers);
    for (const std::string& v : values) {
      auto it = want.find(v);
      const std::optional<uint32_t> id = map.id_of(v);
      ASSERT_EQ(id.has_value(), it != want.end()) << v;
      std::vector<std::string> got;
      for (uint32_t w : map.companions(v)) got.emplace_back(map.value(w));
      if (!id) {
        EXPECT_TRUE(got.empty()) << v;
        continue;
      }
      EXPECT_EQ(map.value(*id), v);
      EXPECT_TRUE(map.listed(*id));
      ASSERT_EQ(got, it->second) << v;
      for (const std::string& w : it->second)
        EXPECT_TRUE(map.stood_with(*id, *map.id_of(w))) << v << " " << w;
      if (values.size() <= 1'000) {
        for (const std::string& w : values) {
          const std::optional<uint32_t> wid = map.id_of(w);
          const bool stood = std::find(got.begin(), got.end(), w) != got.end();
          EXPECT_EQ(wid && map.stood_with(*id, *wid), stood) << v << " " << w;
        }
      }
      outside += !g.registry.token_of(v).has_value();
      long_lists += got.size() > 40;
    }
    EXPECT_FALSE(map.id_of("never in a row"));
    EXPECT_FALSE(map.id_of("not anywhere"));
  }
}

TEST(CooccurrenceTest, SameAsThePlainListsOnGeneratedRows) {
  size_t outside = 0, long_lists = 0;
  expect_plain_lists(generate(3'000, 400), outside, long_lists);
  // The rows do exercise values outside the table and long lists.
  EXPECT_GT(outside, 100u);
  EXPECT_GT(long_lists, 100u);
  // Rows drawn from a pool far larger than they are: few pairs repeat.
  outside = 0;
  expect_plain_lists(generate(2'000, 50'000), outside, long_lists);
  EXPECT_GT(outside, 100u);
}

// An e-mail index keeps, of values equal but for case, the first in the
// table, and knows only values holding "@".
TEST(EmailIndexTest, TheFirstOfValuesEqualButForCase) {
  TokenRegistry registry;
  for (const char* v :
       {"Anna", "A@X.org", "a@x.org", "Ö@x.org", "b@x.org", "ö@X.ORG", "c@x.org", "C@X.org"})
    registry.allocate_token("email", v);
  for (size_t workers : {1, 4}) {
    const EmailIndex index(registry.table(), workers);
    EXPECT_EQ(index.find("a@x.org"), "A@X.org");
    EXPECT_EQ(index.find("ö@x.org"), "Ö@x.org");
    EXPECT_EQ(index.find("b@x.org"), "b@x.org");
    EXPECT_EQ(index.find("c@x.org"), "c@x.org");
    EXPECT_EQ(index.find("anna"), std::nullopt);
    EXPECT_EQ(index.find("A@X.org"), std::nullopt);
  }
}

// A key's values in the order added, repeats kept, whatever other keys
// came between them.
TEST(LinkedValuesTest, EachKeysValuesInTheOrderAdded) {
  LinkedValues linked;
  const std::pair<const char*, const char*> added[] = {
      {"m1", "Anna"}, {"m2", "Tom"}, {"m1", "a@x.org"}, {"", "Ida"}, {"m1", "Anna"}, {"m2", ""}};
  for (const auto& [key, value] : added) linked.add(key, value);
  linked.seal();
  using Values = std::vector<std::string_view>;
  auto values = [&](std::string_view key) {
    std::span<const std::string_view> got = linked.values_of(key);
    return Values(got.begin(), got.end());
  };
  EXPECT_EQ(values("m1"), (Values{"Anna", "a@x.org", "Anna"}));
  EXPECT_EQ(values("m2"), (Values{"Tom", ""}));
  EXPECT_EQ(values(""), (Values{"Ida"}));
  EXPECT_EQ(values("m3"), Values{});
  EXPECT_EQ(LinkedValues().values_of("m1").size(), 0u);
}

}  // namespace
}  // namespace kivo::pseudo
