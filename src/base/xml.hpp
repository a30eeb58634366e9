// XML and HTML parsing: the one way this system reads either.
// Parsing never touches the network, never loads an external DTD or entity,
// never substitutes entities (an entity reference stays a node of its own and
// adds no text) and keeps libxml2's default limits (no "huge" mode), so a
// hostile document cannot read files or blow up memory. XML is parsed
// strictly: the first well-formedness error fails the parse.
// Node views and the reader's strings live as long as their document/reader.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

struct _xmlNode;
struct _xmlDoc;
struct _xmlTextReader;

namespace kivo::xml {

enum class Kind {
  element,      // an element (start tag, in the reader)
  end_element,  // the reader only: an end tag
  text,         // character data, CDATA or white space between tags
  other,        // comments, processing instructions, entity references, ...
};

// A view of one node of a parsed document; a default-made Node is null.
class Node {
 public:
  Node() = default;
  explicit operator bool() const { return node_ != nullptr; }

  Kind kind() const;
  // An element's local name (HTML element names are lower-case).
  std::string_view name() const;
  // An element's namespace URI, empty when it has none.
  std::string_view namespace_uri() const;
  // A text node's characters.
  std::string_view text() const;
  // The value of the attribute of this local name (and namespace URI, when
  // given); nullopt when absent.
  std::optional<std::string> attribute(std::string_view name, std::string_view ns = {}) const;

  Node first_child() const;
  Node next_sibling() const;
  Node parent() const;
  // The first child element with this local name, or null.
  Node child(std::string_view name) const;

  bool operator==(const Node&) const = default;

 private:
  friend class Document;
  explicit Node(_xmlNode* node) : node_(node) {}
  _xmlNode* node_ = nullptr;
};

class Document {
 public:
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;
  ~Document();

  // The root element; null for an empty HTML text.
  Node root() const;

 private:
  friend Result<Document> parse_xml(std::string_view, std::string_view);
  friend Result<Document> parse_html(std::string_view);
  struct Free {
    void operator()(_xmlDoc* doc) const;
  };
  explicit Document(_xmlDoc* doc) : doc_(doc) {}
  std::unique_ptr<_xmlDoc, Free> doc_;
};

// Parses a whole XML text. Errors read "{name}: line {n}: {parser's message}".
Result<Document> parse_xml(std::string_view bytes, std::string_view name);
// Parses HTML as UTF-8 whatever the text declares (<meta charset>, http-equiv);
// the HTML parser repairs what it can and does not fail on bad markup. An
// empty text gives a document without a root. Elements nested more than 256
// deep fail the parse (the parser would drop the rest); a single text node
// over 10,000,000 bytes is cut there by the parser, with what follows it.
Result<Document> parse_html(std::string_view utf8);

// What a one-pass read of HTML hands over, in document order. Every element
// opened is closed (the parser closes what the markup leaves open); names are
// lower-case; text comes in pieces, character references decoded.
class HtmlHandler {
 public:
  virtual ~HtmlHandler() = default;
  virtual void start(std::string_view name) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view text) = 0;
};

// Reads HTML in one pass without building a tree: as parse_html reads it
// (UTF-8 whatever it declares), but without the tree's limits on depth and on
// the length of one text node, which only a tree needs.
Result<> read_html(std::string_view utf8, HtmlHandler& handler);

// Where the streaming reader gets its bytes: fills `buffer` with up to `size`
// bytes and returns how many, 0 at the end.
using ByteSource = std::function<Result<size_t>(char* buffer, size_t size)>;

// A streaming reader: one node at a time, nothing kept behind.
class Reader {
 public:
  // Reads from `source`; `name` (an entry or file name) begins error messages.
  static Result<Reader> open(ByteSource source, std::string name);
  // Reads from bytes that must outlive the reader.
  static Result<Reader> open(std::string_view bytes, std::string name);

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // Moves to the next node: false at the end of the document. A malformed
  // document fails as parse_xml does; a failing source with its own error.
  Result<bool> next();

  Kind kind() const;
  std::string_view name() const;           // local name of an element
  std::string_view namespace_uri() const;  // of an element; empty when none
  bool is_empty_element() const;           // <x/>: no end_element follows
  std::string_view value() const;          // characters of a text node
  int depth() const;
  std::optional<std::string> attribute(std::string_view name, std::string_view ns = {}) const;

 private:
  struct State;
  explicit Reader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kivo::xml
