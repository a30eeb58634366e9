// The PDF parsing (syntax, repair, filters, decryption with the empty
// password) is qpdf's; it has no text extraction, so reading the content
// streams' text operators is ours.
#define POINTERHOLDER_TRANSITION 4
#include "import/pdf_fallback.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <stdexcept>

#include "base/unicode.hpp"

namespace kivo::import {

namespace {

#include "import/pdf_glyphs.inc"

// Bounds on what one document may make this process do.
constexpr size_t kMaxStreamBytes = size_t{64} << 20;  // one stream, decoded
// Counted per PageReader. Operators inside forms go through the same handleObject, so they count
// as well.
constexpr size_t kMaxOperatorsPerPage = 2'000'000;
// Form XObjects nested deeper than this are skipped without an error.
constexpr int kMaxFormDepth = 8;
// Counts distinct fonts loaded for one page; cache hits do not count.
constexpr size_t kMaxFontsPerPage = 1000;
// Counted in code points, not in UTF-8 bytes.
constexpr size_t kMaxPageChars = size_t{16} << 20;
// A CMap's single entries and ranges count together against this bound, as do a composite font's
// widths.
constexpr size_t kMaxMapEntries = size_t{1} << 17;  // per CMap, and widths per font
constexpr size_t kMaxGlyphChars = 32;               // the text of one glyph
constexpr char kStreamTooLarge[] = "a stream is larger than 64 MiB once decoded";

// A limit passed; its message is the error's.
struct LimitPassed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Collects a stream's decoded bytes and stops the decoding past the bound.
class BoundedSink : public Pipeline {
 public:
  // No next pipeline: this sink is the end of the chain.
  explicit BoundedSink(std::string& out) : Pipeline("bounded sink", nullptr), out_(out) {}
  void write(unsigned char const* data, size_t size) override {
    // Written as a subtraction so the check cannot overflow. out_ stays at or below the bound
    // because appends happen only after this check. Example: with 10 bytes of room left, an
    // 11-byte write throws.
    if (size > kMaxStreamBytes - out_.size()) {
      // The flag is set before throwing, so decoded() still learns of the limit if the decoding
      // swallows the exception.
      exceeded = true;
      throw LimitPassed(kStreamTooLarge);
    }
    out_.append(reinterpret_cast<const char*>(data), size);
  }
  void finish() override {}
  bool exceeded = false;

