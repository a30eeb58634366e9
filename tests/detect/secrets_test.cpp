/*
 * Tests scan_secrets, which returns spans for known token formats, private key blocks and password
 * assignments in a text. It also tests find_password_assignments, a linear search that the last
 * test holds to the same matches as the whole kPasswordAssignment pattern. Token samples are built
 * from token_formats, so each prefix and infix in the table is tried with a body of the exact
 * length. Other cases fix length limits, boundaries, rejected placeholders and how the full flag
 * widens assignment spans over their key. Engine limits are expected to end only the kind that hit
 * them.
 */
#include "detect/secrets.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kivo::detect {
namespace {

// The kind reported in every span that scan_secrets returns for a password assignment.
constexpr const char* kAssignment = "password_assignment";

// A token body that fills the rest of each published format exactly.
std::string body_for(std::string_view kind, std::string_view prefix) {
  if (kind == "aws_key") return "ABCDEFGHIJ234567";
  if (kind == "openai_key") return "abcDEF123_-ghiJKL4567";
  if (kind == "github_token") {
    std::string thirty = "abcdefghijABCDEFGHIJ0123456789";
    return prefix == "github_pat_" ? thirty + "_abcdefghi" : thirty;
  }
  if (kind == "slack_token") return "1234567890-abcDEF";
  if (kind == "google_key") return "abcdefghijABCDEFGHIJ0123456789_-xyz";
  if (kind == "stripe_key") return "abcdefghijABCDEFGHIJ01";
  // A key block's begin line continues with an algorithm word and the label, so the sample is a
  // whole begin line.
  if (kind == "private_key") return "RSA " + std::string(kPrivateKeyLabel);
  if (kind == "telegram_bot_token") return "abcdefghijABCDEFGHIJ0123456789_-x";
  ADD_FAILURE() << "no body for " << kind;
  return "";
}

std::string lead_for(std::string_view kind) {
  // Telegram bot tokens start with digits and a colon before the prefix. Nine digits lies inside
  // the range the counts cases accept.
  return kind == "telegram_bot_token" ? "123456789:" : "";
}

// The first token of each kind's first row, built from the table.
std::string sample(std::string_view kind) {
  for (const TokenFormat& row : token_formats()) {
    if (row.kind == kind) {
      return lead_for(kind) + std::string(row.prefixes[0]) + body_for(kind, row.prefixes[0]);
    }
  }
  ADD_FAILURE() << "no row for " << kind;
  return "";
}

// Builds the expected spans from texts: each text is located in the scanned text and given the
// kind.
std::vector<Span> spans_at(std::string_view text, const std::vector<std::string>& parts,
                           const std::string& kind) {
  std::vector<Span> out;
  for (const std::string& part : parts) {
    size_t at = text.find(part);
    EXPECT_NE(at, std::string_view::npos) << part;
    out.push_back({at, at + part.size(), kind});
  }
  return out;
}

TEST(ScanSecretsTest, FindsEveryPublishedFormat) {
  size_t tried = 0;
  for (const TokenFormat& row : token_formats()) {
    for (std::string_view prefix : row.prefixes) {
      std::vector<std::string_view> infixes = {""};
      // The empty infix comes first, so each prefix is also tried without an infix.
      infixes.insert(infixes.end(), row.infixes.begin(), row.infixes.end());
      for (std::string_view infix : infixes) {
        std::string token = lead_for(row.kind) + std::string(prefix) + std::string(infix) +
                            body_for(row.kind, prefix);
        std::string text = "see " + token + " ok";
        // A key block without an end line runs to the end of the text.
        size_t end = row.kind == "private_key" ? text.size() : 4 + token.size();
        // The token follows "see ", so every expected span starts at byte 4.
        EXPECT_EQ(scan_secrets(text, false), (std::vector<Span>{{4, end, std::string(row.kind)}}))
            << token;
        ++tried;
      }
    }
  }
  // At least 20 prefix and infix combinations must have been tried, so an emptied table cannot
  // pass.
  EXPECT_GE(tried, 20u);
}

TEST(ScanSecretsTest, CountsAndBoundariesOfTokens) {
  const std::string aws = "AKIA";
  const std::string jwt_head = "eyJhbGciOiJIUzI1NiJ9";
  const std::string jwt = jwt_head + ".eyJzdWIiOiIxMjM0NTY3ODkwIn0.abcdefghij";
  std::string google = sample("google_key");
  std::string telegram = sample("telegram_bot_token");
  struct Case {
    std::string text;
    std::vector<Span> want;
  };
  // Invalid UTF-8 anywhere gives no spans, even around a valid key. The other cases fix exact
  // lengths: a token one character short or long, or touching a word character, is not found. The
  // Arabic-Indic case counts 16 bytes of digits, the colon and 35 more.
  const Case cases[] = {
      {"", {}},
      {"not \xff UTF-8 " + sample("aws_key"), {}},
      {aws + "ABCDEFGHIJ23456", {}},              // 15
      {aws + "ABCDEFGHIJ2345678", {}},            // 17: no boundary after 16
      {"x" + sample("aws_key"), {}},              // no boundary before
      {aws + "abcdefghij234567", {}},             // lower case
      {google.substr(0, google.size() - 1), {}},  // 34
      {google + "a", {}},                         // 36
      {google + "-", {}},                         // a 36th of the class
      {google + ".", {{0, google.size(), "google_key"}}},
      {sample("openai_key").substr(0, 22), {}},    // 19 after the prefix
      {sample("slack_token").substr(0, 14), {}},   // 9 after the prefix
      {sample("stripe_key").substr(0, 27), {}},    // 19 after the prefix
      {"1234567:" + telegram.substr(10), {}},      // 7 digits
      {"12345678901:" + telegram.substr(10), {}},  // 11 digits
      // Any decimal digit counts (Arabic-Indic here).
      {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6\xd9\xa7\xd9\xa8:" + telegram.substr(10),
       {{0, 16 + 1 + 35, "telegram_bot_token"}}},
      {telegram + "y", {}},  // 34 after the marker
      {jwt, {{0, jwt.size(), "jwt"}}},
      {jwt_head + ".eyJzdWIiOiIx.abcdefghi", {}},  // a part of 9
      {"a." + jwt + ".", {{2, 2 + jwt.size(), "jwt"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(scan_secrets(c.text, false), c.want) << c.text;
}

TEST(ScanSecretsTest, KeyBlocks) {
  // The begin line joins the marker, an algorithm word and the label; plain leaves out the word.
  const std::string begin = std::string(kKeyBlockBegin) + "RSA " + std::string(kPrivateKeyLabel);
  const std::string plain = std::string(kKeyBlockBegin) + std::string(kPrivateKeyLabel);
  const std::string end = std::string(kKeyBlockEnd) + "EC " + std::string(kPrivateKeyLabel);
  const std::string body = "\nMIIEowIBAAKCAQEA\n";
  struct Case {
    std::string text;
    std::vector<Span> want;
  };
  const std::string closed = begin + body + end;
  const std::string twice = "a " + plain + "\n" + begin + body + end + " tail";
  // A closed block runs from its begin line through its end line, and an open block runs to the
  // end of the text. Lower-case marker text matches nothing. In twice, the span stops before the
  // five characters of " tail".
  const Case cases[] = {
      // The end line's algorithm word need not equal the begin line's.
      {"x " + closed + "\nafter", {{2, 2 + closed.size(), "private_key"}}},
      {begin + body, {{0, begin.size() + body.size(), "private_key"}}},
      // Two begin lines before one end line end at the same place.
      {twice,
       {{2, twice.size() - 5, "private_key"},
        {2 + plain.size() + 1, twice.size() - 5, "private_key"}}},
      {"-----begin rsa private key-----" + body, {}},
      {std::string(kKeyBlockBegin) + "rsa " + std::string(kPrivateKeyLabel), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(scan_secrets(c.text, false), c.want) << c.text;
}

TEST(ScanSecretsTest, PasswordAssignments) {
  struct Case {
    std::string text;
    bool full;
    std::vector<std::string> want;  // the spans' texts, each at its first occurrence
  };
  // Without full, the span is the value alone; with full, it also covers the key and separator,
  // and a quoted value's span stops before the closing quote. Quoted values need 6 characters.
  // Bare values need 8 and a digit. A bare value directly followed by a full stop, an opening
  // parenthesis or an opening bracket is rejected, while a semicolon, comma, space or closing
  // bracket ends it.
  const Case cases[] = {
      {"password=\"abcde\"", false, {}},
      {"password=\"abcdef\"", false, {"abcdef"}},
      {"password = 'abcdef'", true, {"password = 'abcdef"}},
      {"token=abcdefgh", false, {}},
      {"token=abcdefg1", false, {"abcdefg1"}},
      {"token=abcdef1", false, {}},
      {"token=abcdefg1.", false, {}},
      {"token=abcdefg1(", false, {}},
      {"token=abcdefg1[", false, {}},
      {"token=abcdefg1; next", false, {"abcdefg1"}},
      {"token=abcdefg1,x", false, {"abcdefg1"}},
      {"token=abcdefg1 x", false, {"abcdefg1"}},
      {"token=abcdefg1]", false, {"abcdefg1"}},
      {"f(token=abcdefg1)", false, {"abcdefg1"}},
      // The digit may stand past a full stop, in the run the value starts.
      {"token=abcdefgh.1", false, {}},
      {"token=abcdefgh/1", false, {"abcdefgh/1"}},
      {"secret: abcd.efgh1", false, {}},
      {"API_KEY:\t\"Zq9#w!rT\"", false, {"Zq9#w!rT"}},
      {"{\"apiKey\": \"Zq9#w!rT\"}", false, {"Zq9#w!rT"}},
      {"Api-Key=Zq9wrTx4", false, {"Zq9wrTx4"}},
      {"PWD=Zq9wrTx4", false, {"Zq9wrTx4"}},
      {"passwd: Zq9wrTx4", false, {"Zq9wrTx4"}},
      // Placeholders.
      {"password=\"xxxxxxxx\"", false, {}},
      {"password=\"XxXxXx\"", false, {}},
      {"password=\"********\"", false, {}},
      {"password=\"........\"", false, {}},
      {"password=\"<db-password>\"", false, {}},
      {"password=\"{db_pass_1}\"", false, {}},
      {"password=\"[db_pass_1]\"", false, {}},
      {"password=\"$DB_PASS1\"", false, {}},
      {"password=\"${db_pass1}\"", false, {}},
      {"token=$DB_PASS1x", false, {}},
      {"password=\"your_pass1\"", false, {}},
      {"password=\"insert-here1\"", false, {}},
      {"password=\"Enter123\"", false, {}},
      {"password=\"mypassword9\"", false, {}},
      {"password=\"example_123\"", false, {}},
      {"password=\"ChangeMe\"", false, {}},
      {"password=\"PASSWORD\"", false, {}},
      {"password=\"Secret\"", false, {}},
      {"password=\"undefined\"", false, {}},
      {"password=\"NULL\"", false, {}},
      {"password=\"process.env.DB_PASS\"", false, {}},
      {"password=\"os.environ.get(DB)\"", false, {}},
      {"password=\"env(DB_PASS)\"", false, {}},
      {"password=\"DB-PASS_WORD\"", false, {}},
      {"password=\"my_db_token\"", false, {}},
      {"password=\"abc1_SECRET\"", false, {}},
      // Not placeholders.
      {"password=\"your pass\"", false, {}},
      {"password=\"yoyo-x1\"", false, {"yoyo-x1"}},
      {"password=\"Hunter2!\"", false, {"Hunter2!"}},
      {"password=\"nonexistent\"", false, {"nonexistent"}},
      // The assembly attribute.
      {"PublicKeyToken=b77a5c561934e089", false, {}},
      {"publickeytoken: \"b77a5c561934e089\"", false, {}},
      {"public_key_token=b77a5c561934e089", false, {"b77a5c561934e089"}},
      // Widening over a joined prefix, not over a space.
      {"db_password=s3cretpass1", true, {"db_password=s3cretpass1"}},
      {"x MAIL-\xc3\xa9t\xc3\xa9_Secret: s3cretpass1",
       true,
       {"MAIL-\xc3\xa9t\xc3\xa9_Secret: s3cretpass1"}},
      {"db password=s3cretpass1", true, {"password=s3cretpass1"}},
      {"db_password=s3cretpass1", false, {"s3cretpass1"}},
      {"db_password=\"s3cret\" ", true, {"db_password=\"s3cret"}},
      // Typographic quotes: the same mark on both sides is a quoted value.
      {"password: \xe2\x80\x9d"
       "abcdef\xe2\x80\x9d",
       false,
       {"abcdef"}},
      // Different shapes: a bare value if 8 characters with the quotes.
      {"password: \xe2\x80\x9c"
       "abc123\xe2\x80\x9d",
       false,
       {"\xe2\x80\x9c"
        "abc123\xe2\x80\x9d"}},
      {"password: \xe2\x80\x98"
       "abc12\xe2\x80\x99",
       false,
       {}},
      {"password: \xe2\x80\x9c"
       "abcdefgh\xe2\x80\x9d",
       false,
       {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scan_secrets(c.text, c.full), spans_at(c.text, c.want, kAssignment))
        << c.text << (c.full ? " (full)" : "");
  }
}

TEST(ScanSecretsTest, SameStartLongestFirstOverlapsKept) {
  const std::string key = sample("openai_key");
  // The bare value runs on over "/zz", so the assignment is three bytes longer than the key it
  // contains. Spans with the same start come longest first, and both are kept.
  const std::string text = "token=" + key + "/zz rest";
  EXPECT_EQ(scan_secrets(text, false), (std::vector<Span>{{6, 6 + key.size() + 3, kAssignment},
                                                          {6, 6 + key.size(), "openai_key"}}));
  // Widened, the assignment starts first; the token inside still comes back.
  EXPECT_EQ(scan_secrets(text, true), (std::vector<Span>{{0, 6 + key.size() + 3, kAssignment},
                                                         {6, 6 + key.size(), "openai_key"}}));
}

// Searches that the engine cannot finish end a kind for the text, keep what
// came before and leave the other kinds running; a placeholder test that
// cannot finish does not reject.
TEST(ScanSecretsTest, AbsorbsEngineLimits) {
  const SecretPatterns& patterns = secret_patterns();
  // True when the text is valid UTF-8 and the search returns an error instead of a result.
  auto fails = [](const Pattern& pattern, const std::string& text) {
    auto subject = Subject::check(text);
    return subject && !pattern.search(*subject);
  };
  const std::string openai = sample("openai_key");
  const std::string aws = sample("aws_key");

  // openai_key: a run of hyphens has no word boundary to end on.
  const std::string hyphens = "sk-" + std::string(1'100'000, '-') + " ";
  // Over 1,100,000 hyphens, the openai_key pattern returns an error instead of finding or missing
  // a match.
  ASSERT_TRUE(fails(patterns.patterns[1].second, hyphens));
  // The openai key before the hyphens is kept and the one after is lost, since openai_key stopped
  // there. aws_key still finds its key at the end.
  std::string text = openai + " " + hyphens + openai + " " + aws;
  size_t aws_at = text.size() - aws.size();
  EXPECT_EQ(scan_secrets(text, false), (std::vector<Span>{{0, openai.size(), "openai_key"},
                                                          {aws_at, text.size(), "aws_key"}}));

  // password_assignment: a quoted value that never closes.
  const std::string open_quote = "token:\"" + std::string(1'100'000, 'a');
  ASSERT_TRUE(fails(patterns.patterns[9].second, open_quote));
  // Only the first assignment, bytes 6 to 14, is reported. The second comes after the search that
  // could not finish.
  text = "token=abcdefg1 " + open_quote + " token=abcdefg2 " + aws;
  aws_at = text.size() - aws.size();
  EXPECT_EQ(scan_secrets(text, false),
            (std::vector<Span>{{6, 14, kAssignment}, {aws_at, text.size(), "aws_key"}}));

  // A value the second placeholder test cannot finish with.
  const std::string value = std::string(3000, 'x') + "1-";
  // A value of 3000 x's, a digit and a hyphen makes the placeholder phrase search fail. The value
  // is then reported as an assignment rather than rejected.
  ASSERT_TRUE(fails(patterns.placeholder_phrase, value));
  text = "token=" + value;
  EXPECT_EQ(scan_secrets(text, false), (std::vector<Span>{{6, text.size(), kAssignment}}));
}

TEST(FindPasswordAssignmentsTest, GoesOnWhereTheWholePatternGivesUp) {
  // The whole pattern reaches its limit at the first key word of this text.
  std::string text;
  // 170,000 copies of "token:" make the whole pattern, with its match limit of 1,000,000, return
  // an error at the first key word.
  for (int i = 0; i < 170'000; ++i) text += "token:";
  text += "\ntoken=abcdefg1";
  auto subject = Subject::check(text);
  ASSERT_TRUE(subject);
  const Pattern whole =
      Pattern::fixed(kPasswordAssignment, {.caseless = false, .match_limit = 1'000'000});
  ASSERT_FALSE(whole.find(*subject));
  Assignments found = find_password_assignments(*subject);
  EXPECT_TRUE(found.complete);
  // The last line, "token=abcdefg1", is 14 bytes long. So the match starts 14 bytes from the end,
  // and its value starts 6 bytes later.
  size_t at = text.size() - 14;
  // An Assignment lists the match's start and end, then the value's start and end, as built at
  // 1124.
  EXPECT_EQ(found.found, (std::vector<Assignment>{{at, text.size(), at + 6, text.size()}}));
}

// Texts made of key words, separators and value pieces, searched by the
// whole pattern and by the linear form.
class AssignmentTextGenerator {
 public:
  std::string next() {
    std::string text;
    // Each text has between 1 and 24 pieces. Each piece is a key word one time in four, a
    // separator one time in four, and a value piece otherwise.
    size_t pieces = pick(24) + 1;
    for (size_t i = 0; i < pieces; ++i) {
      switch (pick(4)) {
        case 0:
          text += kKeys[pick(std::size(kKeys))];
          break;
        case 1:
          text += kSeparators[pick(std::size(kSeparators))];
          break;
        default:
          text += kPieces[pick(std::size(kPieces))];
          break;
      }
    }
    return text;
  }

 private:
  // Uniform over 0 to n - 1; n must be at least 1.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  static constexpr const char* kKeys[] = {
      "password",
      "PassWord",
      "passwd",
      "pwd",
      "secret",
      "TOKEN",
      "token",
      "api_key",
      "api-key",
      "ApiKey",
      "to\xe2\x84\xaa"
      "en",  // KELVIN SIGN folds to k
      "publickeytoken",
      "PublicKeyToken",
      "pass",
      "apikeytoken",
  };
  // Separators mix colons, equals signs, whitespace and quote marks, alone and combined, so both
  // quoted and bare values arise.
  static constexpr const char* kSeparators[] = {":",
                                                "=",
                                                " ",
                                                "\t",
                                                "\"",
                                                "'",
                                                " : ",
                                                "\":",
                                                "'=",
                                                "= \"",
                                                ": '",
                                                ":\xe2\x80\x9c",
                                                "=\xe2\x80\x98"};
  // Value pieces include lone quotes and brackets, punctuation, digits, multi-byte UTF-8
  // characters and already quoted values, so values open, close and end at many different places.
  static constexpr const char* kPieces[] = {
      "abc",
      "a1",
      "12345678",
      "x",
      "ab-cd",
      "\xe2\x80\x98",
      "\xe2\x80\x99",
      "\xe2\x80\x9c",
      "\xe2\x80\x9d",
      ",",
      ";",
      "(",
      ")",
      "[",
      "]",
      "{",
      "}",
      ".",
      "\n",
      "\xd9\xa3",
      "\xc5\xbf",
      "\xe2\x84\xaa",
      "\xc3\xa9",
      "_",
      "-",
      "$",
      "/",
      "xyz9",
      "ABCDEFGH",
      "\xc2\xa0",
      "\"",
      "'",
      "Qw3rty",
      "s3cr3tv4lue",
      "'abcdef'",
      "\"s3cr3t\"",
      "\xe2\x80\x9c"
      "abc.def\xe2\x80\x9c",
  };
  // A fixed seed makes every run generate the same texts, so a failure can be repeated.
  std::mt19937 rng_{20240617};
};

TEST(FindPasswordAssignmentsTest, SameAsTheWholePatternOnGeneratedTexts) {
  const Pattern whole =
      Pattern::fixed(kPasswordAssignment, {.caseless = false, .match_limit = 1'000'000});
  AssignmentTextGenerator generator;
  size_t quoted = 0, bare = 0, texts_without = 0;
  for (int i = 0; i < 30'000; ++i) {
    std::string text = generator.next();
    auto subject = Subject::check(text);
    ASSERT_TRUE(subject);
    std::vector<Assignment> want;
    // Each search starts where the previous match ended, which gives the whole pattern's
    // non-overlapping matches in order.
    for (size_t from = 0;;) {
      auto m = whole.find(*subject, from);
      ASSERT_TRUE(m) << text;
      if (!*m) break;
      // The value is whichever of groups 2 and 3 matched.
      Range value = (*m)->group(2).matched() ? (*m)->group(2) : (*m)->group(3);
      want.push_back({(*m)->start(), (*m)->end(), value.start, value.end});
      from = (*m)->end();
    }
    Assignments got = find_password_assignments(*subject);
    ASSERT_TRUE(got.complete) << text;
    ASSERT_EQ(got.found, want) << text;
    // A match that ends past its value counts as quoted, and any other counts as bare.
    for (const Assignment& a : want) (a.end > a.value_end ? quoted : bare)++;
    if (want.empty()) ++texts_without;
  }
  // The texts do exercise both forms and the texts without any assignment.
  EXPECT_GT(quoted, 500u);
  EXPECT_GT(bare, 500u);
  EXPECT_GT(texts_without, 5'000u);
}

}  // namespace
}  // namespace kivo::detect
