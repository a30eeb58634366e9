#include "pseudo/tokens.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo::pseudo {
namespace {

std::string give(TokenRegistry& r, std::string_view prefix, std::string_view value) {
  return allocate_token(r.tokens, r.counters, prefix, value);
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
  EXPECT_EQ(r.counters.at("customer_name"), 2u);
  EXPECT_EQ(r.counters.at("email"), 1u);
  EXPECT_EQ(r.tokens.size(), 4u);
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

TEST(TokenTableTest, GivesTheTokensOfAllocateToken) {
  // Many values, some repeated and under several prefixes, through the
  // table's growth and room reserved ahead (on the empty table and on one
  // holding entries): the same tokens and counters as the map, the entries
  // in the order first added.
  TokenRegistry plain;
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
    const std::string want = allocate_token(plain.tokens, plain.counters, prefix, value);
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
