#include "pseudo/tokens.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kivo::pseudo {
namespace {

std::string give(TokenRegistry& r, std::string_view prefix, std::string_view value) {
  return std::string(r.allocate_token(prefix, value));
}

TEST(AllocateTokenTest, NumbersEachPrefixFromOneAndKeepsAValuesFirstToken) {
  TokenRegistry r;
  EXPECT_EQ(give(r, "customer_name", "Alice"), "customer_name_1");
  EXPECT_EQ(give(r, "customer_name", "Bob"), "customer_name_2");
  EXPECT_EQ(give(r, "contact_email", "a@x.org"), "contact_email_1");
  // Reuse whatever prefix asks: the counter of "email" stays untouched.
  EXPECT_EQ(give(r, "email", "a@x.org"), "contact_email_1");
  EXPECT_EQ(give(r, "email", "b@x.org"), "email_1");
  EXPECT_EQ(give(r, "customer_name", "Alice"), "customer_name_1");
  EXPECT_EQ(r.counters().at("customer_name"), 2u);
  EXPECT_EQ(r.counters().at("email"), 1u);
  EXPECT_EQ(r.size(), 4u);
}

TEST(AllocateTokenTest, ValuesDifferByExactBytes) {
  TokenRegistry r;
  const std::string values[] = {"Alice",
                                "alice",
                                "alice ",
                                "",
                                " ",
                                "name_1",
                                "Stra\xc3\x9f"
                                "e",
                                "Stras\xcc\x8c"};
  for (size_t i = 0; i < std::size(values); ++i)
    EXPECT_EQ(give(r, "name", values[i]), "name_" + std::to_string(i + 1)) << values[i];
  EXPECT_EQ(give(r, "other", ""), "name_4");  // the empty text keeps its token too
}

TEST(AllocateTokenTest, ColumnAndTextKindShareOneCounter) {
  TokenRegistry r;
  give(r, "email", "a@x.org");
  give(r, "email", "b@x.org");
  EXPECT_EQ(give(r, "email", "found@in.text"), "email_3");
}

// The identifier pass registers through the table's batched interface and
// the free text through allocate_token: one registry, one set of counters,
// its entries in the order first registered.
TEST(TokenRegistryTest, ColumnsAndTextShareOneRegistry) {
  TokenRegistry r;
  EXPECT_TRUE(r.add("Bob", TokenTable::hash("Bob"), "name").is_new);
  EXPECT_TRUE(r.add("bob@x.org", TokenTable::hash("bob@x.org"), "email").is_new);
  EXPECT_FALSE(r.add("Bob", TokenTable::hash("Bob"), "id").is_new);
  EXPECT_EQ(r.allocate_token("email", "carl@x.org"), "email_2");
  EXPECT_EQ(r.allocate_token("id", "Bob"), "name_1");
  EXPECT_EQ(r.token_of("carl@x.org"), "email_2");
  EXPECT_EQ(r.token_of("Carl@x.org"), std::nullopt);
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto [value, token] : r.entries()) entries.emplace_back(value, token);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Bob", "name_1"}, {"bob@x.org", "email_1"}, {"carl@x.org", "email_2"}};
  EXPECT_EQ(entries, want);
  EXPECT_EQ(r.counters(), (CounterMap{{"name", 1}, {"email", 2}}));
}

// The registering rule written plainly, over node-based maps.
struct PlainTokens {
  std::unordered_map<std::string, std::string> tokens;
  CounterMap counters;
  std::string give(const std::string& prefix, const std::string& value) {
    auto [at, added] = tokens.try_emplace(value);
    if (added) at->second = store::make_token(prefix, ++counters[prefix]);
    return at->second;
  }
};

TEST(TokenTableTest, GivesTheTokensOfThePlainRule) {
  // Many values, some repeated and under several prefixes, through the
  // table's growth and room reserved ahead (on the empty table and on one
  // holding entries): the same tokens and counters as the plain maps, the
  // entries in the order first added.
  PlainTokens plain;
  TokenTable table;
  CounterMap counters;
  std::vector<std::string> first_order;
  const std::string prefixes[] = {"name", "email", "id_2"};
  for (size_t i = 0; i < 20000; ++i) {
    const std::string value =
        i % 7 == 3 ? std::string(i % 5, 'x') : std::to_string(i * 7919 % 5003);
    const std::string& prefix = prefixes[i % 3];
    if (i == 0) table.reserve(100);
    if (i == 5000) table.reserve(30000);
    const bool is_new = !plain.tokens.contains(value);
    const std::string want = plain.give(prefix, value);
    const TokenTable::Added added = table.add(value, prefix, counters);
    ASSERT_EQ(added.is_new, is_new) << i;
    ASSERT_EQ(table[added.entry].value, value) << i;
    ASSERT_EQ(table[added.entry].token, want) << i;
    if (is_new) first_order.push_back(value);
  }
  EXPECT_EQ(counters, plain.counters);
  ASSERT_EQ(table.size(), first_order.size());
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].value, first_order[i]);
    EXPECT_EQ(table.find(first_order[i]), i);
    EXPECT_EQ(table.token_of(first_order[i]), plain.tokens.at(first_order[i]));
    // A look-up made ahead answers for its own value and no other.
    const std::string& value = first_order[i];
    const TokenTable::Found found = table.find_record(value, TokenTable::hash(value));
    EXPECT_EQ(TokenTable::token_if(found, value), plain.tokens.at(value));
    EXPECT_EQ(TokenTable::token_if(found, value + "0"), std::nullopt);
    if (!value.empty()) {
      std::string other = value;
      other.back() = static_cast<char>(other.back() ^ 1);
      EXPECT_EQ(TokenTable::token_if(found, other), std::nullopt);
    }
  }
  EXPECT_EQ(TokenTable::token_if(table.find_record("absent", TokenTable::hash("absent")), "absent"),
            std::nullopt);
  EXPECT_EQ(table.find("absent"), std::nullopt);
  EXPECT_EQ(table.token_of("absent"), std::nullopt);
  EXPECT_EQ(TokenTable().token_of(""), std::nullopt);
  EXPECT_EQ(table.find(std::string(1 << 21, 'y')), std::nullopt);
  // A value larger than the table's blocks of text.
  const std::string big(3 << 20, 'z');
  EXPECT_EQ(table[table.add(big, "name", counters).entry].value, big);
  EXPECT_EQ(table.find(big), table.size() - 1);
}

