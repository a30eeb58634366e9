#include "platform/command_line.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace kivo::platform {

namespace {

// The rules only look at blanks, tabs, quotes and backslashes, which are the
// same code units in UTF-8 and UTF-16, so one body serves both encodings.
template <class Char>
std::vector<std::basic_string<Char>> split(std::basic_string_view<Char> line,
                                           std::basic_string_view<Char> executable) {
  using String = std::basic_string<Char>;
  constexpr Char kSpace = ' ', kTab = '\t', kQuote = '"', kBackslash = '\\';
  if (line.empty()) return {String(executable)};

  std::vector<String> entries;
  auto blank = [](Char c) { return c == kSpace || c == kTab; };
  size_t i = 0, n = line.size();

  String name;
  bool quoted = false;
  for (; i < n && (quoted || !blank(line[i])); ++i) {
    if (line[i] == kQuote) {
      quoted = !quoted;
    } else {
      name.push_back(line[i]);
    }
  }
  entries.push_back(std::move(name));
  while (i < n && blank(line[i])) ++i;

  String current;
  quoted = false;
  while (i < n) {
    Char c = line[i];
    if (blank(c) && !quoted) {
      entries.push_back(std::move(current));
      current.clear();
      while (i < n && blank(line[i])) ++i;
      continue;
    }
    if (c == kBackslash) {
      size_t run = 0;
      while (i < n && line[i] == kBackslash) ++run, ++i;
      if (i < n && line[i] == kQuote) {
        current.append(run / 2, kBackslash);
        if (run % 2 == 1) {
          current.push_back(kQuote);
          ++i;
        }
        // With an even run the quote is handled below as a quoting quote.
      } else {
        current.append(run, kBackslash);
      }
      continue;
    }
    if (c == kQuote) {
      if (!quoted) {
        quoted = true;
      } else if (i + 1 < n && line[i + 1] == kQuote) {
        current.push_back(kQuote);
        ++i;
      } else if (i + 1 == n) {
        // A closing quote at the very end leaves quoting open, so that an
        // empty quoted last argument ("") still counts as an argument.
        break;
      } else {
        quoted = false;
      }
      ++i;
      continue;
    }
    current.push_back(c);
    ++i;
  }
  if (!current.empty() || quoted) entries.push_back(std::move(current));
  return entries;
}

}  // namespace

std::vector<std::u16string> split_command_line(std::u16string_view line,
                                               std::u16string_view executable) {
  return split(line, executable);
}

std::vector<std::string> split_command_line(std::string_view line, std::string_view executable) {
  return split(line, executable);
}

Result<std::vector<std::string>> arguments_from(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!utf8::valid(arg)) {
      return fail(i == 0 ? std::string("the program's name is not valid UTF-8")
                         : fmt::format("command-line argument {} is not valid UTF-8", i));
    }
    if (i > 0) args.emplace_back(arg);
  }
  return args;
}

}  // namespace kivo::platform
