/*
 * Tests docx_xml_text, a hand-written tokenizer for a docx document part. It takes text only from
 * non-empty w:t elements, adds a newline at each paragraph end and at empty w:br or w:cr, and a
 * tab at empty w:tab. It decodes the five predefined and valid numeric references. Malformed
 * markup fails with a byte offset. A seeded random test checks it against plain_docx_text, which
 * is built on xml::Reader, and a last test covers read_docx_text on files that are not archives.
 */
#include "import/docx_text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/xml.hpp"
#include "support/scratch.hpp"

namespace kivo::import {
namespace {

// Every body below is wrapped in these two strings, so the w prefix is declared as the reader's
// libxml2 check needs.
const std::string kOpen = "<w:document xmlns:w=\"urn:w\"><w:body>";
const std::string kClose = "</w:body></w:document>";

TEST(DocxXmlTextTest, RunsParagraphsBreaksAndReferences) {
  struct Case {
    std::string body, want;
  };
  // These cases also show how references are handled. A reference that is unknown, zero, a
  // surrogate, beyond 0x10FFFF or too large to hold stays as literal text and does not fail. Only
  // a bare "&" fails, as MalformedXmlFails shows. The w:tab in the tab-stop case is an empty
  // element, which is why a TAB appears before "x".
  const Case cases[] = {
      {"<w:p><w:r><w:t>Hello</w:t></w:r><w:r><w:t xml:space=\"preserve\"> world</w:t></w:r></w:p>",
       "Hello world\n"},
      {"<w:p><w:r><w:t>a</w:t><w:br/><w:t>b</w:t><w:cr/><w:t>c</w:t><w:tab/><w:t>d</w:t></w:r></"
       "w:p>",
       "a\nb\nc\td\n"},
      // Only the empty-element forms count.
      {"<w:p><w:r><w:t>a</w:t><w:tab></w:tab><w:br></w:br><w:t>b</w:t></w:r></w:p>", "ab\n"},
      {"<w:p/><w:p></w:p><w:p><w:pPr><w:jc w:val=\"left\"/></w:pPr></w:p>", "\n\n"},
      // A tab stop in the paragraph properties adds a TAB too.
      {"<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" "
       "w:pos=\"720\"/></w:tabs></w:pPr><w:r><w:t>x</w:t></w:r></w:p>",
       "\tx\n"},
      // Text outside w:t: deleted text, field instructions.
      {"<w:p><w:r><w:delText>gone</w:delText><w:instrText>PAGE</w:instrText><w:t>kept</w:t></w:r></"
       "w:p>",
       "kept\n"},
      {"<w:p><w:r><w:t>A &amp; B &#65;&#x42; &lt;&gt;&quot;&apos;</w:t></w:r></w:p>",
       "A & B AB <>\"'\n"},
      {"<w:p><w:r><w:t>&foo; &#0; &#xD800; &#x110000; &#99999999999;</w:t></w:r></w:p>",
       "&foo; &#0; &#xD800; &#x110000; &#99999999999;\n"},
      // References and text outside w:t add nothing; CDATA is dropped.
      {"<w:p>&amp;loose<w:r><w:t>in<![CDATA[cdata]]>side</w:t></w:r></w:p>", "inside\n"},
      // Quoted attribute values may hold ">" and "/>".
      {"<w:p><w:r><w:t a=\"x>y\" b='/>'>q</w:t></w:r></w:p>", "q\n"},
      // Only the prefix "w" is recognised.
      {"<x:p><x:r><x:t>other prefix</x:t></x:r></x:p>", ""},
      // An empty-element w:t does not start text; a paragraph end does not end it.
      {"<w:p><w:t/>no<w:r><w:t>a<w:p></w:p>b</w:t>c</w:r></w:p>", "a\nb\n"},
      {"<!-- c --><?pi x?><w:p><w:r><w:t>\xff ok</w:t></w:r></w:p>", "\xef\xbf\xbd ok\n"},
  };
  for (const Case& c : cases) {
    auto text = docx_xml_text(kOpen + c.body + kClose);
    ASSERT_TRUE(text.has_value()) << c.body << ": " << text.error().message();
    EXPECT_EQ(*text, c.want) << c.body;
  }
  // A BOM, an XML declaration and a DOCTYPE are skipped, even one whose quoted entity value holds
  // "]>". There is no paragraph, so no newline follows the text.
  EXPECT_EQ(docx_xml_text(
                "\xef\xbb\xbf<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY e \"]>\">]><w:t>a</w:t>")
                .value(),
            "a");
}

TEST(DocxXmlTextTest, MalformedXmlFails) {
  struct Case {
    std::string xml, want;
  };
  // Offsets count from 0. In "<w:t>a & b</w:t>", "<w:t>" fills bytes 0 to 4, so the "&" is byte 7.
  // An end-of-input error points where the open construct began (byte 5), while "still open"
  // points at the input's length (17).
  const Case cases[] = {
      {"<w:t>a & b</w:t>", "malformed XML at byte 7: a stray \"&\""},
      {"<w:t>a &amp b</w:t>", "malformed XML at byte 7: a stray \"&\""},
      {"<w:t>&#X41;</w:t>", "malformed XML at byte 5: a stray \"&\""},
      {"<w:t>a</w:p>", "malformed XML at byte 6: end tag </w:p> does not match <w:t>"},
      {"<w:t>a</w:t></w:t>", "malformed XML at byte 12: end tag </w:t> without a start tag"},
      {"<w:p><w:t>a</w:t>", "malformed XML at byte 17: elements still open at the end (<w:p>)"},
      {"<w:p><w:t a=\"1", "malformed XML at byte 5: input ends inside a start tag"},
      {"<w:p><!-- a", "malformed XML at byte 5: input ends inside a comment"},
      {"<w:p></w:p", "malformed XML at byte 5: input ends inside an end tag"},
  };
  for (const Case& c : cases) {
    auto text = docx_xml_text(c.xml);
    ASSERT_FALSE(text.has_value()) << c.xml;
    EXPECT_EQ(text.error().message(), c.want) << c.xml;
  }
}

// The hand-written tokenizer against libxml2's reader on generated documents
// that both must read alike: well-formed, declared namespace, only the five
// predefined entities and valid character references.
std::string plain_docx_text(std::string_view xml) {
  auto reader = xml::Reader::open(xml, "document.xml");
  EXPECT_TRUE(reader.has_value());
  std::string out;
  bool in_text = false;
  while (true) {
    auto more = reader->next();
    EXPECT_TRUE(more.has_value()) << more.error().message() << "\n" << xml;
    // more is false at the end of the input and an error on failure; either way, the loop ends
    // here.
    if (!more || !*more) return out;
    std::string_view name = reader->name();
    switch (reader->kind()) {
      case xml::Kind::element:
        // As in the tokenizer, only empty-element forms of br, cr and tab add characters.
        if (reader->is_empty_element()) {
          if (name == "br" || name == "cr") out += '\n';
          if (name == "tab") out += '\t';
        } else if (name == "t") {
          in_text = true;
        }
        break;
      case xml::Kind::end_element:
        if (name == "t") in_text = false;
        // An empty <w:p/> is reported as an element with no end, so it adds no newline. That
        // matches the tokenizer's "\n\n" for three paragraphs in
        // RunsParagraphsBreaksAndReferences.
        if (name == "p") out += '\n';
        break;
      case xml::Kind::text:
        if (in_text) out += reader->value();
        break;
      case xml::Kind::other:
        break;
    }
  }
}

// The fixed seed makes all 2000 documents the same on every run. Texts use only the predefined and
// valid numeric references, so both readers must agree.
TEST(DocxXmlTextTest, SameAsLibxml2OnGeneratedDocuments) {
  std::mt19937 random(18);
  auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const char* const texts[] = {"a",     "Name:",  " ",         "  x ",   "\xc3\xa9",
                               "&amp;", "&lt;",   "&gt;",      "&quot;", "&apos;",
                               "&#65;", "&#x42;", "&#x1F600;", ">",      "\n"};
  size_t references = 0, breaks = 0, tabs = 0;
  for (int doc = 0; doc < 2000; ++doc) {
    std::string xml = "<w:document xmlns:w=\"urn:w\"><w:body>";
    for (int p = pick(6); p > 0; --p) {
      if (pick(8) == 0) {
        xml += "<w:p/>";
        continue;
      }
      xml += "<w:p>";
      // This empty w:tab inside the tab stops adds a TAB at the paragraph's start in both readers.
      if (pick(3) == 0) xml += "<w:pPr><w:tabs><w:tab w:val=\"left\"/></w:tabs></w:pPr>";
      for (int r = pick(5); r > 0; --r) {
        xml += pick(2) ? "<w:r>" : "<w:r><w:rPr><w:b/></w:rPr>";
        for (int piece = pick(4); piece > 0; --piece) {
          switch (pick(7)) {
            case 0:
              xml += "<w:br/>";
              break;
            case 1:
              // The non-empty form adds nothing in either reader.
              xml += pick(2) ? "<w:tab/>" : "<w:tab></w:tab>";
              break;
            case 2:
              // The comment is skipped by both readers, so only the w:cr adds a newline.
              xml += "<!-- note --><w:cr/>";
              break;
            case 3:
              xml += "<w:delText>gone</w:delText>";
              break;
            default: {
              xml += pick(2) ? "<w:t xml:space=\"preserve\">" : "<w:t>";
              for (int t = pick(5); t > 0; --t) xml += texts[pick(15)];
              xml += "</w:t>";
            }
          }
        }
        xml += "</w:r>";
      }
      xml += "</w:p>";
    }
    xml += "</w:body></w:document>";
    auto text = docx_xml_text(xml);
    ASSERT_TRUE(text.has_value()) << text.error().message() << "\n" << xml;
    ASSERT_EQ(*text, plain_docx_text(xml)) << xml;
    // Each counter counts documents, not occurrences. references counts texts holding a character
    // that a decoded reference gives, or "A"/"B". breaks needs two or more newlines, since find
    // equals rfind when there are none or one.
    references += text->find_first_of("&<>\"'AB") != std::string::npos;
    breaks += text->find('\n') != text->rfind('\n');
    tabs += text->find('\t') != std::string::npos;
  }
  // The generated documents exercise the rules.
  EXPECT_GT(references, 500u);
  EXPECT_GT(breaks, 500u);
  EXPECT_GT(tabs, 500u);
}

// A missing file gives only the system's message; a file that is no zip gives a one-entry chain
// with the zip library's message.
TEST(ReadDocxTextTest, FilesThatAreNoArchive) {
  kivo::testing::TempFolder folder;
  std::ofstream(folder.path() / "text.docx") << "plain text, no archive";
  auto missing = read_docx_text(folder.path() / "missing.docx");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  auto plain = read_docx_text(folder.path() / "text.docx");
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().chain(),
            std::vector<std::string>{"invalid Zip archive: not a zip archive"});
}

}  // namespace
}  // namespace kivo::import
