// Exports give back what was imported: generated customer lists and a
// document go through the real import and preparation, and data_export's
// back end, asked for every table whole, must write the original rows.
// Where one rewritten text stands for several originals, the export cannot
// tell which was meant, and its tokens are put back one by one.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/command.hpp"
#include "base/sqlite.hpp"
#include "store/dataset_files.hpp"
#include "store/export.hpp"
#include "store/meta.hpp"
#include "store/render.hpp"
#include "support/scratch.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The records of a CSV text as the export writes it (byte-order mark,
// fields quoted where needed, "\n" line ends).
std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
  // Drops the three bytes of the UTF-8 byte-order mark that the export writes first.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  bool quoted = false;
  // Inside quotes, a doubled quote gives one quote and commas or line ends stay in the field; e.g.
  // `"a""b",c\n` gives the record ["a\"b", "c"]. A record ends only at an unquoted "\n", so the
  // text must end with one, as the export writes it.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      record.push_back(std::move(field));
      field.clear();
    } else if (c == '\n') {
      record.push_back(std::move(field));
      field.clear();
      records.push_back(std::move(record));
      record.clear();
    } else {
      field += c;
    }
  }
  return records;
}

// Every row of a table, each cell as the export writes a cell.
std::vector<std::vector<std::string>> table_rows(const fs::path& db_path,
                                                 const std::string& table) {
  // EXPECT rather than ASSERT, since gtest's ASSERT needs a function that returns void.
  auto db = sql::Database::open(db_path, sql::kReadOnly);
  EXPECT_TRUE(db);
  auto rows = db->prepare(fmt::format("SELECT * FROM {}", sql::quote_identifier(table)));
  EXPECT_TRUE(rows);
  std::vector<std::vector<std::string>> out;
  // Stops at the last row, and also when a step fails.
  while (rows->step().value_or(false)) {
    std::vector<std::string> row;
    for (int i = 0; i < rows->column_count(); ++i) {
      auto value = rows->column_value(i);
      EXPECT_TRUE(value);
      // A NULL cell becomes the empty string; every other value goes through value_to_text, as the
      // export renders it.
      row.push_back(std::holds_alternative<std::monostate>(*value) ? std::string()
                                                                   : store::value_to_text(*value));
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Maps each token in the vault's tokens table to the original value it replaced.
std::map<std::string, std::string> vault_tokens(const fs::path& vault) {
  std::map<std::string, std::string> tokens;
  auto db = sql::Database::open(vault, sql::kReadOnly);
  EXPECT_TRUE(db);
  auto rows = db->prepare("SELECT token, value FROM tokens");
  EXPECT_TRUE(rows);
  while (rows->step().value_or(false)) tokens[rows->column_text(0)] = rows->column_text(1);
  return tokens;
}

// The tokens of `text` put back one by one, as the export did before it
// knew the originals.
std::string restore_tokens(const std::string& text,
                           const std::map<std::string, std::string>& vault) {
  // A text that is itself a whole token gives back its value at once.
  if (auto whole = vault.find(text); whole != vault.end()) return whole->second;
  // Matches words such as "name_3" or "email_12": a lower-case letter, more letters, digits or
  // underscores, then an underscore and digits. A match not in the vault stays as written, since
  // `done` is not moved past it.
  static const std::regex token(R"(\b[a-z][a-z0-9_]*_[0-9]+\b)");
  std::string out;
  size_t done = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), token);
       it != std::sregex_iterator(); ++it) {
    auto value = vault.find(it->str());
    if (value == vault.end()) continue;
    // Copies the text between the previous match and this one, then the token's value; e.g. "call
    // name_3 now" with name_3 as "Anna Berg" gives "call Anna Berg now".
    out += text.substr(done, static_cast<size_t>(it->position()) - done) + value->second;
    done = static_cast<size_t>(it->position() + it->length());
  }
  return out + text.substr(done);
}

// An IBAN with valid check digits for the German bank code and account.
std::string iban(uint64_t bank, uint64_t account) {
  // The BBAN is the bank code padded to 8 digits and the account padded to 10.
  const std::string bban = fmt::format("{:08}{:010}", bank, account);
  // "DE00" moved to the end, letters as numbers: D = 13, E = 14.
  const std::string digits = bban + "131400";
  unsigned remainder = 0;
  // The mod-97 remainder is taken digit by digit so the long number never has to fit in an
  // integer; 98 minus it gives the two check digits.
  for (char c : digits) remainder = (remainder * 10 + static_cast<unsigned>(c - '0')) % 97;
  return fmt::format("DE{:02}{}", 98 - remainder, bban);
}