 private:
  std::string& out_;
};

// The decoded bytes of a stream; what a damaged stream gives before its
// damage, nothing for a filter that cannot be decoded.
std::string decoded(QPDFObjectHandle stream) {
  std::string data;
  BoundedSink sink(data);
  bool attempted = false;
  try {
    // Decodes with the generalized filters, prints no warnings, and does not retry. `attempted`
    // records whether qpdf could apply the stream's filters.
    stream.pipeStreamData(&sink, &attempted, 0, qpdf_dl_generalized, true, false);
  } catch (const LimitPassed&) {
  }
  if (sink.exceeded) throw LimitPassed(kStreamTooLarge);
  // When qpdf could not apply the filters, the bytes piped are still encoded, so they are dropped
  // rather than read as content.
  if (!attempted && stream.getDict().hasKey("/Filter")) return {};
  return data;
}

// --- Matrices: [a b c d e f], row vectors, as the format defines them.
struct Matrix {
  // Defaults to the identity.
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};
// With row vectors, m * n applies m first and then n. Example: translation(1, 0) * translation(2,
// 0) gives e = 3.
Matrix operator*(const Matrix& m, const Matrix& n) {
  return {m.a * n.a + m.b * n.c, m.a * n.b + m.b * n.d,       m.c * n.a + m.d * n.c,
          m.c * n.b + m.d * n.d, m.e * n.a + m.f * n.c + n.e, m.e * n.b + m.f * n.d + n.f};
}
Matrix translation(double x, double y) {
  return {1, 0, 0, 1, x, y};
}

// Any other type, including the null of a missing key, gives nothing.
std::optional<double> number(QPDFObjectHandle o) {
  if (o.isInteger() || o.isReal()) return o.getNumericValue();
  return std::nullopt;
}

// Needs six numbers starting at `from`; operands after them are ignored. A single non-number
// spoils the whole matrix.
std::optional<Matrix> matrix_of(const std::vector<QPDFObjectHandle>& operands, size_t from) {
  if (operands.size() < from + 6) return std::nullopt;
  double v[6];
  for (int i = 0; i < 6; ++i) {
    auto n = number(operands[from + i]);
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  return Matrix{v[0], v[1], v[2], v[3], v[4], v[5]};
}

// --- Glyph names and encodings.
std::u32string glyph_text(std::string_view name) {
  // "a.sc" is a variant of "a"; "f_f" a ligature of two names.
  name = name.substr(0, name.find('.'));
  std::u32string out;
  while (!name.empty()) {
    // Each '_'-separated part is decoded on its own: first through the name table, then as "uni"
    // or "u" hex.
    size_t cut = name.find('_');
    std::string_view part = name.substr(0, cut);
    name = cut == std::string_view::npos ? std::string_view() : name.substr(cut + 1);
    // lower_bound needs kGlyphNames sorted by name under string_view comparison.
    auto found = std::lower_bound(
        std::begin(kGlyphNames), std::end(kGlyphNames), part,
        [](const GlyphName& g, std::string_view n) { return std::string_view(g.name) < n; });
    if (found != std::end(kGlyphNames) && found->name == part) {
      out += found->text;
      continue;
    }
    // Takes only digits and uppercase A–F. Surrogate values and values past U+10FFFF are refused.
    auto hex = [](std::string_view digits, char32_t& cp) {
      cp = 0;
      for (char ch : digits) {
        int v = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
        if (v < 0) return false;
        cp = cp * 16 + static_cast<char32_t>(v);
      }
      return !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF;
    };
    if (out.size() >= kMaxGlyphChars) break;
    char32_t cp = 0;
    // "uni" followed by groups of four hex digits: "uni00410042" gives "AB". One bad group drops
    // the whole part.
    if (part.size() > 3 && part.substr(0, 3) == "uni" && (part.size() - 3) % 4 == 0) {
      std::u32string chars;
      bool ok = true;
      for (size_t i = 3; ok && i < part.size(); i += 4) {
        ok = hex(part.substr(i, 4), cp);
        chars += cp;
      }
      if (ok) out += chars;
    } else if (part.size() >= 5 && part.size() <= 7 && part[0] == 'u' && hex(part.substr(1), cp)) {
      out += cp;
    }
  }
  if (out.size() > kMaxGlyphChars) out.resize(kMaxGlyphChars);
  return out;
}

// --- ToUnicode CMaps: bfchar and bfrange sections.
struct CMapTokens {
  std::string_view text;
  size_t i = 0;
  // The next token: "<hex>", "[", "]" or a word; empty at the end.
  std::string_view next() {
    // NUL bytes are skipped as if they were white space.
    while (i < text.size() &&
           (std::isspace(static_cast<unsigned char>(text[i])) || text[i] == '\0')) {
      ++i;
    }
    if (i >= text.size()) return {};
    size_t start = i;
    // A "(...)" token is returned whole, just as "<...>" is, and hex_bytes later refuses it. An
    // unclosed token runs to the end of the text.
    if (text[i] == '<' || text[i] == '(') {
      char close = text[i] == '<' ? '>' : ')';
      size_t end = text.find(close, i);
      i = end == std::string_view::npos ? text.size() : end + 1;
    } else if (text[i] == '[' || text[i] == ']') {
      ++i;
    } else {
      while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) &&
             std::strchr("<>[]()", text[i]) == nullptr) {
        ++i;
      }
      // A stray '>' or ')' becomes a one-character token, so each call moves forward.
      if (i == start) ++i;
    }
    return text.substr(start, i - start);
  }
};

// The bytes of a "<hex>" token; nothing when it is none.
std::optional<std::string> hex_bytes(std::string_view token) {
  // Non-hex characters inside the brackets, such as spaces, are skipped. An odd count gets a
  // trailing 0, so "<ABC>" gives the bytes AB C0.
  if (token.size() < 2 || token.front() != '<' || token.back() != '>') return std::nullopt;
  std::string digits;
  for (char ch : token.substr(1, token.size() - 2)) {
    if (std::isxdigit(static_cast<unsigned char>(ch))) digits += ch;
  }
  if (digits.size() % 2) digits += '0';
  std::string out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    // Only pairs of hex digits reach stoi, so it does not fail here.
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Big-endian value of at most the first four bytes: bytes 01 02 give 0x0102, and "" gives 0.
uint32_t code_of(std::string_view bytes) {
  uint32_t code = 0;
  for (unsigned char b : bytes.substr(0, 4)) code = code << 8 | b;
  return code;
}

// UTF-16BE to characters; unpaired surrogates are dropped.
std::u32string from_utf16(std::string_view bytes) {
  std::u32string out;
  // Capped at kMaxGlyphChars UTF-16 units.
  bytes = bytes.substr(0, 2 * kMaxGlyphChars);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t unit =
        static_cast<unsigned char>(bytes[i]) << 8 | static_cast<unsigned char>(bytes[i + 1]);
    // A high surrogate followed by a low one makes one character: D83D DE00 gives U+1F600. When
    // the next unit is not a low surrogate, only the high one is consumed and dropped.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
      char32_t low =
          static_cast<unsigned char>(bytes[i + 2]) << 8 | static_cast<unsigned char>(bytes[i + 3]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out += 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) continue;
    out += unit;
  }
  return out;
}

struct UnicodeMap {
  struct Range {
    uint32_t low, high;
    std::string first;  // UTF-16BE of `low`; later codes add to its last unit
  };
  std::map<uint32_t, std::u32string> chars;
  std::vector<Range> ranges;

