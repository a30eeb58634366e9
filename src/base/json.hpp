// JSON values, their text, and a strict reader for records.
// Values are nlohmann's: `Value` keeps object keys sorted, `Record` keeps them
// in insertion order (records with a declared key order). Writing never fails:
// bytes that are not UTF-8 are written as U+FFFD. `Reader` decodes records
// field by field and reports every failure with its line and column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kivo::json {

using Value = nlohmann::json;
using Record = nlohmann::ordered_json;

// One line, no white space between tokens.
std::string compact(const Value& value);
std::string compact(const Record& value);
// Two-space indent, ": " after keys, "[]" and "{}" for empty containers,
// control characters as \b \t \n \f \r or \u00xx, other characters as they
// are, no line feed at the end.
std::string pretty(const Value& value);
std::string pretty(const Record& value);

// A floating-point number as messages name it: the shortest text that reads
// back as it, with ".0" or an exponent ("2.0", "0.001", "1e20", "1.5e-7").
std::string float_text(double value);

// A reader failure: its message, and the byte offset it belongs to once that
// is known. Failures found by a record's own rules (a field missing or given
// twice, too short an array) start without one and take the offset where the
// record ends.
struct ReadError {
  std::string message;
  std::optional<size_t> offset;
};
template <class T = void>
using ReadResult = std::expected<T, ReadError>;

// Reads one JSON text, value by value, as the caller's record types direct.
// White space is blank, tab, line feed and carriage return only. Unknown keys
// of a record are skipped with their values (still checked for syntax).
class Reader {
 public:
  struct Field {
    std::string_view key;
    bool required;
  };
  // Reads the value of fields[i] into the caller's record.
  using FieldReader = std::function<ReadResult<>(size_t)>;
  using ElementReader = std::function<ReadResult<>()>;

  explicit Reader(std::string_view text) : text_(text) {}

  // A record named `name` ("Meta" for "struct Meta"), given either as an
  // object whose keys are the field keys (any order, each at most once) or
  // as an array of the field values in declared order. Fields not given keep
  // what the caller put there (their defaults); a required one not given
  // fails.
  ReadResult<> read_record(std::string_view name, std::span<const Field> fields,
                           const FieldReader& read_field);
  // An array; `read_element` reads each element.
  ReadResult<> read_list(const ElementReader& read_element);
  ReadResult<> read_string(std::string& out);
  // A non-negative integer that fits in 64 bits.
  ReadResult<> read_u64(uint64_t& out);
  ReadResult<> read_bool(bool& out);
  // Consumes a null and yields true; before anything else yields false
  // having consumed only white space.
  ReadResult<bool> read_null();
  // Only white space may follow the value.
  ReadResult<> finish();

  // The failure as an Error: "{message} at line {L} column {C}", the line
  // counted from 1 and the column being the bytes before the offset on its
  // line.
  Error to_error(const ReadError& error) const;

 private:
  struct Number;

  int peek() const;
  int skip_white_space();
  ReadError error_here(std::string message) const;
  ReadError error_at_peek(std::string message) const;
  ReadError positioned(ReadError error) const;

  ReadResult<> enter();
  void leave() { ++depth_left_; }
  ReadResult<bool> has_next_element(bool& first);
  ReadResult<bool> has_next_key(bool& first);
  ReadResult<> read_colon();
  ReadResult<> end_list();
  ReadResult<> end_object();
  ReadResult<> read_record_fields(std::string_view name, std::span<const Field> fields,
                                  const FieldReader& read_field, bool as_object);

  ReadResult<> parse_ident(std::string_view rest);
  ReadResult<> parse_string(std::string& out);
  ReadResult<> parse_escape(std::string& out);
  ReadResult<> parse_unicode_escape(std::string& out);
  ReadResult<uint16_t> parse_hex4();
  ReadResult<Number> parse_integer(bool positive);
  ReadResult<Number> parse_number(bool positive, uint64_t significand);
  ReadResult<double> parse_long_integer(bool positive, uint64_t significand);
  ReadResult<double> parse_decimal(bool positive, uint64_t significand, int32_t exponent);
  ReadResult<double> parse_decimal_overflow(bool positive, uint64_t significand, int32_t exponent);
  ReadResult<double> parse_exponent(bool positive, uint64_t significand, int32_t exponent);
  ReadResult<double> parse_exponent_overflow(bool positive, bool zero_significand,
                                             bool positive_exponent);
  ReadResult<double> from_parts(bool positive, uint64_t significand, int32_t exponent);
  ReadError invalid_type(std::string_view expected);

  ReadResult<> skip_value();
  ReadResult<> skip_string();
  ReadResult<> skip_escape();
  ReadResult<> skip_number();
  ReadResult<> skip_decimal();
  ReadResult<> skip_exponent();

  std::string_view text_;
  size_t pos_ = 0;            // offset of the next unread byte
  size_t number_start_ = 0;   // offset of the number being read, its sign included
  int depth_left_ = 128;      // typed records and lists open at once
  std::string scratch_;       // strings read only to be quoted in a message
  std::vector<char> frames_;  // brackets open while a value is skipped
};

}  // namespace kivo::json