// Puts a space before every fourth character after the first: "DE891234" becomes "DE89 1234", as
// IBANs are often written.
std::string spaced(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += ' ';
    out += text[i];
  }
  return out;
}

struct Person {
  std::string first, last, email, phone, iban, site;
};

// Generated people and the files that speak of them: a customer list with
// notes, and a document with dates. Seeded, so a failure repeats.
struct Generated {
  std::vector<Person> people;
  std::string csv;
  std::string document;
};

Generated generate(unsigned seed, size_t count) {
  std::mt19937 random(seed);
  auto pick = [&](const auto& list) { return list[random() % std::size(list)]; };
  const std::vector<std::string> firsts = {"Anna",  "Jonas", "Paul",  "Maria", "Lena",
                                           "Felix", "Sofia", "Lukas", "Emma",  "Noah"};
  const std::vector<std::string> lasts = {"Berg",      "Kraft",  "Okafor", "Schmidt", "Novak",
                                          "Lindqvist", "Moreau", "Rossi",  "Keller",  "Brandt"};
  const std::vector<std::string> domains = {"example.org", "example.net", "example.com"};
  Generated out;
  std::set<std::string> emails;
  // `i` counts attempts, not people, so an attempt skipped for a repeated email still moves on the
  // "info" number.
  for (size_t i = 0; out.people.size() < count; ++i) {
    Person p;
    p.first = pick(firsts);
    p.last = pick(lasts);
    const unsigned form = random() % 3;
    const std::string local = form == 0   ? fmt::format("{}.{}", p.first, p.last)
                              : form == 1 ? fmt::format("{}{}", p.first[0], p.last)
                                          : fmt::format("info{}", 100 + i);
    p.email = fmt::format("{}@{}", local, pick(domains));
    // Emails are lower-cased before the repeat check, so two people never share one address in any
    // letter case.
    for (char& c : p.email) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!emails.insert(p.email).second) continue;
    // Area and exchange digits fall in 200 to 899, the line number in 1000 to 9999, used in four
    // phone layouts.
    const unsigned a = 200 + random() % 700, b = 200 + random() % 700, c = 1000 + random() % 9000;
    switch (random() % 4) {
      case 0:
        p.phone = fmt::format("({}) {}-{}", a, b, c);
        break;
      case 1:
        p.phone = fmt::format("+49 30 {}{}", b, c);
        break;
      case 2:
        p.phone = fmt::format("{}-{}-{}", a, b, c);
        break;
      default:
        p.phone = fmt::format("+1 {}.{}.{}", a, b, c);
        break;
    }
    p.iban = iban(10000000 + random() % 89999999, random() % 9999999999ULL);
    p.site = fmt::format("https://www.{}/{}-{}", pick(domains), p.first, p.last);
    out.people.push_back(p);
  }
  std::string csv = "id,name,email,phone,iban,website,notes\n";
  for (size_t i = 0; i < out.people.size(); ++i) {
    const Person& p = out.people[i];
    // Another person, which may be the same one, whose email, phone or name a note mentions.
    const Person& other = out.people[random() % out.people.size()];
    // The notes cover phones, a second spelling of the email, names with titles and initials, a
    // long reference number, text already shaped like tokens, spaced and unspaced IBANs, links,
    // dates, an empty note and one with no identifiers.
    const std::vector<std::string> notes = {
        fmt::format("call {}", p.phone),
        fmt::format("Also {}.{}@{} wrote back.", p.first, p.last,
                    p.email.substr(p.email.find('@') + 1)),
        fmt::format("Frau {} called about the order.", p.last),
        fmt::format("Dr. {} {} asked for {}.", p.first, p.last, other.email),
        fmt::format("{}. {} prefers mail; {}s offer is open", p.first[0], p.last, p.first),
        fmt::format("ref ABC{} ok", 1000000000 + random() % 899999999),
        "see reference email_1 and name_2",
        fmt::format("IBAN {} please", spaced(p.iban)),
        fmt::format("IBAN {} noted", p.iban),
        fmt::format("visit {} today, or {}", p.site, other.phone),
        fmt::format("Met {} {} on 12.03.2024 with {} {}", p.first, p.last, other.first, other.last),
        "",
        "no identifiers here, order 4411 shipped",
    };
    const std::string note = pick(notes);
    // Phone and notes are quoted because a note can hold a comma, as in "visit ... today, or ...".
    csv += fmt::format("{},{} {},{},\"{}\",{},{},\"{}\"\n", i + 1, p.first, p.last, p.email,
                       p.phone, p.iban, p.site, note);
  }
  out.csv = std::move(csv);
  std::string document = "Minutes\n\n";
  // Twelve lines, each naming a person with their email, phone and spaced IBAN beside two dates.
  for (size_t i = 0; i < 12; ++i) {
    const Person& p = out.people[random() % out.people.size()];
    document += fmt::format(
        "On {} March 2024 {} {} ({}, {}) agreed; next call on 2024-04-{:02}. Account: {}.\n", 1 + i,
        p.first, p.last, p.email, p.phone, 1 + i, spaced(p.iban));
  }
  out.document = std::move(document);
  return out;
}