  // Single entries from bfchar or array ranges come before the ranges.
  std::optional<std::u32string> lookup(uint32_t code) const {
    if (auto it = chars.find(code); it != chars.end()) return it->second;
    // The range with the largest low end at or below the code.
    auto after = std::upper_bound(ranges.begin(), ranges.end(), code,
                                  [](uint32_t c, const Range& r) { return c < r.low; });
    if (after != ranges.begin()) {
      const Range& r = *(after - 1);
      // Nothing is returned for a code past the range's high end, or for a destination shorter
      // than one UTF-16 unit.
      if (code > r.high || r.first.size() < 2) return std::nullopt;
      std::string units = r.first;
      // The offset is added to the last UTF-16 unit. Example: range <0041> <0043> <0061> maps code
      // 0x42 to 0x61 + 1 = 0x62, "b". Only the low 16 bits are written back.
      uint32_t last = code_of(units.substr(units.size() - 2)) + (code - r.low);
      units[units.size() - 2] = static_cast<char>(last >> 8 & 0xFF);
      units[units.size() - 1] = static_cast<char>(last & 0xFF);
      return from_utf16(units);
    }
    return std::nullopt;
  }
};

UnicodeMap parse_cmap(std::string_view text) {
  UnicodeMap map;
  CMapTokens tokens{text};
  // Single entries and ranges count together. Once the bound is reached, no more entries are added
  // and the outer loop stops.
  auto full = [&map] { return map.chars.size() + map.ranges.size() >= kMaxMapEntries; };
  for (std::string_view t = tokens.next(); !t.empty() && !full(); t = tokens.next()) {
    if (t == "beginbfchar") {
      while (true) {
        std::string_view src = tokens.next();
        // Without endbfchar, the section runs to the end of the text.
        if (src.empty() || src == "endbfchar") break;
        std::string_view dst = tokens.next();
        auto code = hex_bytes(src);
        auto value = hex_bytes(dst);
        // Two tokens are consumed even when either is not hex. A later entry for the same code
        // overwrites an earlier one.
        if (code && value && !full()) map.chars[code_of(*code)] = from_utf16(*value);
      }
    } else if (t == "beginbfrange") {
      while (true) {
        std::string_view low = tokens.next();
        if (low.empty() || low == "endbfrange") break;
        std::string_view high = tokens.next();
        std::string_view dst = tokens.next();
        auto lo = hex_bytes(low), hi = hex_bytes(high);
        // Array form: each listed destination goes to the next code counting up from the low end;
        // the high end is not consulted.
        if (dst == "[") {
          uint32_t code = lo ? code_of(*lo) : 0;
          for (std::string_view v = tokens.next(); !v.empty() && v != "]"; v = tokens.next()) {
            if (auto value = hex_bytes(v); value && lo && !full()) {
              map.chars[code++] = from_utf16(*value);
            }
          }
        } else if (auto value = hex_bytes(dst); value && lo && hi) {
          // The destination is capped at kMaxGlyphChars UTF-16 units.
          map.ranges.push_back({code_of(*lo), code_of(*hi), value->substr(0, 2 * kMaxGlyphChars)});
        }
      }
    }
  }
  // The sort is stable, so ranges with equal low ends keep their order in the file.
  std::stable_sort(
      map.ranges.begin(), map.ranges.end(),
      [](const UnicodeMap::Range& a, const UnicodeMap::Range& b) { return a.low < b.low; });
  return map;
}

// --- Fonts.

struct Font {
  // Set for Type0 fonts, whose codes show reads two bytes at a time.
  bool two_byte = false;
  std::optional<UnicodeMap> to_unicode;
  std::array<std::u32string, 256> encoding;  // simple fonts: code to text
  std::map<uint32_t, double> widths;         // in thousandths of an em
  // A base-14 font may come without widths: half an em per glyph stands in.
  double default_width = 500;
  // For Type3 fonts, load_font replaces this with the first entry of the FontMatrix.
  double scale = 0.001;  // glyph width units to text space

