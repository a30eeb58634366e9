// The program's arguments. On Windows the process receives one command line
// that split_command_line cuts into arguments by the C runtime's rules; on
// this platform the system hands over the list, which replaces the split.
// Either way every argument must be valid Unicode before the program uses it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kivo::platform {

// Splits a whole command line, program name first, into its entries. The
// program name runs to the first blank or tab outside double quotes (quotes
// dropped, backslashes plain). In the other arguments 2n backslashes before a
// double quote give n backslashes and a quoting quote, 2n+1 give n and a
// literal quote; "" inside quotes is a literal quote; other backslashes are
// plain. An empty line gives only `executable` (the running program's path).
std::vector<std::u16string> split_command_line(std::u16string_view line,
                                               std::u16string_view executable);
std::vector<std::string> split_command_line(std::string_view line, std::string_view executable);

// The arguments after the program's name, from the list the system handed
// to main. An entry that is not valid UTF-8, the program's name included, is
// an error naming its position.
Result<std::vector<std::string>> arguments_from(int argc, const char* const* argv);

}  // namespace kivo::platform
