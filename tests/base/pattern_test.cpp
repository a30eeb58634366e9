/*
 * Checks Pattern and Subject by running real searches and comparing the byte spans of the matches.
 * A test builds a Subject through checked, which throws on text that is not UTF-8, gets a Pattern
 * from compile or fixed, and runs find, find_all or search against that Subject. By default the
 * engine's \w, \s, \d and \b are rewritten to the system's Unicode meaning. The tests probe that
 * rewriting, how find_all steps past empty matches, searches from an offset, compile errors and
 * match-limit errors, escaping, and one Pattern shared by several threads. A Pattern made with
 * as_written keeps the engine's own class meanings instead.
 */
#include "base/pattern.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kivo {
namespace {

using Spans = std::vector<std::pair<size_t, size_t>>;

// Every search needs a Subject, so a test text that fails the UTF-8 check throws here. It then
// cannot pass as an error value that the test never looks at.
Subject checked(const std::string& text) {
  auto s = Subject::check(text);
  if (!s) throw InternalFailure("test subject is not UTF-8");
  return *s;
}

// Reduces a find_all result to (start, end) byte pairs so that cases compare as plain vectors. A
// matching error throws InternalFailure with the engine's message, so the calling test fails
// instead of seeing an empty result.
Spans spans(const Pattern& p, const std::string& text) {
  auto all = p.find_all(checked(text));
  if (!all) throw InternalFailure(all.error().message());
  Spans out;
  for (const Match& m : *all) out.emplace_back(m.start(), m.end());
  return out;
}

// Each case compiles through Pattern::compile and lists every match in byte offsets. In the first
// case e, U+0301 (two bytes), t and é (two bytes) make 0..6, the space is byte 6 and x is 7..8, so
// the combining mark keeps the word whole.
TEST(PatternTest, ClassesHaveTheSystemsMeaning) {
  struct Case {
    std::string pattern, text;
    Spans want;
  };
  const Case cases[] = {
      // \w takes combining marks and connector punctuation; ² is not a word character.
      {"\\w+", "e\u0301t\u00e9 x", {{0, 6}, {7, 8}}},
      {"\\w+", "a\u203Fb", {{0, 5}}},  // undertie: Pc
      {"\\w+", "x\u00B2", {{0, 1}}},
      {"\\w+", "\u2160\u0345", {{0, 5}}},  // Nl and an Alphabetic mark
      {"\\w+", "a\u200Db", {{0, 5}}},      // zero width joiner: Join_Control
      {"\\W+", "e\u0301\u00B2!", {{3, 6}}},
      {"[\\w.+-]+", "a\u0301.b+c-d!", {{0, 9}}},
      {"[^\\w]+", "ab \u00B2c", {{2, 5}}},
      // \s is White_Space: U+00A0 and U+2003 are, U+180E and U+200B are not.
      {"\\s", "a\u00A0b\u2003c\u180Ed\u200Be\u0085", {{1, 3}, {4, 7}, {16, 18}}},
      {"\\S+", "a\u180Eb c", {{0, 5}, {6, 7}}},
      {"[^\\s<>\"']+", "x\u00A0y<z", {{0, 1}, {3, 4}, {5, 6}}},
      // \b and \B over that class, also around non-ASCII letters and marks.
      {"\\b\\w", "\u00E9t\u00E9 d\u00E9j\u00E0", {{0, 2}, {6, 7}}},
      {"\\bt\\b", "t \u00E9t t\u0301 t\u00B2", {{0, 1}, {10, 11}}},
      {"\\Bt", "t \u00E9t", {{4, 5}}},
      {"\\b", "ab", {{0, 0}, {2, 2}}},
      // \d is any decimal digit.
      {"\\d+", "\u0661\u0662\u0663 12 \u00B2", {{0, 6}, {7, 9}}},
      // $ is the very end only; . does not take a line feed unless (?s).
      {"c$", "abc\n", {}},
      {"c$", "abc", {{2, 3}}},
      {"(?m)c$", "abc\nc", {{2, 3}, {4, 5}}},
      {"a.b", "a\nb a\u00E9b", {{4, 8}}},
      {"(?s)a.b", "a\nb", {{0, 3}}},
      {"^a", "aa", {{0, 1}}},
      // Unicode case-insensitivity.
      {"(?i)k", "k K \u212A", {{0, 1}, {2, 3}, {4, 7}}},
      {"(?i)\u00E9t\u00E9", "\u00C9T\u00C9", {{0, 5}}},
      {"(?i)\u03C3", "\u03A3\u03C2", {{0, 2}, {2, 4}}},
      // Escaped and quoted backslashes are left alone; \p{...} names too.
      {"\\\\w", "\\w w", {{0, 2}}},
      {"\\Q\\w\\E", "a\\w", {{1, 3}}},
      {"[\\Q\\w\\E]+", "w\\x", {{0, 2}}},
      {"\\p{White_Space}", "a b", {{1, 2}}},
      {"[\\\\w]+", "a\\w", {{1, 3}}},
      {"(?#[)\\w", "\u0301", {{0, 2}}},
      {"(?x) \\w # [ not a class\n \\w", "a\u0301", {{0, 3}}},
      {"(?x: a )#[\\w]", "a#\u0301", {{0, 4}}},
      {"[[:digit:]\\w]+", "1a\u0301", {{0, 4}}},
      {"[[:]\\w", ":\u0301", {{0, 3}}},  // "[:" without ":]" is no POSIX class
      // A class holding \W becomes a group with the same meaning.
      {"[\\Wa]+", "ba!\u00B2c", {{1, 5}}},
      {"[^\\Wa]+", "ba!\u00E9", {{0, 1}, {3, 5}}},
      {"[\\W^]+", "a^b", {{1, 2}}},
      {"[\\W]", "a-", {{1, 2}}},
      {"[^\\W]", "-a", {{1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    Result<Pattern> p = Pattern::compile(c.pattern);
    // compile reports a bad pattern as an error value; printing its message shows which rewritten
    // class failed to compile.
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(spans(*p, c.text), c.want) << testing::PrintToString(c.text);
  }
}

// After an empty match the search moves on by a whole character, not a byte. In "é€" é takes two
// bytes and € three, so the empty matches fall at 0, 2 and 5 and never inside a character.
TEST(PatternTest, FindAllStepsOverEmptyMatchesByCharacter) {
  struct Case {
    std::string pattern, text;
    Spans want;
  };
  const Case cases[] = {
      {"x*", "", {{0, 0}}},
      {"x*", "\u00E9\u20AC", {{0, 0}, {2, 2}, {5, 5}}},
      {"a*", "baaa", {{0, 0}, {1, 4}}},  // no empty match where a match ended
      {"a*", "ab", {{0, 1}, {2, 2}}},
      {"|a", "a", {{0, 0}, {1, 1}}},  // leftmost-first: the empty alternative wins
      {"\\b", "\u00E9 \u00E9", {{0, 0}, {2, 2}, {3, 3}, {5, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Pattern::fixed throws on a bad pattern, so these cases need no separate compile check.
    EXPECT_EQ(spans(Pattern::fixed(c.pattern), c.text), c.want) << testing::PrintToString(c.text);
  }
}

// Offsets count UTF-8 bytes. The two å take 0..4 and the space is byte 4, so the word starts at 5;
// é, t and é take 5..10, the hyphen 10..11, and 42 ends at 13.
TEST(PatternTest, OffsetsAreBytes) {
  Pattern p = Pattern::fixed("(?P<word>\\p{L}+)-(\\d+)");
  std::string text = "\u00E5\u00E5 \u00E9t\u00E9-42";
  auto m = p.find(checked(text));
  ASSERT_TRUE(m && *m);
  const Match& match = **m;
  EXPECT_EQ(match.start(), 5u);
  EXPECT_EQ(match.end(), 13u);
  EXPECT_EQ(match.text(text), "\u00E9t\u00E9-42");
  EXPECT_EQ(match.text(text, "word"), "\u00E9t\u00E9");
  EXPECT_EQ(match.group("word").start, 5u);
  EXPECT_EQ(match.text(text, 2), "42");
  EXPECT_EQ(p.group_number("word"), 1u);
  // An unknown name gives npos from group_number, while group with that name throws, as the last
  // check shows.
  EXPECT_EQ(p.group_number("none"), std::string_view::npos);
  EXPECT_EQ(p.group_count(), 2u);
  EXPECT_THROW(match.group("none"), InternalFailure);
}

TEST(PatternTest, UnsetGroupsAndNamedGroups) {
  // The two named groups sit in different alternatives, so each match leaves one of them unset.
  Pattern p = Pattern::fixed("(?:\"(?P<quoted>[^\"]+)\"|(?P<bare>\\w+))");
  std::string text = "\"a b\" c";
  auto all = p.find_all(checked(text));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  const Match& first = (*all)[0];
  const Match& second = (*all)[1];
  EXPECT_EQ(first.text(text, "quoted"), "a b");
  // An unset group reports not matched and reads as empty text, by name and by number alike; group
  // 1 is quoted.
  EXPECT_FALSE(first.group("bare").matched());
  EXPECT_EQ(first.text(text, "bare"), "");
  EXPECT_FALSE(second.group(1).matched());
  EXPECT_EQ(second.text(text, "bare"), "c");
}

TEST(PatternTest, FindFromAnOffsetSeesEarlierText) {
  std::string text = "ab1 b2";
  Subject s = checked(text);
  Pattern after_letter = Pattern::fixed("(?<=a)b\\d");
  // A search from an offset keeps the text before it as context: the lookbehind sees the a at byte
  // 0 and matches b1 at 1.
  auto m = after_letter.find(s, 1);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->start(), 1u);
  // \b sees the letter before the offset: there is no boundary at 1.
  auto w = Pattern::fixed("\\b\\w").find(s, 1);
  ASSERT_TRUE(w && *w);
  // b at 1 follows a and 1 at 2 follows b, so neither starts a word; the space at 3 is not a word
  // character, so the first boundary before a word character is at 4.
  EXPECT_EQ((*w)->start(), 4u);
  // ^ is the start of the text, not of the search.
  auto caret = Pattern::fixed("^b").find(s, 1);
  ASSERT_TRUE(caret);
  EXPECT_FALSE(*caret);
  // At text.size() the empty end is still a place to search. One past it gives no match rather
  // than an error, while byte 1 of the two-byte é throws.
  auto end = Pattern::fixed("$").find(s, text.size());
  ASSERT_TRUE(end && *end);
  EXPECT_EQ((*end)->start(), text.size());
  auto past = Pattern::fixed("").find(s, text.size() + 1);
  ASSERT_TRUE(past);
  EXPECT_FALSE(*past);
  std::string wide = "\u00E9a";
  EXPECT_THROW((void)Pattern::fixed("a").find(checked(wide), 1), InternalFailure);
}

TEST(PatternTest, CaselessOption) {
  // The caseless option matches É and the Kelvin sign: É (2 bytes) plus the sign (3 bytes) is
  // 0..5, and after the space é and K take 6..9.
  Pattern p = Pattern::fixed("\u00E9k", {.caseless = true});
  EXPECT_EQ(spans(p, "\u00C9\u212A \u00E9K"), (Spans{{0, 5}, {6, 9}}));
}

TEST(PatternTest, SubjectRefusesInvalidUtf8) {
  // Each of these texts is refused with the same message, while the empty text and a well-formed
  // two-byte character pass.
  const std::string bad[] = {"\xC0\x80", "a\xED\xA0\x80", "\xE2\x82", "\xFF"};
  for (const std::string& text : bad) {
    auto s = Subject::check(text);
    ASSERT_FALSE(s) << testing::PrintToString(text);
    EXPECT_EQ(s.error().message(), "invalid UTF-8");
  }
  EXPECT_TRUE(Subject::check(""));
  EXPECT_TRUE(Subject::check("\u00E9"));
}

TEST(PatternTest, CompileErrorsAreReported) {
  struct Case {
    std::string pattern;
    std::string want;  // the message
  };
  // Offsets in messages count bytes of the pattern as written. In \w\w( the classes are rewritten
  // before compiling, yet the error stays at 5, the end of the five-byte text.
  const Case cases[] = {
      {"(ab", "invalid pattern at offset 3: missing closing parenthesis"},
      // The offset is that of the pattern as written, not of its rewriting.
      {"\\w\\w(", "invalid pattern at offset 5: missing closing parenthesis"},
      {"\\b[", "invalid pattern at offset 3: missing terminating ] for character class"},
      {"a{2,1}", "invalid pattern at offset 5: numbers out of order in {} quantifier"},
      {"\\C", "invalid pattern at offset 2: using \\C is disabled by the application"},
  };
  for (const Case& c : cases) {
    auto p = Pattern::compile(c.pattern);
    ASSERT_FALSE(p) << c.pattern;
    EXPECT_EQ(p.error().message(), c.want);
  }
  // A pattern that is not UTF-8 fails to compile, and fixed turns any compile failure into an
  // InternalFailure.
  EXPECT_FALSE(Pattern::compile("\xFF"));
  EXPECT_THROW(Pattern::fixed("(ab"), InternalFailure);
}

// Forty a's and then b make the nested repetition backtrack far past the limit. With a limit of
// 10000, find, find_all and search each return an error rather than no match. The (*NO_JIT) form
// checks the same outside the JIT.
TEST(PatternTest, ResourceLimitIsAnErrorNotNoMatch) {
  std::string text(40, 'a');
  text += 'b';
  Subject s = checked(text);
  for (const char* pattern : {"(a+)+$", "(*NO_JIT)(a+)+$"}) {
    SCOPED_TRACE(pattern);
    Pattern p = Pattern::fixed(pattern, {.match_limit = 10000});
    auto m = p.find(s);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "pattern matching failed: match limit exceeded");
    auto all = p.find_all(s);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message(), "pattern matching failed: match limit exceeded");
    auto any = p.search(s);
    ASSERT_FALSE(any);
  }
  // The default limit stops the same runaway search.
  auto runaway = Pattern::fixed("(a+)+$").find(s);
  ASSERT_FALSE(runaway);
  EXPECT_EQ(runaway.error().message(), "pattern matching failed: match limit exceeded");
  // Below the limit the same pattern finishes and finds nothing.
  Pattern p = Pattern::fixed("(a+)+$", {.match_limit = 10000});
  auto m = p.find(checked("aaab"));
  ASSERT_TRUE(m);
  EXPECT_FALSE(*m);
}

// A group repeated once per character of a long literal outgrows the JIT
// stack; the search still completes.
TEST(PatternTest, LongRepetitionsComplete) {
  // "x = '" is five bytes, so the literal opened by the quote at byte 4 runs to the end; each of
  // its 2^20 characters is one turn of the group.
  std::string plain = "x = '" + std::string(1 << 20, 'a') + "'";
  std::string doubled = "x = '";
  while (doubled.size() < (1 << 20)) doubled += "ab''";
  doubled += "'";
  struct Case {
    const char* pattern;
    const std::string& text;
  };
  const Case cases[] = {
      {"'(?:[^']|'')*'", plain},
      {"'(?:[^']++|'')*'|-?\\d+(?:\\.\\d+)?", doubled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // The one match must be the whole literal, from its opening quote at byte 4 to the end of the
    // text.
    EXPECT_EQ(spans(Pattern::fixed(c.pattern), c.text), (Spans{{4, c.text.size()}}));
  }
}

TEST(PatternTest, EscapedTextStandsForItself) {
  // The text holds NUL, every ASCII code from 0x01 through 0x7E and three non-ASCII characters.
  // Escaped, it must match only itself, so inside the x's it starts at 1 and ends one past its own
  // length.
  std::string text(1, '\0');
  for (char c = 0x01; c < 0x7F; ++c) text.push_back(c);
  text += "\u00E9\u212A\u2019";
  Pattern p = Pattern::fixed(Pattern::escape(text));
  auto m = p.find(checked("x" + text + "x"));
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->start(), 1u);
  EXPECT_EQ((*m)->end(), text.size() + 1);
  // Dot and star get a backslash, while letters, digits and underscore are left as they are.
  EXPECT_EQ(Pattern::escape("a.b*c_1"), "a\\.b\\*c_1");
  // Escaped text keeps its meaning in extended mode and under (?i).
  for (std::string spaced : {"a b#c", "a\tb\u2028c\u0085d\u200Ee"}) {
    Pattern x = Pattern::fixed("(?x)" + Pattern::escape(spaced));
    EXPECT_EQ(spans(x, spaced), (Spans{{0, spaced.size()}})) << spaced;
  }
  // (?i) lets A match a, but the escaped dot still matches only a dot, so "aX" does not match.
  EXPECT_EQ(spans(Pattern::fixed("(?i)" + Pattern::escape("A.")), "a. aX"), (Spans{{0, 2}}));
}

// Four threads run find_all on one Pattern and one Subject twenty times each. Each thread writes
// only its own counts slot, and every round must find all 200 name@host pairs.
TEST(PatternTest, SharedBetweenThreads) {
  Pattern p = Pattern::fixed("(?P<w>\\w+)@\\w+");
  std::string text;
  for (int i = 0; i < 200; ++i) text += "n\u00E9" + std::to_string(i) + "@h\u00F6st ";
  Subject s = checked(text);
  std::vector<size_t> counts(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < counts.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        auto all = p.find_all(s);
        counts[t] = all ? all->size() : 0;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t c : counts) EXPECT_EQ(c, 200u);
}

// Every constant pattern text of the system compiles.
TEST(PatternTest, SystemPatternsCompile) {
  const char* const texts[] = {
      // SQL literals and the value rewriter's pieces.
      "'(?:[^']++|'')*'|-?\\d+(?:\\.\\d+)?",
      "'(?:[^']|'')*'",
      "(?i)(?:(?:LOWER|UPPER|TRIM)\\s*\\(\\s*)(?P<ref>(?:[A-Za-z_][A-Za-z0-9_]*\\.)?[\"`\\[]?"
      "(?P<col>first_name|email)[\"`\\]]?)(?:\\s*\\))\\s*(?P<op>==|!=|<>|=)\\s*"
      "(?P<v>(?:'(?:[^']|'')*'|-?\\d+(?:\\.\\d+)?))(?P<tail>[^\\w.]|$)",
      "(?i)(?P<ref>(?:[A-Za-z_][A-Za-z0-9_]*\\.)?[\"`\\[]?(?P<col>a\\.b)[\"`\\]]?)\\s+"
      "(?P<op>NOT\\s+IN|IN)\\s*\\(\\s*(?P<vals>(?:'(?:[^']|'')*'|-?\\d+(?:\\.\\d+)?)"
      "(?:\\s*,\\s*(?:'(?:[^']|'')*'|-?\\d+(?:\\.\\d+)?))*)\\s*\\)",
      "(?i)(?P<ref>(?:[A-Za-z_][A-Za-z0-9_]*\\.)?[\"`\\[]?(?P<col>x)[\"`\\]]?)\\s+"
      "(?P<op>NOT\\s+LIKE|LIKE)\\s+(?P<v>'(?:[^']|'')*')",
      "(?is)^.*oma.$",
      // Free-text scanner.
      "[\\w.+-]+@[\\w-]+(?:\\.[\\w-]+)+",
      "\\b(?:https?://|www\\.)[^\\s<>\"']+",
      "\\b(?:\\d{1,3}\\.){3}\\d{1,3}\\b",
      "\\b(?:[0-9A-Fa-f]{1,4}:){2,7}[0-9A-Fa-f]{0,4}(?::[0-9A-Fa-f]{1,4})*\\b",
      "\\b[A-Z]{2}\\d{2}(?:[ ]?[A-Z0-9]){10,30}\\b",
      "\\b\\p{L}{1,3}[ ]?\\d{2}(?:[ ]?[\\p{Lu}\\d]){10,30}\\b",
      "\\b\\d(?:[ -]?\\d){12,18}\\b",
      "(?:\\+|\\b)\\d[\\d ().-]{5,}\\d\\b",
      "\\d{6,}",
      "\\w[\\w'\u2019-]*",
      "^(?:\\d{4}[-./]\\d{1,2}[-./]\\d{1,2}|\\d{1,2}[-./]\\d{1,2}[-./]\\d{4})$",
      "(?:\"([^\"<>\\n]{2,60})\"|((?:\\p{Lu}[\\w'\u2019.-]*,?[ \\t]+){0,3}\\p{Lu}[\\w'\u2019.-]*))"
      "[ \\t]*<[^<>\\s@]+@[^<>\\s]+>",
      // Document patterns and the month-word template.
      "\\b(?:\\d{1,2}[/.-]\\d{1,2}[/.-]\\d{2,4}|\\d{4}[/.-]\\d{1,2}[/.-]\\d{1,2})\\b",
      "\\p{L}{4,}",
      "(?i)\\b(\\p{L}{3,12})\\s+(?:\\p{L}{1,3}\\s+)?(?:19|20)\\d{2}\\b",
      "\\p{L}{3,}",
      "(?i)(?:\\b\\d{1,2}\\s+(?:\\p{L}{1,3}\\s+)?)?\\b(?:januar|mai)\\b"
      "(?:-\\d{2}\\b|(\\s+\\p{L}{1,3})\\s+(?:19|20)\\d{2}\\b)?",
      // Credential patterns with look-around and a back-reference.
      "\\beyJ[A-Za-z0-9_-]{10,}\\.eyJ[A-Za-z0-9_-]{10,}\\.[A-Za-z0-9_-]{10,}\\b",
      "[0-9A-Za-z_-]{35}(?![0-9A-Za-z_-])",
      "(?i)(?<!publickey)(?:password|passwd|pwd|secret|token|api[_-]?key)[\"']?[ \\t]*[:=][ \\t]*"
      "(?:([\"'\u2018\u2019\u201C\u201D])([^\"'\u2018\u2019\u201C\u201D\\s]{6,})\\1|"
      "(?=[^\\s\"',;()]*\\d)(?=[^\\s\"',;()]*[A-Za-z])([^\\s\"',;()\\[\\]{}.]{8,})"
      "(?![^\\s\"',;()\\[\\]{}])(?![.(\\[]))",
      "(?i)^(?:x+|\\*+|\\.+|<[^>]*>|\\{[^}]*\\}|\\[[^\\]]*\\]|\\$\\{?\\w+\\}?|your[_-]?\\w*|"
      "example\\w*|changeme|password|secret|token|none|null|true|false|undefined|"
      "process\\.env\\.\\w+|os\\.environ.*|env\\(.*)$",
      "(?i)^(?:(?:your|insert|enter|my)[_\\- ]?\\w*|x{4,}\\w*|\\*+|\\$?\\{?\\w+\\}?_?"
      "(?:KEY|TOKEN|SECRET))$",
      "^[A-Z_\\-]+$",
  };
  for (const char* text : texts) {
    // fixed throws on a compile failure, so the absence of a throw is the whole check.
    EXPECT_NO_THROW(Pattern::fixed(text)) << text;
  }
}

// A few of those patterns on the texts they are written for, where the
// rewriting of \w, \b and \s decides the outcome.
TEST(PatternTest, SystemPatternsMatch) {
  struct Case {
    std::string pattern, text;
    Spans want;
  };
  // In the first case [\w.+-] takes the period and plus into the local part. jörg.m+x is 9 bytes,
  // @ makes 10, büro.example.de ends at 26, and the trailing comma is left out.
  const Case cases[] = {
      {"[\\w.+-]+@[\\w-]+(?:\\.[\\w-]+)+", "j\u00F6rg.m+x@b\u00FCro.example.de,", {{0, 26}}},
      {"\\b(?:https?://|www\\.)[^\\s<>\"']+",
       "see www.a.no/x.\u00A0next <http://b.c>",
       {{4, 15}, {23, 33}}},
      {"\\b(?:[0-9A-Fa-f]{1,4}:){2,7}[0-9A-Fa-f]{0,4}(?::[0-9A-Fa-f]{1,4})*\\b",
       "at 12:30:45 or 12:30",
       {{3, 11}}},
      {"\\b\\d(?:[ -]?\\d){12,18}\\b", "4111 1111 1111 1111", {{0, 19}}},
      {"(?:\\+|\\b)\\d[\\d ().-]{5,}\\d\\b", "ref AB1234567 tel +47 22 33 44 55", {{18, 33}}},
      {"\\d{6,}", "ref AB1234567", {{6, 13}}},
      {"\\w[\\w'\u2019-]*",
       "O\u2019Neil's d\u00E9j\u00E0-vu \u00B2x",
       {{0, 10}, {11, 20}, {23, 24}}},
      {"'(?:[^']++|'')*'|-?\\d+(?:\\.\\d+)?",
       "x IN ('it''s', -1.5, 'b'",
       {{6, 13}, {15, 19}, {21, 24}}},
      {"'(?:[^']++|'')*'", "'ab''", {{0, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(spans(Pattern::fixed(c.pattern), c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace kivo

namespace kivo {
namespace {

// A pattern written for another engine keeps PCRE2's own class meanings: the
// byte-level split of a tokenizer on mixed scripts and runs of spaces.
TEST(PatternTest, AsWrittenKeepsTheEnginesMeaning) {
  // With as_written the tokenizer keeps the engine's classes. Hello is 0..5. Of the two spaces,
  // only the first is taken, by \s+(?!\S) at 5..6. The second space joins wörld (w, two-byte ö,
  // rld) as 6..13.
  Pattern split = Pattern::fixed(
      R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)",
      {.as_written = true});
  EXPECT_EQ(
      spans(split, "Hello  w\u00F6rld's \u65E5\u672C\u8A9E \u0661\u0662\u0663\tx\u00B2  \n end"),
      (Spans{{0, 5},
             {5, 6},
             {6, 13},
             {13, 15},
             {15, 25},
             {25, 32},
             {32, 33},
             {33, 34},
             {34, 36},
             {36, 39},
             {39, 43}}));
  // \w: letters and numbers as written; the system's meaning leaves out ².
  EXPECT_EQ(spans(Pattern::fixed("\\w+", {.as_written = true}), "x\u00B2"), (Spans{{0, 3}}));
  // Without as_written the rewritten \w leaves ² out, so only x matches.
  EXPECT_EQ(spans(Pattern::fixed("\\w+"), "x\u00B2"), (Spans{{0, 1}}));
  // A compile error under as_written is reported in the same form, with the byte offset of the
  // pattern as written.
  auto bad = Pattern::compile("a(", {.as_written = true});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid pattern at offset 2: missing closing parenthesis");
}

}  // namespace
}  // namespace kivo