  // The ToUnicode CMap comes first. A code it lacks falls back to the encoding, but only for
  // simple fonts.
  std::u32string text(uint32_t code) const {
    if (to_unicode) {
      if (auto t = to_unicode->lookup(code)) return *t;
    }
    if (!two_byte && code < 256) return encoding[code];
    return {};  // a composite font without ToUnicode says nothing of its text
  }
  // Example: a width of 600 at scale 0.001 gives 0.6 text space units per unit of font size.
  double width(uint32_t code) const {
    auto it = widths.find(code);
    return (it != widths.end() ? it->second : default_width) * scale;
  }
};

void apply_encoding(Font& font, QPDFObjectHandle encoding) {
  // StandardEncoding stays the base unless a name, or a dictionary's BaseEncoding, picks WinAnsi
  // or MacRoman; any other name leaves it.
  const char32_t* base = kStandardEncoding;
  auto base_of = [&base](const std::string& name) {
    if (name == "/WinAnsiEncoding") base = kWinAnsiEncoding;
    if (name == "/MacRomanEncoding") base = kMacRomanEncoding;
  };
  if (encoding.isName()) base_of(encoding.getName());
  if (encoding.isDictionary() && encoding.getKey("/BaseEncoding").isName()) {
    base_of(encoding.getKey("/BaseEncoding").getName());
  }
  for (int code = 0; code < 256; ++code) {
    // A code whose base entry is zero keeps empty text.
    if (base[code]) font.encoding[code] = std::u32string(1, base[code]);
  }
  if (!encoding.isDictionary()) return;
  QPDFObjectHandle differences = encoding.getKey("/Differences");
  if (!differences.isArray()) return;
  int64_t code = 0;
  // In Differences, an integer sets the current code, and each name after it fills that code and
  // moves on by one: [32 /space /exclam] fills codes 32 and 33.
  for (QPDFObjectHandle item : differences.aitems()) {
    if (item.isInteger()) {
      code = item.getIntValue();
    } else if (item.isName()) {
      // substr(1) drops the name's leading '/'. Codes outside 0–255 are skipped but still move the
      // count on.
      if (code >= 0 && code < 256) font.encoding[code] = glyph_text(item.getName().substr(1));
      ++code;
    }
  }
}

Font load_font(QPDFObjectHandle dict) {
  Font font;
  if (!dict.isDictionary()) return font;
  std::string subtype = dict.getKey("/Subtype").isName() ? dict.getKey("/Subtype").getName() : "";
  QPDFObjectHandle to_unicode = dict.getKey("/ToUnicode");
  // ToUnicode is read for simple and composite fonts alike.
  if (to_unicode.isStream()) font.to_unicode = parse_cmap(decoded(to_unicode));

  if (subtype == "/Type0") {
    font.two_byte = true;
    font.default_width = 1000;
    QPDFObjectHandle descendants = dict.getKey("/DescendantFonts");
    // Only the first descendant font is used.
    QPDFObjectHandle cid = descendants.isArray() && descendants.getArrayNItems() > 0
                               ? descendants.getArrayItem(0)
                               : QPDFObjectHandle::newNull();
    if (cid.isDictionary()) {
      if (auto dw = number(cid.getKey("/DW"))) font.default_width = *dw;
      QPDFObjectHandle w = cid.getKey("/W");
      if (w.isArray()) {
        std::vector<QPDFObjectHandle> items = w.getArrayAsVector();
        // W lists either "c [w1 w2 …]" for consecutive codes from c, or "first last w" for one
        // width over a span. Example: [1 [500 600] 10 12 700] sets 1→500, 2→600 and 10–12→700.
        for (size_t i = 0; i + 1 < items.size();) {
          auto first = number(items[i]);
          // An entry that does not start with a number ends the reading of W.
          if (!first) break;
          if (items[i + 1].isArray()) {
            uint32_t c = static_cast<uint32_t>(*first);
            for (QPDFObjectHandle v : items[i + 1].aitems()) {
              if (font.widths.size() >= kMaxMapEntries) break;
              if (auto width = number(v)) font.widths[c] = *width;
              ++c;
            }
            i += 2;
          } else if (i + 2 < items.size()) {
            auto last = number(items[i + 1]);
            auto width = number(items[i + 2]);
            // A reversed span, or one of 65536 codes or more, is skipped but still consumed.
            if (last && width && *last >= *first && *last - *first < 65536) {
              for (auto c = static_cast<uint32_t>(*first);
                   c <= static_cast<uint32_t>(*last) && font.widths.size() < kMaxMapEntries; ++c) {
                font.widths[c] = *width;
              }
            }
            i += 3;
          } else {
            break;
          }
        }
      }
    }
    // Composite fonts skip the simple-font Encoding and Widths handling below.
    return font;
  }

  apply_encoding(font, dict.getKey("/Encoding"));
  QPDFObjectHandle widths = dict.getKey("/Widths");
  auto first_char = number(dict.getKey("/FirstChar"));
  // Widths start at FirstChar. Codes outside 0–255 are skipped but still move the count on.
  if (widths.isArray() && first_char) {
    int64_t code = static_cast<int64_t>(*first_char);
    for (QPDFObjectHandle w : widths.aitems()) {
      if (auto width = number(w); width && code >= 0 && code < 256) {
        font.widths[static_cast<uint32_t>(code)] = *width;
      }
      ++code;
    }
    QPDFObjectHandle descriptor = dict.getKey("/FontDescriptor");
    font.default_width = 0;
    if (descriptor.isDictionary()) {
      if (auto missing = number(descriptor.getKey("/MissingWidth"))) font.default_width = *missing;
    }
  }
  // Type3 widths are in glyph space. The matrix's first entry scales them: with 0.01, a width of
  // 50 advances 0.5 per unit of size.
  if (subtype == "/Type3") {
    QPDFObjectHandle m = dict.getKey("/FontMatrix");
    if (m.isArray() && m.getArrayNItems() > 0) {
      if (auto a = number(m.getArrayItem(0))) font.scale = *a;
    }
  }
  return font;
}

// --- The content of one page.
struct TextState {
  // Saved and restored by q/Q and around forms. The text matrices are not part of it; they live in
  // tm_ and tlm_.
  Matrix ctm;
  const Font* font = nullptr;
  double size = 0;
  // `scaling` holds a fraction: Tz 100 is stored as 1.
  double char_spacing = 0, word_spacing = 0, scaling = 1, leading = 0;
};

using Clock = std::chrono::steady_clock;

// Fails once `deadline` is reached. Bounds on each stream, page and font
// leave the number of pages, and each page's work times their count.
class TimeLimit {
 public:
  // The deadline is fixed at construction, and extract_pdf_pages shares one instance across all
  // pages.
  explicit TimeLimit(std::chrono::seconds limit) : limit_(limit), deadline_(Clock::now() + limit) {}
  void check() const {
    if (Clock::now() >= deadline_) {
      throw LimitPassed(fmt::format("reading the pages took longer than {} s", limit_.count()));
    }
  }

