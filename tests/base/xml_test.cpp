/*
 * Tests for the XML tree parser and the streaming reader: namespaces and attributes, how entities
 * are handled, error messages, errors from the byte source, and HTML input. Two helpers turn
 * parser output into strings the tests can compare. stream() pulls reader events until the end or
 * an error and flattens them. inner_text() walks a parsed tree and gathers its text nodes.
 */
#include "base/xml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scratch.hpp"

namespace kivo::xml {
namespace {

// Every text node of the reader's stream, with the element names around it.
Result<std::string> stream(std::string_view bytes) {
  // Any error from open or from next is returned at once, so the caller sees either the whole
  // flattened stream or the first failure.
  auto reader = Reader::open(bytes, "doc.xml");
  if (!reader) return std::unexpected(reader.error());
  std::string out;
  while (true) {
    auto more = reader->next();
    if (!more) return std::unexpected(more.error());
    // next() yields a Result<bool>; true means a node is ready and false means the input is
    // exhausted.
    if (!*more) return out;
    switch (reader->kind()) {
      case Kind::element:
        // An empty element such as <c/> is written as "<c/>", and no separate end_element follows
        // it, as the expected "<c/>" with no "</c>" in the streaming test shows.
        out += "<" + std::string(reader->name()) + (reader->is_empty_element() ? "/>" : ">");
        break;
      case Kind::end_element:
        out += "</" + std::string(reader->name()) + ">";
        break;
      case Kind::text:
        out += reader->value();
        break;
      // Comments and any other node kinds become "?", so "<!-- n -->" shows up as one "?" in the
      // output.
      case Kind::other:
        out += "?";
        break;
    }
  }
}

// The characters of every text node below `node`, in document order.
std::string inner_text(Node node) {
  if (node.kind() == Kind::text) return std::string(node.text());
  std::string out;
  // Iterative, so that the depth of the document does not matter.
  Node n = node.first_child();
  // A node with no children leaves n null here, so the loop is skipped and the empty string is
  // returned.
  while (n) {
    if (n.kind() == Kind::text) out += n.text();
    if (n.kind() == Kind::element && n.first_child()) {
      n = n.first_child();
      continue;
    }
    // Climbs until some ancestor has a next sibling; reaching `node` itself or a null parent ends
    // the walk, so siblings of `node` are never visited.
    while (!n.next_sibling()) {
      n = n.parent();
      if (!n || n == node) return out;
    }
    n = n.next_sibling();
  }
  return out;
}

TEST(XmlTest, ParsesATreeWithNamespacesAndAttributes) {
  auto doc = parse_xml(
      R"(<?xml version="1.0"?><w:doc xmlns:w="urn:w" xmlns:r="urn:r"><w:p w:val="x" r:id="7" plain="p">A &amp; B<![CDATA[<c>]]></w:p><w:q/></w:doc>)",
      "doc.xml");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  Node root = doc->root();
  EXPECT_EQ(root.name(), "doc");
  EXPECT_EQ(root.namespace_uri(), "urn:w");
  Node p = root.child("p");
  ASSERT_TRUE(p);
  EXPECT_EQ(p.attribute("val", "urn:w"), "x");
  EXPECT_EQ(p.attribute("id", "urn:r"), "7");
  EXPECT_EQ(p.attribute("plain"), "p");
  // A prefixed attribute is found only by its namespace URI, so a plain lookup of "id" does not
  // match r:id.
  EXPECT_EQ(p.attribute("id"), std::nullopt);
  EXPECT_EQ(inner_text(root), "A & B<c>");
  EXPECT_TRUE(root.child("q"));
  EXPECT_FALSE(root.child("r"));
}

TEST(XmlTest, EntitiesAreNeitherLoadedNorSubstituted) {
  kivo::testing::TempFolder folder;
  std::string secret = (folder.path() / "secret.txt").string();
  {
    std::FILE* f = std::fopen(secret.c_str(), "w");
    std::fputs("TOP-SECRET", f);
    std::fclose(f);
  }
  const std::string doc_text = "<!DOCTYPE x [<!ENTITY e SYSTEM \"file://" + secret +
                               "\"><!ENTITY i \"inner\">]><x>a&e;b&i;c</x>";
  auto doc = parse_xml(doc_text, "doc.xml");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // Both references vanish: neither the file contents nor the internal replacement "inner" appear
  // between a, b and c.
  EXPECT_EQ(inner_text(doc->root()), "abc");

  auto streamed = stream(doc_text);
  ASSERT_TRUE(streamed.has_value()) << streamed.error().message();
  EXPECT_EQ(streamed->find("TOP-SECRET"), std::string::npos);
  EXPECT_EQ(streamed->find("inner"), std::string::npos);

  // An external DTD is not fetched: its entity stays undeclared.
  auto external = parse_xml("<!DOCTYPE x SYSTEM \"file://" + secret + "\"><x>ok</x>", "doc.xml");
  ASSERT_TRUE(external.has_value()) << external.error().message();
  EXPECT_EQ(inner_text(external->root()), "ok");
}

TEST(XmlTest, MalformedDocumentsFailInTreeAndStream) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"<x>a &foo; b</x>", "doc.xml: line 1: Entity 'foo' not defined"},
      {"<x><y></x>", "doc.xml: line 1: Opening and ending tag mismatch: y line 1 and x"},
      {"<x>\n<y>", "doc.xml: line 2: Premature end of data in tag y line 2"},
      {"", "doc.xml: line 1: Document is empty"},
  };
  for (const Case& c : cases) {
    auto doc = parse_xml(c.text, "doc.xml");
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().message(), c.want) << c.text;
    auto streamed = stream(c.text);
    ASSERT_FALSE(streamed.has_value()) << c.text;
    // For the stream, only the "file: line" prefix of the message is checked, not the rest of its
    // wording.
    EXPECT_TRUE(streamed.error().message().starts_with("doc.xml: line "))
        << streamed.error().message();
  }
}