TEST(ExportRoundTrip, EveryTableComesBackAsImported) {
  for (unsigned seed : {1u, 2u}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    TempFolder home;
    // run_import reads the home folder from KIVO_HOME, so the variable is set in this process for
    // the scope of the seed.
    ScopedEnv env("KIVO_HOME", home.path().string());
    const Generated generated = generate(seed, 100);
    write_text(home.path() / "customers.csv", generated.csv);
    write_text(home.path() / "minutes.txt", generated.document);
    ASSERT_TRUE(app::run_import("Round", {(home.path() / "customers.csv").string(),
                                          (home.path() / "minutes.txt").string()}));
    const fs::path folder = home.path() / "data" / "round";
    auto meta = store::load_meta(folder);
    ASSERT_TRUE(meta);
    // The notes must be taken as a free-text column, or no text rewriting would be tested.
    ASSERT_FALSE(meta->text_columns.empty());
    const auto vault = vault_tokens(store::vault_path(folder));

    // Which originals each rewritten text stands for, in every cell of the
    // dataset; a whole token stands for its vault value too.
    std::map<std::string, std::set<std::string>> originals;
    // A whole token stands for its vault value even where no cell shows it.
    for (const auto& [token, value] : vault) originals[token].insert(value);
    std::map<std::string, std::pair<decltype(table_rows({}, {})), decltype(table_rows({}, {}))>>
        tables;
    for (const store::TableInfo& table : meta->tables) {
      auto original = table_rows(store::original_path(folder), table.name);
      auto replica = table_rows(store::replica_path(folder), table.name);
      ASSERT_EQ(original.size(), replica.size()) << table.name;
      for (size_t r = 0; r < original.size(); ++r) {
        for (size_t c = 0; c < original[r].size(); ++c) {
          // A rewritten text met with two different originals cannot be mapped back to one, so the
          // export is expected to restore it token by token.
          originals[replica[r][c]].insert(original[r][c]);
        }
      }
      tables[table.name] = {std::move(original), std::move(replica)};
    }

    size_t rewritten_cells = 0, given_back = 0;
    for (const auto& [name, rows] : tables) {
      const auto& [original, replica] = rows;
      auto record = store::export_query(
          folder, fmt::format("SELECT * FROM {}", sql::quote_identifier(name)), name);
      ASSERT_TRUE(record) << record.error().describe();
      const auto exported = parse_csv(read_file(record->file));
      // One more record for the header line.
      ASSERT_EQ(exported.size(), original.size() + 1) << name;
      for (size_t r = 0; r < original.size(); ++r) {
        for (size_t c = 0; c < original[r].size(); ++c) {
          const std::string& rewritten = replica[r][c];
          const bool one = originals[rewritten].size() == 1;
          const std::string want = one ? original[r][c] : restore_tokens(rewritten, vault);
          EXPECT_EQ(exported[r + 1][c], want)
              << name << " row " << r + 1 << " column " << c << ": rewritten as " << rewritten;
          // Counts cells rewritten inside free text: changed, holding an underscore, and not a
          // whole token.
          if (rewritten != original[r][c] && rewritten.find('_') != std::string::npos &&
              !vault.contains(rewritten)) {
            ++rewritten_cells;
            // Cells with one known original where restoring the tokens alone would not give it
            // back, so the export must have used the original text.
            given_back += one && restore_tokens(rewritten, vault) != original[r][c];
          }
        }
      }
    }
    // The data exercise what the token-by-token restoring gets wrong.
    EXPECT_GT(rewritten_cells, 40u);
    // Makes sure the generated data hold enough cases where the export does better than putting
    // back the tokens one by one.
    EXPECT_GT(given_back, 10u);
  }
}

}  // namespace
}  // namespace kivo::testing
