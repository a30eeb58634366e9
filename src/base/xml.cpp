/*
 * Wraps libxml2 three ways: whole-document parsing of XML and HTML into a Document walked through
 * Node handles, HTML read by callbacks into an HtmlHandler, and a pull Reader over a ByteSource.
 * Each entry point calls init_once before touching libxml2. Parse errors are caught by structured
 * error callbacks, with the first error at error level kept, and become Result failures with the
 * input's name and line. A Node's node_ points into its Document's tree, which xmlFreeDoc frees
 * with the Document.
 */
#include "base/xml.hpp"

#include <fmt/format.h>
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

namespace kivo::xml {

namespace {

// Never NOENT (entity substitution), DTDLOAD, HUGE or RECOVER; NONET always.
constexpr int kXmlOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
// The declared encoding is ignored: the caller hands over UTF-8.
constexpr int kHtmlOptions =
    HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_IGNORE_ENC;

void init_once() {
  static std::once_flag once;
  // call_once runs xmlInitParser exactly once, even when several threads parse at the same time.
  std::call_once(once, [] { xmlInitParser(); });
}

// A null libxml2 string reads as an empty view.
std::string_view view(const xmlChar* text) {
  return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

const xmlChar* chars(const std::string& text) {
  return reinterpret_cast<const xmlChar*>(text.c_str());
}

// libxml2's messages end with a line feed.
std::string describe(const xmlError* error, std::string_view name) {
  // Without an error record or message there is no line to report, so only a generic message is
  // given.
  if (!error || !error->message) return fmt::format("{}: malformed XML", name);
  std::string message = error->message;
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return fmt::format("{}: line {}: {}", name, error->line, message);
}

Kind kind_of_node(int type) {
  switch (type) {
    case XML_ELEMENT_NODE:
      return Kind::element;
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
      return Kind::text;
    default:
      return Kind::other;
  }
}

// Copies the libxml2-allocated string and frees it. Null means the attribute is absent and gives
// nothing.
std::optional<std::string> take(xmlChar* value) {
  if (!value) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return out;
}

}  // namespace

Kind Node::kind() const {
  return kind_of_node(node_->type);
}

std::string_view Node::name() const {
  return node_->type == XML_ELEMENT_NODE ? view(node_->name) : std::string_view();
}

std::string_view Node::namespace_uri() const {
  return node_->type == XML_ELEMENT_NODE && node_->ns ? view(node_->ns->href) : std::string_view();
}

std::string_view Node::text() const {
  return kind() == Kind::text ? view(node_->content) : std::string_view();
}

std::optional<std::string> Node::attribute(std::string_view name, std::string_view ns) const {
  if (node_->type != XML_ELEMENT_NODE) return std::nullopt;
  std::string local(name);
  // An empty ns selects the attribute that has no namespace; otherwise the attribute is matched by
  // namespace URI and local name.
  if (ns.empty()) return take(xmlGetNoNsProp(node_, chars(local)));
  std::string uri(ns);
  return take(xmlGetNsProp(node_, chars(local), chars(uri)));
}

Node Node::first_child() const {
  // Entity references keep their expansion as a child; it is never walked.
  if (node_->type == XML_ENTITY_REF_NODE) return Node();
  return Node(node_->children);
}
Node Node::next_sibling() const {
  return Node(node_->next);
}
Node Node::parent() const {
  return Node(node_->parent);
}

Node Node::child(std::string_view name) const {
  // Returns the first element child with this local name, or an empty Node.
  for (Node n = first_child(); n; n = n.next_sibling())
    if (n.kind() == Kind::element && n.name() == name) return n;
  return Node();
}

void Document::Free::operator()(_xmlDoc* doc) const {
  xmlFreeDoc(doc);
}

Document::~Document() = default;

Node Document::root() const {
  // A Document without a tree gives an empty Node.
  return doc_ ? Node(xmlDocGetRootElement(doc_.get())) : Node();
}

Result<Document> parse_xml(std::string_view bytes, std::string_view name) {
  init_once();
  // libxml2 takes the length as an int.
  if (bytes.size() > INT_MAX) return fail(fmt::format("{}: too large to parse", name));
  std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> context(xmlNewParserCtxt(),
                                                                     xmlFreeParserCtxt);
  if (!context) return fail(std::strerror(ENOMEM));
  // The first error names the fault; the context keeps only the last one.
  struct FirstError {
    std::string_view name;
    std::optional<std::string> message;
  } first{name, std::nullopt};
  // The context passes itself to serror, so _private carries FirstError to the callback.
  context->_private = &first;
  context->sax->serror = [](void* data, xmlErrorPtr error) {
    auto* first = static_cast<FirstError*>(static_cast<xmlParserCtxtPtr>(data)->_private);
    // Warnings are ignored, and once a message is kept, later errors leave it unchanged.
    if (error->level >= XML_ERR_ERROR && !first->message)
      first->message = describe(error, first->name);
  };
  std::string url(name);
  xmlDocPtr doc = xmlCtxtReadMemory(context.get(), bytes.data(), static_cast<int>(bytes.size()),
                                    url.c_str(), nullptr, kXmlOptions);
  if (!doc) {
    // The first error is preferred; the context's last error is the fallback.
    if (first.message) return fail(*first.message);
    return fail(describe(xmlCtxtGetLastError(context.get()), name));
  }
  return Document(doc);
}

Result<Document> parse_html(std::string_view utf8) {
  init_once();
  if (utf8.size() > INT_MAX) return fail("the HTML text is too large to parse");
  std::unique_ptr<htmlParserCtxt, void (*)(htmlParserCtxtPtr)> context(htmlNewParserCtxt(),
                                                                       htmlFreeParserCtxt);
  if (!context) return fail(std::strerror(ENOMEM));
  // The HTML parser does not fail on markup; it returns no document only for
  // an empty text.
  htmlDocPtr doc = htmlCtxtReadMemory(context.get(), utf8.data(), static_cast<int>(utf8.size()),
                                      nullptr, "UTF-8", kHtmlOptions);
  // Wrapped before the depth check, so the tree is freed on the failure return too.
  Document document(doc);
  // Past libxml2's depth limit the parser stops and drops the rest of the
  // text without an error of its own.
  if (context->disableSAX)
    return fail("the HTML is nested too deeply to read (more than 256 elements)");
  return document;
}

Result<> read_html(std::string_view utf8, HtmlHandler& handler) {
  init_once();
  if (utf8.size() > INT_MAX) return fail("the HTML text is too large to parse");
  std::unique_ptr<htmlParserCtxt, void (*)(htmlParserCtxtPtr)> context(htmlNewParserCtxt(),
                                                                       htmlFreeParserCtxt);
  if (!context) return fail(std::strerror(ENOMEM));
  // Only these callbacks: no tree is built.
  xmlSAXHandler sax{};
  sax.startElement = [](void* ctx, const xmlChar* name, const xmlChar**) {
    static_cast<HtmlHandler*>(static_cast<xmlParserCtxtPtr>(ctx)->_private)->start(view(name));
  };
  sax.endElement = [](void* ctx, const xmlChar* name) {
    static_cast<HtmlHandler*>(static_cast<xmlParserCtxtPtr>(ctx)->_private)->end(view(name));
  };
  sax.characters = [](void* ctx, const xmlChar* text, int size) {
    static_cast<HtmlHandler*>(static_cast<xmlParserCtxtPtr>(ctx)->_private)
        ->text(std::string_view(reinterpret_cast<const char*>(text), static_cast<size_t>(size)));
  };
  // Ignorable white space and CDATA reach the handler as text, like other character data.
  sax.ignorableWhitespace = sax.characters;
  sax.cdataBlock = sax.characters;
  *context->sax = sax;
  context->_private = &handler;
  // Callbacks get userData as their ctx; pointing it at the context lets them reach the handler
  // through _private.
  context->userData = context.get();
  htmlDocPtr doc = htmlCtxtReadMemory(context.get(), utf8.data(), static_cast<int>(utf8.size()),
                                      nullptr, "UTF-8", kHtmlOptions);
  if (doc) xmlFreeDoc(doc);
  // The parser stops only on a fault of its own, such as memory running out.
  if (context->disableSAX) return fail("the HTML could not be read to its end");
  return {};
}

// Reader holds State through a unique_ptr, so State's address, given to libxml2 as the callbacks'
// context, stays fixed when the Reader is moved.
struct Reader::State {
  ByteSource source;
  std::string name;
  std::string_view bytes;  // when reading from memory
  std::optional<Error> source_error;
  std::optional<std::string> parse_error;
  xmlTextReaderPtr reader = nullptr;

