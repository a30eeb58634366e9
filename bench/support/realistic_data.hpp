// Generated data shaped like a new user's own: customers.csv and orders.csv
// of N rows each, and a mailbox of N plain messages between a few thousand
// people. Every value is a function of its row's number and a fixed seed, so
// the files are the same on every run and a note may name another row's
// customer without the rows being kept in memory.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kivo::bench {

// A stable pseudo-random number for (row, field): splitmix64 of both.
inline uint64_t draw(uint64_t row, uint64_t field) {
  uint64_t z = row * 0x9E3779B97F4A7C15ULL + field * 0xD1B54A32D192ED03ULL + 0x2545F4914F6CDD1DULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

inline std::string_view syllable(uint64_t i) {
  static const std::array<std::string, 64> list = [] {
    std::array<std::string, 64> out;
    const char* onsets[] = {"b", "d", "f", "g", "h", "k", "l", "m",
                            "n", "p", "r", "s", "t", "v", "w", "z"};
    const char* vowels[] = {"a", "e", "i", "o"};
    for (size_t i = 0; i < 64; ++i) out[i] = std::string(onsets[i / 4]) + vowels[i % 4];
    return out;
  }();
  return list[i % 64];
}

inline std::string capitalised(std::string text) {
  text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

inline std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

constexpr uint64_t kFirstNames = 3000;
constexpr uint64_t kLastNames = 4000;

// 3,000 distinct first names of two syllables (64^2 are distinct).
inline std::string first_name(uint64_t i) {
  return capitalised(std::string(syllable(i)) + std::string(syllable(i / 64)));
}

// 4,000 distinct last names of three syllables (37 is prime to 64^3).
inline std::string last_name(uint64_t i) {
  const uint64_t k = i * 37 % (64 * 64 * 64);
  return capitalised(std::string(syllable(k)) + std::string(syllable(k / 64)) +
                     std::string(syllable(k / 4096)) + "n");
}

// One customer, row `row` counted from 1.
struct Customer {
  std::string first, last, email, phone, street, city, birth_date, iban;
};

inline std::string iban(uint64_t row) {
  // DE, two check digits, 18 digits; the check digits make it valid (mod 97).
  const std::string bban =
      fmt::format("{:09}{:09}", draw(row, 20) % 1'000'000'000, draw(row, 21) % 1'000'000'000);
  uint64_t rest = 0;
  for (char c : bban + "131400") rest = (rest * 10 + static_cast<uint64_t>(c - '0')) % 97;
  return fmt::format("DE{:02}{}", 98 - rest, bban);
}

inline std::string spaced(std::string_view compact) {
  std::string out;
  for (size_t i = 0; i < compact.size(); ++i) {
    if (i > 0 && i % 4 == 0) out.push_back(' ');
    out.push_back(compact[i]);
  }
  return out;
}

// Mostly international and North American notations; one in ten with a
// slash, which the phone rule does not take, as real columns have some.
inline std::string phone(uint64_t row) {
  const uint64_t n = draw(row, 30);
  switch (n % 10) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
      return fmt::format("+49 1{} {:07}", 70 + n / 10 % 10, n / 100 % 10'000'000);
    case 9:
      return fmt::format("01{}/{:07}", 51 + n / 10 % 29, n / 300 % 10'000'000);
    default:
      return fmt::format("({}) {:03}-{:04}", 201 + n / 10 % 790, n / 7900 % 1000,
                         n / 7'900'000 % 10'000);
  }
}

inline Customer customer(uint64_t row) {
  static const char* const streets[] = {"Lindenweg", "Hauptstraße", "Am Markt",    "Bahnhofstraße",
                                        "Gartenweg", "Schulstraße", "Kirchplatz",  "Bergstraße",
                                        "Mühlenweg", "Parkallee",   "Rosenstraße", "Feldweg"};
  static const char* const cities[] = {"Berlin",    "Hamburg", "München", "Köln",    "Frankfurt",
                                       "Stuttgart", "Leipzig", "Dresden", "Bremen",  "Hannover",
                                       "Nürnberg",  "Bochum",  "Kiel",    "Rostock", "Erfurt"};
  static const char* const domains[] = {"example.org", "example.com", "mail.example.net"};
  Customer c;
  c.first = first_name(draw(row, 1) % kFirstNames);
  c.last = last_name(draw(row, 2) % kLastNames);
  c.email = lowered(fmt::format("{}.{}{}@{}", c.first, c.last, row, domains[draw(row, 3) % 3]));
  c.phone = phone(row);
  c.street = fmt::format("{} {}", streets[draw(row, 4) % 12], 1 + draw(row, 5) % 180);
  c.city = cities[draw(row, 6) % 15];
  c.birth_date = fmt::format("{}-{:02}-{:02}", 1940 + draw(row, 7) % 66, 1 + draw(row, 8) % 12,
                             1 + draw(row, 9) % 28);
  c.iban = iban(row);
  return c;
}

// About 100 characters about the row's own customer or another of `rows`,
// with a phone number, an IBAN (every other one with spaces), an e-mail
// address or a date.
inline std::string note(uint64_t row, uint64_t rows) {
  const uint64_t other = draw(row, 10) % 2 == 0 ? row : 1 + draw(row, 11) % rows;
  const Customer c = customer(other);
  const std::string who = fmt::format("{} {}", c.first, c.last);
  switch (draw(row, 12) % 4) {
    case 0:
      return fmt::format("Called {} about the late delivery; call back on {} after three.", who,
                         c.phone);
    case 1:
      return fmt::format("Refund for {} goes to {}, confirmed by phone last week.", who,
                         draw(row, 13) % 2 == 0 ? spaced(c.iban) : c.iban);
    case 2:
      return fmt::format("{} asked to send the invoices to {} from now on, not by post.", who,
                         c.email);
    default:
      return fmt::format("Met {} at the fair on {}, interested in the yearly plan again.", who,
                         "2024" + c.birth_date.substr(4));
  }
}

// A CSV field, quoted when it holds a comma, a quote or a line break.
inline std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + '"';
}

inline void write_or_throw(const std::filesystem::path& file, const auto& fill) {
  std::ofstream out(file, std::ios::binary);
  fill(out);
  out.close();
  if (!out) throw std::runtime_error(fmt::format("cannot write {}", file.string()));
}

inline void write_customers(const std::filesystem::path& file, uint64_t rows) {
  write_or_throw(file, [&](std::ofstream& out) {
    out << "id,first_name,last_name,email,phone,street,city,birth_date,iban,notes\n";
    for (uint64_t row = 1; row <= rows; ++row) {
      const Customer c = customer(row);
      out << fmt::format("{},{},{},{},{},{},{},{},{},{}\n", row, c.first, c.last, c.email,
                         csv_field(c.phone), c.street, c.city, c.birth_date, c.iban,
                         csv_field(note(row, rows)));
    }
  });
}

inline void write_orders(const std::filesystem::path& file, uint64_t rows) {
  static const char* const statuses[] = {"open", "paid", "shipped", "cancelled", "returned"};
  write_or_throw(file, [&](std::ofstream& out) {
    out << "id,customer_email,amount,order_date,status\n";
    for (uint64_t row = 1; row <= rows; ++row) {
      const uint64_t buyer = 1 + draw(row, 40) % rows;
      out << fmt::format("{},{},{}.{:02},2025-{:02}-{:02},{}\n", row, customer(buyer).email,
                         5 + draw(row, 41) % 2000, draw(row, 42) % 100, 1 + draw(row, 43) % 12,
                         1 + draw(row, 44) % 28, statuses[draw(row, 45) % 5]);
    }
  });
}

// `messages` plain messages in mbox form between 2,000 people, whose bodies
// name others and give a phone number or an address.
inline void write_mailbox(const std::filesystem::path& file, uint64_t messages) {
  write_or_throw(file, [&](std::ofstream& out) {
    for (uint64_t m = 1; m <= messages; ++m) {
      const Customer from = customer(1 + draw(m, 50) % 2000);
      const Customer to = customer(1 + draw(m, 51) % 2000);
      const Customer about = customer(1 + draw(m, 52) % 2000);
      const Customer other = customer(1 + draw(m, 53) % 2000);
      const uint64_t day = 1 + draw(m, 54) % 28, hour = 8 + draw(m, 55) % 10;
      out << fmt::format("From {} Mon Mar {:2} {:02}:14:09 2025\n", from.email, day, hour);
      out << fmt::format("Message-ID: <{}.{}@example.org>\n", m, draw(m, 56) % 100000);
      out << fmt::format("From: {} {} <{}>\n", from.first, from.last, from.email);
      out << fmt::format("To: {} {} <{}>\n", to.first, to.last, to.email);
      out << fmt::format("Subject: About {} and the order {}\n", about.last, draw(m, 57) % 100000);
      out << fmt::format("Date: Mon, {} Mar 2025 {:02}:14:09 +0100\n", day, hour);
      out << "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\n";
      out << fmt::format(
          "Hello {},\n\n"
          "{} {} phoned again about the delivery to {}, {}. Could you ask {} {}\n"
          "to call {} {} on {} before Friday? The invoice went to {}\n"
          "and the refund should go to {}.\n\n"
          "We also spoke about the meeting on {}; {} will send the minutes.\n"
          "Please keep {} in copy, she knows the contract best.\n\n"
          "Kind regards\n{} {}\n\n",
          to.first, about.first, about.last, about.street, about.city, other.first, other.last,
          about.first, about.last, about.phone, about.email, spaced(about.iban), about.birth_date,
          other.first, other.email, from.first, from.last);
    }
  });
}

}  // namespace kivo::bench
