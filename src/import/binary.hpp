// Little-endian reading of the binary workbook formats. Every read is
// checked against the end of its bytes; a short read answers false and
// leaves the cursor where it was.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>

namespace kivo::import {

class ByteCursor {
 public:
  explicit ByteCursor(std::string_view bytes) : bytes_(bytes) {}

  size_t position() const { return pos_; }
  size_t left() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

  bool skip(size_t n) {
    if (n > left()) return false;
    pos_ += n;
    return true;
  }
  bool bytes(size_t n, std::string_view& out) {
    if (n > left()) return false;
    out = bytes_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool u8(uint8_t& out) { return fixed(out); }
  bool u16(uint16_t& out) { return fixed(out); }
  bool u32(uint32_t& out) { return fixed(out); }
  bool f64(double& out) { return fixed(out); }

 private:
  template <class T>
  bool fixed(T& out) {
    static_assert(std::endian::native == std::endian::little);
    if (sizeof(T) > left()) return false;
    std::memcpy(&out, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }

  std::string_view bytes_;
  size_t pos_ = 0;
};

// An RK number (BIFF and BIFF12): a 30-bit integer or the top 30 bits of a
// double, divided by 100 when bit 0 is set. Whole values come as integers.
inline std::variant<int64_t, double> rk_value(uint32_t rk) {
  const bool hundredths = (rk & 1) != 0;
  double value;
  if ((rk & 2) != 0) {
    const auto whole = static_cast<int32_t>(rk) >> 2;  // arithmetic shift keeps the sign
    if (!hundredths) return int64_t{whole};
    value = whole;
  } else {
    value = std::bit_cast<double>(static_cast<uint64_t>(rk & 0xFFFFFFFCu) << 32);
  }
  if (hundredths) value /= 100;
  return value;
}

// Appends UTF-16 code units as UTF-8, a lone surrogate as U+FFFD.
void append_utf16(std::string& out, std::u16string_view units);

}  // namespace kivo::import