  ~State() {
    if (reader) xmlFreeTextReader(reader);
  }

  // Returns the byte count, with 0 at the end of the source. On a source error the error is kept
  // for next() to report and -1 stops libxml2.
  static int read(void* context, char* buffer, int size) {
    auto* state = static_cast<State*>(context);
    if (size <= 0) return 0;
    auto n = state->source(buffer, static_cast<size_t>(size));
    if (!n) {
      state->source_error = n.error();
      return -1;
    }
    return static_cast<int>(*n);
  }
  // Nothing to release: the ByteSource is owned by State.
  static int close(void*) { return 0; }

  static void on_error(void* context, xmlErrorPtr error) {
    auto* state = static_cast<State*>(context);
    // Keeps only the first error at error level; warnings are ignored.
    if (error->level < XML_ERR_ERROR || state->parse_error) return;
    state->parse_error = describe(error, state->name);
  }
};

Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader> Reader::open(ByteSource source, std::string name) {
  init_once();
  auto state = std::make_unique<State>();
  state->source = std::move(source);
  state->name = std::move(name);
  state->reader = xmlReaderForIO(&State::read, &State::close, state.get(), state->name.c_str(),
                                 nullptr, kXmlOptions);
  // A source error is reported before the generic message.
  if (!state->reader) {
    if (state->source_error) return fail(*state->source_error);
    return fail(fmt::format("{}: malformed XML", state->name));
  }
  // Installed once the reader exists; from here on, parse errors go to on_error.
  xmlTextReaderSetStructuredErrorHandler(state->reader, &State::on_error, state.get());
  return Reader(std::move(state));
}

Result<Reader> Reader::open(std::string_view bytes, std::string name) {
  // Shared so every copy of the callable reads from one remaining range. The bytes are not copied
  // and must outlive the Reader.
  auto rest = std::make_shared<std::string_view>(bytes);
  return open(
      [rest](char* buffer, size_t size) -> Result<size_t> {
        size_t n = std::min(size, rest->size());
        std::memcpy(buffer, rest->data(), n);
        rest->remove_prefix(n);
        return n;
      },
      std::move(name));
}

Result<bool> Reader::next() {
  // Returns true on a node and false at the end. Errors kept by the callbacks are checked before
  // the status, so their message wins. They are never cleared, so every later call fails again.
  int status = xmlTextReaderRead(state_->reader);
  if (state_->source_error) return fail(*state_->source_error);
  if (state_->parse_error) return fail(*state_->parse_error);
  if (status == 1) return true;
  if (status == 0) return false;
  return fail(fmt::format("{}: malformed XML", state_->name));
}

Kind Reader::kind() const {
  switch (xmlTextReaderNodeType(state_->reader)) {
    case XML_READER_TYPE_ELEMENT:
      return Kind::element;
    case XML_READER_TYPE_END_ELEMENT:
      return Kind::end_element;
    case XML_READER_TYPE_TEXT:
    case XML_READER_TYPE_CDATA:
    case XML_READER_TYPE_WHITESPACE:
    case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
      // White space nodes count as text too.
      return Kind::text;
    default:
      return Kind::other;
  }
}

std::string_view Reader::name() const {
  // The local name, without any prefix.
  return view(xmlTextReaderConstLocalName(state_->reader));
}

std::string_view Reader::namespace_uri() const {
  return view(xmlTextReaderConstNamespaceUri(state_->reader));
}

bool Reader::is_empty_element() const {
  // True for an element written as <a/>; the reader reports no end_element after it.
  return xmlTextReaderIsEmptyElement(state_->reader) == 1;
}

std::string_view Reader::value() const {
  // Only text kinds have a value; others give an empty view.
  return kind() == Kind::text ? view(xmlTextReaderConstValue(state_->reader)) : std::string_view();
}

int Reader::depth() const {
  return xmlTextReaderDepth(state_->reader);
}

std::optional<std::string> Reader::attribute(std::string_view name, std::string_view ns) const {
  std::string local(name);
  // Same namespace rule as Node::attribute, on the reader's current node.
  if (ns.empty()) return take(xmlTextReaderGetAttribute(state_->reader, chars(local)));
  std::string uri(ns);
  return take(xmlTextReaderGetAttributeNs(state_->reader, chars(local), chars(uri)));
}

}  // namespace kivo::xml