 private:
  std::chrono::seconds limit_;
  Clock::time_point deadline_;
};

// Receives the content's tokens through qpdf's parser callbacks. It gathers operands until an
// operator arrives and then runs that operator against the text state. A form read by Do parses
// further content into the same reader, using its own resource frame. Each page gets a new reader,
// so fonts, state and text do not carry over from one page to the next.
class PageReader : public QPDFObjectHandle::ParserCallbacks {
 public:
  PageReader(QPDF& pdf, const TimeLimit& time) : pdf_(pdf), time_(time) {}

  void read(QPDFObjectHandle content, QPDFObjectHandle resources, int depth) {
    Frame frame{resources, depth};
    frames_.push_back(frame);
    std::string data;
    // The streams of a Contents array are joined with newlines, so tokens do not merge across
    // stream boundaries.
    if (content.isArray()) {
      for (QPDFObjectHandle part : content.aitems()) {
        time_.check();
        if (part.isStream()) data += decoded(part) + "\n";
        // The joined total is bounded like a single decoded stream.
        if (data.size() > kMaxStreamBytes) {
          throw LimitPassed(kStreamTooLarge);
        }
      }
    } else if (content.isStream()) {
      data = decoded(content);
    }
    // The joined data is parsed as one new stream in pdf_; handleObject receives its tokens during
    // this call.
    QPDFObjectHandle::newStream(&pdf_, data).parseAsContents(this);
    frames_.pop_back();
  }