TEST(TokenTableTest, HeldStillItLetsOneThreadAddBesideReadersUntilItMustMove) {
  // A reader looks values up while this thread adds them into the room
  // reserved; the first add that must move the slots or the entries ends
  // the reader first (through before_moving, called once), and every
  // look-up saw either no entry or the value's own token.
  TokenTable table;
  CounterMap counters;
  auto value = [](size_t i) { return "v" + std::to_string(i); };
  auto token = [](size_t i) { return "name_" + std::to_string(i + 1); };
  table.add(value(0), "name", counters);
  table.reserve(3000);
  std::atomic<bool> stop = false;
  std::atomic<size_t> wrong = 0, seen = 0;
  std::thread reader([&] {
    do {
      for (size_t i = 0; i < 4000; ++i) {
        std::optional<std::string_view> t = table.token_of(value(i));
        if (!t) continue;
        ++seen;
        if (*t != token(i) || table[*table.find(value(i))].value != value(i)) ++wrong;
      }
    } while (!stop);
  });
  size_t calls = 0, size_at_call = 0;
  table.hold_still([&] {
    ++calls;
    size_at_call = table.size();
    stop = true;
    reader.join();
  });
  for (size_t i = 1; i < 4000; ++i) {
    table.add(value(i), "name", counters);
    table.add(value(i / 2), "name", counters);  // held already: moves nothing
  }
  table.let_move();
  if (reader.joinable()) {
    stop = true;
    reader.join();
  }
  EXPECT_EQ(calls, 1u);
  EXPECT_GE(size_at_call, 3001u);
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(seen, 0u);
  for (size_t i = 0; i < 4000; ++i) EXPECT_EQ(table.token_of(value(i)), token(i)) << i;
}

TEST(TokenTableTest, EntriesAddedPastTheirBlocksBoundsAreReadBesideTheAdding) {
  // With room reserved, adding crosses the bounds of several blocks of
  // entries (which double from 1024) without moving anything a reader
  // reaches: before_moving is never called, and a reader looking values up
  // and reading their entries meanwhile sees each as it was added.
  constexpr size_t kValues = 20000;
  TokenTable table;
  CounterMap counters;
  auto value = [](size_t i) { return "value " + std::to_string(i); };
  table.reserve(kValues);
  std::atomic<bool> stop = false;
  std::atomic<size_t> wrong = 0, seen = 0;
  std::thread reader([&] {
    do {
      for (size_t i = 0; i < kValues; i += 7) {
        const std::optional<size_t> entry = table.find(value(i));
        if (!entry) continue;
        ++seen;
        const TokenTable::Entry e = table[*entry];
        if (*entry != i || e.value != value(i) || e.token != "name_" + std::to_string(i + 1))
          ++wrong;
      }
    } while (!stop);
  });
  size_t calls = 0;
  table.hold_still([&] { ++calls; });
  for (size_t i = 0; i < kValues; ++i) table.add(value(i), "name", counters);
  table.let_move();
  stop = true;
  reader.join();
  EXPECT_EQ(calls, 0u);
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(seen, 0u);
  for (size_t i = 0; i < kValues; ++i) ASSERT_EQ(table[i].value, value(i)) << i;
}

TEST(TokenPrefixTest, SlugsColumnNames) {
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"Customer Name", "customer_name"},
      {"E-Mail Address", "e_mail_address"},
      {"Name (alt)", "name_alt"},
      {"__ID__", "id"},
      {"ID", "id"},
      {"Stra\xc3\x9f"
       "e",
       "stra_e"},
      {"\xc3\x9cn\xc3\xaf"
       "code",
       "n_code"},
      {"\xe5\x90\x8d\xe5\x89\x8d", "id"},
      {"", "id"},
      {"2019", "id_2019"},
      {"1st name", "id_1st_name"},
      {"_2", "id_2"},
      {"phone2", "phone2"},
      {"a\xc3\xa9\xc3\xa9z", "a_z"},  // two non-ASCII characters, one separator
      {"Zz_9", "zz_9"},
  };
  for (const Case& c : cases) EXPECT_EQ(token_prefix(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace kivo::pseudo
