#include "import/docx_text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/scratch.hpp"

namespace kivo::import {
namespace {

const std::string kOpen = "<w:document xmlns:w=\"urn:w\"><w:body>";
const std::string kClose = "</w:body></w:document>";

TEST(DocxXmlTextTest, RunsParagraphsBreaksAndReferences) {
  struct Case {
    std::string body, want;
  };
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
  EXPECT_EQ(docx_xml_text(
                "\xef\xbb\xbf<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY e \"]>\">]><w:t>a</w:t>")
                .value(),
            "a");
}

TEST(DocxXmlTextTest, MalformedXmlFails) {
  struct Case {
    std::string xml, want;
  };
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