  // The code points are converted to UTF-8, and white space is trimmed from both ends.
  std::string text() {
    std::string out;
    for (char32_t cp : text_) utf8::append(out, cp);
    return std::string(unicode::trim(out));
  }

  void handleObject(QPDFObjectHandle object) override {
    if (!object.isOperator()) {
      operands_.push_back(object);
      return;
    }
    // The count covers operators in forms too, since they arrive here as well.
    if (++operators_ > kMaxOperatorsPerPage) {
      throw LimitPassed(fmt::format("a page has more than {} operators", kMaxOperatorsPerPage));
    }
    // The clock is read once every 4096 operators, not on each one.
    if (operators_ % 4096 == 0) time_.check();
    // The operands are taken out before run, so the next operator starts with an empty list.
    std::vector<QPDFObjectHandle> operands = std::move(operands_);
    operands_.clear();
    run(object.getOperatorValue(), operands);
  }
  // Operands left at the end of a stream are dropped rather than handed to the first operator that
  // follows.
  void handleEOF() override { operands_.clear(); }

 private:
  struct Frame {
    QPDFObjectHandle resources;
    int depth;
  };

  void run(const std::string& op, std::vector<QPDFObjectHandle>& args) {
    // An operand that is missing or is not a number gives nothing; most operators then fall back
    // to a default.
    auto arg = [&args](size_t i) { return i < args.size() ? number(args[i]) : std::nullopt; };
    if (op == "q") {
      // Saves the current state, font and matrix included. A Q with nothing saved is ignored.
      saved_.push_back(state_);
    } else if (op == "Q") {
      if (!saved_.empty()) {
        state_ = saved_.back();
        saved_.pop_back();
      }
    } else if (op == "cm") {
      // The new matrix applies before the current CTM.
      if (auto m = matrix_of(args, 0)) state_.ctm = *m * state_.ctm;
    } else if (op == "BT") {
      // BT resets both text matrices to the identity.
      tm_ = tlm_ = Matrix{};
    } else if (op == "Tf") {
      if (args.size() >= 2 && args[0].isName()) {
        state_.font = font(args[0].getName());
        // An unknown font leaves state_.font null, which makes show skip the text that follows.
        state_.size = arg(1).value_or(0);
      }
    } else if (op == "Tc") {
      state_.char_spacing = arg(0).value_or(0);
    } else if (op == "Tw") {
      state_.word_spacing = arg(0).value_or(0);
    } else if (op == "Tz") {
      // Tz is a percentage: Tz 50 gives 0.5, and a missing operand gives 1.
      state_.scaling = arg(0).value_or(100) / 100;
    } else if (op == "TL") {
      state_.leading = arg(0).value_or(0);
    } else if (op == "Td" || op == "TD") {
      double x = arg(0).value_or(0), y = arg(1).value_or(0);
      // TD also sets the leading to −ty: "0 -14 TD" sets it to 14.
      if (op == "TD") state_.leading = -y;
      // Moves the line matrix, then sets the text matrix to the new line start.
      tm_ = tlm_ = translation(x, y) * tlm_;
    } else if (op == "Tm") {
      if (auto m = matrix_of(args, 0)) tm_ = tlm_ = *m;
    } else if (op == "T*") {
      next_line();
    } else if (op == "Tj") {
      if (!args.empty()) show(args[0]);
    } else if (op == "'") {
      next_line();
      if (!args.empty()) show(args[0]);
    } else if (op == "\"") {
      // The " operator takes word spacing, character spacing and a string. With fewer operands it
      // does nothing at all.
      if (args.size() >= 3) {
        state_.word_spacing = arg(0).value_or(0);
        state_.char_spacing = arg(1).value_or(0);
        next_line();
        show(args[2]);
      }
    } else if (op == "TJ") {
      if (args.empty() || !args[0].isArray()) return;
      for (QPDFObjectHandle item : args[0].aitems()) {
        if (auto n = number(item)) {
          // A number in a TJ array is in thousandths of the font size, and positive values move
          // left. With size 10, −250 moves right by 2.5 times the scaling.
          tm_ = translation(-*n / 1000 * state_.size * state_.scaling, 0) * tm_;
        } else {
          show(item);
        }
      }
    } else if (op == "Do") {
      // Names that are not form XObjects are ignored in draw_form.
      if (!args.empty() && args[0].isName()) draw_form(args[0].getName());
    }
  }