TEST(XmlTest, ReaderStreamsElementsTextAndEmptyElements) {
  auto out = stream("\xEF\xBB\xBF<a xmlns=\"urn:a\"><b> x </b><c/><!-- n --><d>&lt;&#65;</d></a>");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "<a><b> x </b><c/>?<d><A</d></a>");
}

TEST(XmlTest, ReaderPassesOnTheSourcesError) {
  int calls = 0;
  auto reader = Reader::open(
      [&calls](char* buffer, size_t size) -> Result<size_t> {
        // The first call supplies an unclosed document, so the reader must ask again, and the
        // second call fails.
        if (calls++ > 0) return fail("entry is too large");
        std::string_view start = "<a><b>";
        size_t n = std::min(size, start.size());
        std::copy_n(start.data(), n, buffer);
        return n;
      },
      "doc.xml");
  ASSERT_TRUE(reader.has_value());
  Result<bool> more;
  // Drains the reader until next() reports an error or the end. The assertion below requires an
  // error carrying the source's own message.
  while ((more = reader->next()) && *more) {
  }
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().message(), "entry is too large");
}

TEST(XmlTest, HtmlIsReadAsUtf8WhateverItDeclares) {
  auto doc = parse_html(
      "<html><head><meta charset=\"iso-8859-1\"><meta http-equiv=\"Content-Type\" "
      "content=\"text/html; charset=iso-8859-1\"></head><body><P>Gr\xC3\xBC\xC3\x9F"
      "e</P></body></html>");
  ASSERT_TRUE(doc.has_value());
  Node body = doc->root().child("body");
  ASSERT_TRUE(body);
  // The body holds UTF-8 ü and ß. They come back unchanged, not re-read as ISO-8859-1. The tag <P>
  // is also found as "p".
  EXPECT_EQ(inner_text(body.child("p")),
            "Gr\xC3\xBC\xC3\x9F"
            "e");
}

TEST(XmlTest, EmptyHtmlHasNoRoot) {
  auto doc = parse_html("");
  ASSERT_TRUE(doc.has_value());
  // Empty input still parses successfully, but the document's root is a null Node.
  EXPECT_FALSE(doc->root());
}

}  // namespace
}  // namespace kivo::xml
