#include "pseudo/tokens.hpp"

#include <gtest/gtest.h>

#include <string>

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
