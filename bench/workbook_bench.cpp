// Spreadsheet import speed: rows per second for a 200,000-row xlsx sheet,
// next to the same rows imported as CSV.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "base/sqlite.hpp"
#include "import/csv.hpp"
#include "import/workbook.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kivo;

// Data rows in each input; the header row comes on top of them.
constexpr int kRows = 200000;

// CRC-32 as zip stores it, with the table built once on the first call; an empty input gives 0.
uint32_t crc32(std::string_view bytes) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // One table entry per byte value: shift right eight times, folding in the reflected CRC-32
      // polynomial whenever the low bit is set.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Little-endian, as zip fields are: 0x1234 becomes the byte 0x34, then 0x12.
void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, uint32_t v) {
  // Low half first, so put32 is little-endian as well.
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// A zip of stored (uncompressed) entries. Written by hand because our zip
// module only reads; an input for a benchmark needs no compression.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  // Local headers and data go to out. The matching central directory entries collect in directory
  // and are appended after the last entry.
  std::string out, directory;
  for (const auto& [name, data] : entries) {
    // Where this entry's local header starts; its central directory entry must record this offset.
    const auto offset = static_cast<uint32_t>(out.size());
    const uint32_t crc = crc32(data);
    const auto size = static_cast<uint32_t>(data.size());
    put32(out, 0x04034b50);
    // Version needed 20, then flags, method 0 (stored), time and date, all zero.
    put16(out, 20), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0);
    // Compressed and uncompressed sizes are equal because nothing is compressed. Sizes and offsets
    // are 32-bit, so each entry and the whole archive must stay below 4 GiB.
    put32(out, crc), put32(out, size), put32(out, size);
    put16(out, static_cast<uint32_t>(name.size())), put16(out, 0);
    out += name;
    out += data;
    put32(directory, 0x02014b50);
    // Version made by, version needed, flags and method, followed by time and date.
    put16(directory, 20), put16(directory, 20), put16(directory, 0), put16(directory, 0);
    put16(directory, 0), put16(directory, 0);
    put32(directory, crc), put32(directory, size), put32(directory, size);
    put16(directory, static_cast<uint32_t>(name.size()));
    // Extra and comment lengths, start disk, internal and external attributes are zero; the local
    // header offset comes last.
    put16(directory, 0), put16(directory, 0), put16(directory, 0), put16(directory, 0);
    put32(directory, 0), put32(directory, offset);
    directory += name;
  }
  const auto directory_offset = static_cast<uint32_t>(out.size());
  out += directory;
  // End record: disk numbers, entry counts on this disk and in total, directory size and offset,
  // then an empty comment.
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0);
  // Entry counts are 16-bit, so at most 65,535 entries fit.
  put16(out, static_cast<uint32_t>(entries.size())),
      put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(directory.size())), put32(out, directory_offset);
  put16(out, 0);
  return out;
}

