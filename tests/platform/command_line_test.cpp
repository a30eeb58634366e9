/*
 * Checks split_command_line against one table of command lines, given once as UTF-8 text and once
 * widened to UTF-16, with the same executable path used when the line is empty. The program name
 * follows looser rules than later arguments: quotes toggle and backslashes stay literal.
 * arguments_from then turns argv into UTF-8 strings, dropping the program name and refusing any
 * entry that is not valid UTF-8.
 */
#include "platform/command_line.hpp"

#include <gtest/gtest.h>

namespace kivo::platform {
namespace {

struct Case {
  std::string line;
  std::vector<std::string> want;  // program name first
};

// Shared by the UTF-8 and UTF-16 tests, so each case must hold only ASCII or two-byte UTF-8
// letters, the only ones widen handles.
const Case kCases[] = {
    {"", {"C:\\kivo\\kivo-data.exe"}},
    {"prog", {"prog"}},
    {"prog a b", {"prog", "a", "b"}},
    {"prog \t a \t b \t", {"prog", "a", "b"}},
    // The program name: quotes toggle and vanish, backslashes stay plain.
    {"\"C:\\Program Files\\kivo-data.exe\" import x",
     {"C:\\Program Files\\kivo-data.exe", "import", "x"}},
    {"C:\\a\\\"b c\"\\d.exe x", {"C:\\a\\b c\\d.exe", "x"}},
    {"\"a\\\" b", {"a\\", "b"}},
    {"  a", {"", "a"}},
    // Two backslashes before a closing quote keep one; three before a quote
    // give one backslash and a literal quote.
    {"prog \"a b\\\\\" c", {"prog", "a b\\", "c"}},
    {"prog a\\\\\\\"b", {"prog", "a\\\"b"}},
    {"prog \\\\\\\\\"a b\"", {"prog", "\\\\a b"}},
    {"prog a\\\\b \\c\\", {"prog", "a\\\\b", "\\c\\"}},
    // Quoting: "" inside quotes is a literal quote and quoting goes on.
    {"prog \"a\"\"b\"", {"prog", "a\"b"}},
    {"prog \"a\"\" b", {"prog", "a\" b"}},
    {"prog a\"b c\"d", {"prog", "ab cd"}},
    {"prog \"unterminated arg", {"prog", "unterminated arg"}},
    {"prog x \"", {"prog", "x", ""}},
    // Empty quoted arguments count, the last one included.
    {"prog \"\" \"\"", {"prog", "", ""}},
    {"prog pdf-text \"\" \"\" \"\"", {"prog", "pdf-text", "", "", ""}},
    {"prog \"\"", {"prog", ""}},
    {"prog \"\"  ", {"prog", ""}},
    {"prog a\"\"", {"prog", "a"}},
    {"prog \"\u00e4 \u00f6\" \u00fc", {"prog", "\u00e4 \u00f6", "\u00fc"}},
};

// Decodes UTF-8 just far enough for the table: ä, C3 A4, becomes ((0x03) << 6) | 0x24 = 0xE4.
std::u16string widen(std::string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
    } else {  // the table's only non-ASCII letters are two-byte sequences
      out.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (text[i + 1] & 0x3F)));
      i += 2;
    }
  }
  return out;
}

TEST(CommandLineTest, SplitsUtf8Lines) {
  for (const Case& c : kCases) {
    EXPECT_EQ(split_command_line(c.line, "C:\\kivo\\kivo-data.exe"), c.want) << c.line;
  }
}

TEST(CommandLineTest, SplitsUtf16Lines) {
  for (const Case& c : kCases) {
    std::vector<std::u16string> want;
    for (const std::string& entry : c.want) want.push_back(widen(entry));
    EXPECT_EQ(split_command_line(widen(c.line), u"C:\\kivo\\kivo-data.exe"), want) << c.line;
  }
}

TEST(CommandLineTest, EmptyLineWithoutExecutablePathGivesEmptyName) {
  // With no executable path either, the empty line still yields one entry, an empty name.
  EXPECT_EQ(split_command_line("", ""), std::vector<std::string>{""});
}

TEST(CommandLineTest, ArgumentsMustBeUtf8) {
  // The literal is split after \xbc because c is a hex digit and would otherwise extend the
  // escape.
  const char* good[] = {"kivo-data", "import",
                        "B\xc3\xbc"
                        "cher",
                        ""};
  // argv[0] is checked but not returned, so three arguments come back.
  auto args = arguments_from(4, good);
  ASSERT_TRUE(args) << args.error().message();
  EXPECT_EQ(*args, (std::vector<std::string>{"import",
                                             "B\xc3\xbc"
                                             "cher",
                                             ""}));

  const char* bad_argument[] = {"kivo-data", "import",
                                "B\xfc"
                                "cher"};
  auto refused = arguments_from(3, bad_argument);
  ASSERT_FALSE(refused);
  // The argument is counted by its index in argv, here 2.
  EXPECT_EQ(refused.error().message(), "command-line argument 2 is not valid UTF-8");

  const char* bad_name[] = {"kivo-\xed\xa0\x80"};  // an encoded surrogate
  refused = arguments_from(1, bad_name);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the program's name is not valid UTF-8");
}

}  // namespace
}  // namespace kivo::platform