  // Starts a new line, moving down by the leading.
  void next_line() { tm_ = tlm_ = translation(0, -state_.leading) * tlm_; }

  // The entry `name` of the current resources' `category` dictionary; null
  // when there is none (looked up without qpdf's warnings on wrong types).
  QPDFObjectHandle resource(const char* category, const std::string& name) {
    // The innermost frame, whether the page's own or a form's, supplies the resources.
    QPDFObjectHandle resources = frames_.back().resources;
    if (!resources.isDictionary()) return QPDFObjectHandle::newNull();
    QPDFObjectHandle group = resources.getKey(category);
    if (!group.isDictionary()) return QPDFObjectHandle::newNull();
    return group.getKey(name);
  }

  // The font named in the current resources; nothing (no text shown) when
  // there is none.
  const Font* font(const std::string& name) {
    QPDFObjectHandle dict = resource("/Font", name);
    if (!dict.isDictionary()) return nullptr;
    // An indirect font dictionary is keyed by its object number, so the same font reached through
    // a form is loaded only once.
    std::pair<QPDFObjGen, std::string> key{dict.getObjGen(), ""};
    // A font written inside the resources has no object number: its name
    // and the resources' own tell it apart.
    if (!key.first.isIndirect()) {
      key = {frames_.back().resources.getObjGen(), std::to_string(frames_.size()) + name};
    }
    auto found = fonts_.find(key);
    if (found != fonts_.end()) return &found->second;
    // Only a new font counts against the bound; a cached one is returned above.
    if (fonts_.size() >= kMaxFontsPerPage) {
      throw LimitPassed(fmt::format("a page uses more than {} fonts", kMaxFontsPerPage));
    }
    // std::map nodes do not move, so the returned pointer stays valid as more fonts are added.
    // state_ and saved_ keep such pointers.
    return &fonts_.emplace(key, load_font(dict)).first->second;
  }

  void draw_form(const std::string& name) {
    Frame frame = frames_.back();  // a copy: reading the form adds a frame
    // Forms beyond the depth bound are ignored without an error.
    if (frame.depth >= kMaxFormDepth) return;
    QPDFObjectHandle form = resource("/XObject", name);
    if (!form.isStream()) return;
    QPDFObjectHandle dict = form.getDict();
    if (!dict.getKey("/Subtype").isNameAndEquals("/Form")) return;
    saved_.push_back(state_);
    std::vector<QPDFObjectHandle> m = dict.getKey("/Matrix").isArray()
                                          ? dict.getKey("/Matrix").getArrayAsVector()
                                          : std::vector<QPDFObjectHandle>{};
    // The form's /Matrix applies before the CTM, just as with cm.
    if (auto matrix = matrix_of(m, 0)) state_.ctm = *matrix * state_.ctm;
    // A form without its own Resources uses the caller's.
    QPDFObjectHandle resources =
        dict.getKey("/Resources").isDictionary() ? dict.getKey("/Resources") : frame.resources;
    // The text matrices and pending operands are set aside so that the form's text positioning and
    // tokens do not leak into the caller.
    Matrix tm = tm_, tlm = tlm_;
    std::vector<QPDFObjectHandle> operands = std::move(operands_);
    operands_.clear();
    read(form, resources, frame.depth + 1);
    operands_ = std::move(operands);
    tm_ = tm;
    tlm_ = tlm;
    state_ = saved_.back();
    saved_.pop_back();
  }

  void show(QPDFObjectHandle string) {
    if (!string.isString() || !state_.font) return;
    const Font& f = *state_.font;
    std::string bytes = string.getStringValue();
    // Codes are read two bytes at a time for composite fonts. A trailing odd byte is dropped.
    size_t step = f.two_byte ? 2 : 1;
    for (size_t i = 0; i + step <= bytes.size(); i += step) {
      uint32_t code = code_of(std::string_view(bytes).substr(i, step));
      // The text matrix is applied before the CTM; e and f are the glyph's origin on the page.
      Matrix at = tm_ * state_.ctm;
      // The font size is scaled by the length of the combined matrix's y axis. Size 12 gives 12
      // under identity matrices, and 24 under a CTM that scales by 2.
      double size = std::abs(state_.size) * std::hypot(at.c, at.d);
      emit(f.text(code), at.e, at.f, size);
      // Example: width 0.5, size 10 and Tc 1 give an advance of 6. Word spacing is added only for
      // a single-byte code 32, and the horizontal scaling then multiplies the whole advance.
      double advance = f.width(code) * state_.size + state_.char_spacing;
      if (step == 1 && code == 32) advance += state_.word_spacing;
      tm_ = translation(advance * state_.scaling, 0) * tm_;
      Matrix end = tm_ * state_.ctm;
      // emit uses this end position to measure the gap before the next glyph.
      end_x_ = end.e;
    }
  }

