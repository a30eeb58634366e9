// Whether one value, as written, has the shape of an identifier: an e-mail
// address, an IBAN, a payment card number or a phone number. The column
// classifier counts values by these tests, and a table's first record is
// data rather than a header when one of its cells passes them. The patterns
// are compiled once per process; every test may run on several threads.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

// One "@" with text around it and a dot after it; no white space.
bool is_email_shape(std::string_view value);
// Two capitals, two digits, 10 to 30 capitals or digits, once the spaces
// (U+0020 only) are taken out.
bool is_iban_shape(std::string_view value);
// 13 to 19 ASCII digits, written with nothing but spaces and hyphens between
// them, that pass the Luhn check.
bool is_card_shape(std::string_view value);
// Counting from the last ASCII digit of `text` (other characters are passed
// over), every second digit is doubled (9 taken off a double above 9); the
// sum must be divisible by 10. False without a digit.
bool passes_luhn(std::string_view text);
// 7 to 22 digits, blanks, parentheses, hyphens and dots after an optional
// "+", holding 7 to 15 ASCII digits and either a separator or 10 digits at
// least; a plain decimal number ("-12.345678", "1700000000.25") is no phone.
bool is_phone_shape(std::string_view value);

// The ASCII digits 0 to 9 of `text`, in order; every other character,
// other decimal digits included, is dropped.
std::string digits_only(std::string_view text);

}  // namespace kivo