// The same 200,000 rows as an xlsx workbook and as a CSV file, made once.
class Inputs {
 public:
  Inputs() {
    sql::configure_process();
    // mkdtemp replaces the XXXXXX in place, giving a folder that no other run uses.
    std::string pattern = (fs::temp_directory_path() / "kivo-workbook-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    std::string sheet =
        "<?xml version=\"1.0\"?><worksheet "
        "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
    std::string csv = "id,name,email,amount,paid\n";
    // The header cells are inline strings, so the sheet needs no shared string table.
    sheet +=
        "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>id</t></is></c>"
        "<c r=\"B1\" t=\"inlineStr\"><is><t>name</t></is></c>"
        "<c r=\"C1\" t=\"inlineStr\"><is><t>email</t></is></c>"
        "<c r=\"D1\" t=\"inlineStr\"><is><t>amount</t></is></c>"
        "<c r=\"E1\" t=\"inlineStr\"><is><t>paid</t></is></c></row>";
    for (int i = 1; i <= kRows; ++i) {
      // Data row i goes on sheet row i + 1, below the header.
      const int r = i + 1;
      // Names repeat every 5,000 rows and emails every 7,000, so many values recur.
      const std::string name = fmt::format("Person {}", i % 5000);
      const std::string email = fmt::format("person{}@example.org", i % 7000);
      const double amount = i * 1.37;
      sheet += fmt::format(
          "<row r=\"{0}\"><c r=\"A{0}\"><v>{1}</v></c><c r=\"B{0}\" t=\"inlineStr\"><is><t>{2}</t>"
          "</is></c><c r=\"C{0}\" t=\"inlineStr\"><is><t>{3}</t></is></c><c r=\"D{0}\"><v>{4}</v>"
          "</c><c r=\"E{0}\" t=\"b\"><v>{5}</v></c></row>",
          r, i, name, email, amount, i % 2);
      // The CSV row carries the same values, with paid written as true or false.
      csv += fmt::format("{},{},{},{},{}\n", i, name, email, amount, i % 2 ? "true" : "false");
    }
    sheet += "</sheetData></worksheet>";
    const std::string ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    const std::string rels = "http://schemas.openxmlformats.org/package/2006/relationships";
    // The package relationships point to xl/workbook.xml, the workbook names one sheet "Rows"
    // under r1, and the workbook's relationships resolve r1 to worksheets/sheet1.xml beside it.
    write(xlsx(),
          stored_zip({
              {"_rels/.rels", fmt::format("<Relationships xmlns=\"{}\"><Relationship Id=\"r1\" "
                                          "Type=\"{}/officeDocument\" Target=\"xl/workbook.xml\"/>"
                                          "</Relationships>",
                                          rels, ns)},
              {"xl/workbook.xml",
               fmt::format("<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/"
                           "2006/main\" xmlns:r=\"{}\"><sheets><sheet name=\"Rows\" sheetId=\"1\" "
                           "r:id=\"r1\"/></sheets></workbook>",
                           ns)},
              {"xl/_rels/workbook.xml.rels",
               fmt::format("<Relationships xmlns=\"{}\"><Relationship Id=\"r1\" "
                           "Type=\"{}/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
                           "</Relationships>",
                           rels, ns)},
              {"xl/worksheets/sheet1.xml", sheet},
          }));
    write(csv_file(), csv);
  }
  ~Inputs() { fs::remove_all(folder_); }

  fs::path xlsx() const { return folder_ / "rows.xlsx"; }
  fs::path csv_file() const { return folder_ / "rows.csv"; }
  // A fresh dataset folder for one import.
  fs::path dataset(int n) const {
    fs::path path = folder_ / fmt::format("dataset-{}", n);
    fs::remove_all(path);
    fs::create_directories(path);
    return path;
  }

 private:
  static void write(const fs::path& path, const std::string& bytes) {
    // Binary mode writes the bytes unchanged.
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write the benchmark input");
  }
  fs::path folder_;
};

const Inputs& inputs() {
  // Built on first use, before the first timed iteration, so generating the files is not timed.
  static const Inputs instance;
  return instance;
}

void BM_ImportXlsx(benchmark::State& state) {
  const Inputs& in = inputs();
  int n = 0;
  for (auto _ : state) {
    // A new folder for each iteration through n++; creating the folder and the dataset is part of
    // the timed work.
    store::Dataset dataset(in.dataset(n++), store::Meta{});
    import::ImportContext context(dataset, std::nullopt);
    auto tables = import::import_workbook(context, in.xlsx());
    // The workbook holds one sheet, so any count other than one table counts as a failure.
    if (!tables || tables->size() != 1) state.SkipWithError("the import failed");
  }
  // kRows with an iteration-invariant rate reports rows imported per second of run time.
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ImportXlsx)->Unit(benchmark::kMillisecond);

void BM_ImportCsv(benchmark::State& state) {
  const Inputs& in = inputs();
  int n = 0;
  for (auto _ : state) {
    store::Dataset dataset(in.dataset(n++), store::Meta{});
    import::ImportContext context(dataset, std::nullopt);
    auto table = import::import_csv(context, in.csv_file());
    if (!table) state.SkipWithError("the import failed");
  }
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ImportCsv)->Unit(benchmark::kMillisecond);

}  // namespace