  // Appends a glyph's text drawn at (x, y) in a font of `size`: a line break
  // when the baseline moved by more than half the size, a space when the
  // glyph stands more than 0.2 of the size away from where the last ended.
  void emit(const std::u32string& glyph, double x, double y, double size) {
    // No separator is added before the first glyph, or while nothing has been emitted.
    if (last_y_ && !text_.empty()) {
      bool ends_blank = unicode::is_white_space(text_.back());
      // With size 10, a baseline that moves by 6 starts a new line, while one that moves by 4 does
      // not.
      if (std::abs(y - *last_y_) > 0.5 * size) {
        while (!text_.empty() && text_.back() == U' ') text_.pop_back();
        // Trailing spaces are removed first, and no second line break is added.
        if (!text_.empty() && text_.back() != U'\n') text_ += U'\n';
      } else if (std::abs(x - end_x_) > 0.2 * size && !ends_blank) {
        text_ += U' ';
      }
    }
    // The baseline is recorded even when the glyph has no text.
    last_y_ = y;
    for (char32_t cp : glyph) {
      // Line breaks inside a glyph's text become spaces, so only the position checks above break
      // lines.
      if (cp == U'\r' || cp == U'\n') cp = U' ';
      // Leading spaces and runs of white space collapse here.
      if (cp == U' ' && (text_.empty() || unicode::is_white_space(text_.back()))) continue;
      // The exception ends the whole document, not only this page, because extract_pdf_pages
      // catches it outside its page loop.
      if (text_.size() >= kMaxPageChars) {
        throw LimitPassed(fmt::format("a page holds more than {} characters", kMaxPageChars));
      }
      text_ += cp;
    }
  }

  QPDF& pdf_;
  const TimeLimit& time_;
  std::vector<Frame> frames_;
  std::vector<QPDFObjectHandle> operands_;
  size_t operators_ = 0;
  TextState state_;
  std::vector<TextState> saved_;
  Matrix tm_, tlm_;
  std::map<std::pair<QPDFObjGen, std::string>, Font> fonts_;
  std::u32string text_;
  std::optional<double> last_y_;
  double end_x_ = 0;
};

std::string failure_reason(const QPDFExc& e) {
  switch (e.getErrorCode()) {
    case qpdf_e_password:
      return "a password is needed";
    case qpdf_e_unsupported:
      return "it uses a feature this reader lacks";
    default:
      return "the file is damaged or not a PDF";
  }
}

}  // namespace

Result<std::vector<std::string>> extract_pdf_pages(std::string_view bytes,
                                                   std::chrono::seconds limit) {
  // One deadline covers the whole document, parsing included.
  const TimeLimit time(limit);
  QPDF pdf;
  // Warnings from damaged files are kept quiet; errors still arrive as QPDFExc.
  pdf.setSuppressWarnings(true);
  std::vector<std::string> pages;
  try {
    // The document is opened with the empty password, and qpdf reads straight from `bytes`, which
    // must outlive `pdf`.
    pdf.processMemoryFile("PDF", bytes.data(), bytes.size(), "");
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
      time.check();
      PageReader reader(pdf, time);
      QPDFObjectHandle object = page.getObjectHandle();
      // Resources are looked up through getAttribute, which also finds them when a parent node of
      // the page tree supplies them.
      reader.read(object.getKey("/Contents"), page.getAttribute("/Resources", false), 0);
      pages.push_back(reader.text());
    }
  } catch (const QPDFExc& e) {
    // Other exceptions pass to the caller, and read_pdf_in_process catches std::exception.
    return fail(failure_reason(e));
  } catch (const LimitPassed& e) {
    // A limit fails the whole document; pages already read are dropped.
    return fail(e.what());
  }
  return pages;
}

}  // namespace kivo::import
