/*
 * Wraps GMime to turn raw mail bytes into a Message whose headers are read with the last
 * occurrence winning, and whose body is walked as a tree of Entity values: multiparts give their
 * children, leaf parts give their decoded content. Header values, names, charsets, addresses and
 * message ids all pass through text_of, so bytes that are neither encoded words nor UTF-8 are read
 * like an undeclared body. Message::parse and the three free parsers run init_once before touching
 * GMime.
 */
#include "base/mime.hpp"

#include <gmime/gmime.h>

#include <mutex>

#include "base/error.hpp"
#include "base/unicode.hpp"

namespace kivo::mime {

namespace {

// GMime needs one global initialisation per process; call_once makes concurrent first callers wait
// for a single g_mime_init.
void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Lets unique_ptr drop one GObject reference; Ref holds objects that GMime's constructors return
// with a reference the caller owns.
struct ObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
template <class T>
using Ref = std::unique_ptr<T, ObjectUnref>;

// Frees strings that GMime allocates with the GLib allocator.
struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree>;

// GMime passes on the bytes of a header that is neither encoded words nor
// UTF-8 (an address's display name) as it found them; they are read like a
// body without charset.
std::string text_of(const char* s) {
  // A missing value, such as an absent name, reads as an empty string.
  if (s == nullptr) return {};
  return unicode::decode_undeclared(s);
}

GMimeObject* object(void* p) {
  return static_cast<GMimeObject*>(p);
}

// Lowers ASCII letters only, so "Text/HTML" becomes "text/html" and non-ASCII bytes are left as
// they are.
std::string lower_ascii(const char* s) {
  std::string out = s == nullptr ? "" : s;
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

// Flattens the list: a group such as "Team: a@x, b@y;" adds its members in its place, recursively,
// and the group's own name is dropped; each mailbox gives one display name and address pair.
void add_addresses(InternetAddressList* list, std::vector<Address>& out) {
  if (list == nullptr) return;
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      add_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      out.push_back(
          {text_of(internet_address_get_name(address)),
           text_of(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)))});
    }
  }
}

}  // namespace

std::string Entity::media_type() const {
  GMimeContentType* type = g_mime_object_get_content_type(object(object_));
  return type == nullptr ? "" : lower_ascii(g_mime_content_type_get_media_type(type));
}

std::string Entity::subtype() const {
  GMimeContentType* type = g_mime_object_get_content_type(object(object_));
  return type == nullptr ? "" : lower_ascii(g_mime_content_type_get_media_subtype(type));
}

// nullopt tells a missing charset parameter apart from an empty one.
std::optional<std::string> Entity::charset() const {
  const char* value = g_mime_object_get_content_type_parameter(object(object_), "charset");
  if (value == nullptr) return std::nullopt;
  return text_of(value);
}

bool Entity::is_multipart() const {
  return GMIME_IS_MULTIPART(object_);
}
bool Entity::is_message() const {
  return GMIME_IS_MESSAGE_PART(object_);
}

bool Entity::is_attachment() const {
  return GMIME_IS_PART(object_) && g_mime_part_is_attachment(GMIME_PART(object_));
}

// Anything that is not a multipart gives no children, including an embedded message part.
std::vector<Entity> Entity::children() const {
  std::vector<Entity> out;
  if (!GMIME_IS_MULTIPART(object_)) return out;
  GMimeMultipart* multipart = GMIME_MULTIPART(object_);
  const int n = g_mime_multipart_get_count(multipart);
  for (int i = 0; i < n; ++i) out.push_back(Entity(g_mime_multipart_get_part(multipart, i)));
  return out;
}

// Writing the data wrapper out decodes the transfer encoding, so base64 or quoted-printable parts
// come back as their raw bytes; a non-leaf entity or a failed write gives the same empty string as
// an empty part.
std::string Entity::content() const {
  if (!GMIME_IS_PART(object_)) return {};
  GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(object_));
  if (wrapper == nullptr) return {};
  Ref<GMimeStream> stream(g_mime_stream_mem_new());
  if (g_mime_data_wrapper_write_to_stream(wrapper, stream.get()) < 0) return {};
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
  if (bytes == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::optional<Message> Message::parse(std::string_view bytes) {
  init_once();
  // Empty input is refused before GMime sees it.
  if (bytes.empty()) return std::nullopt;
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GMimeMessage* message = g_mime_parser_construct_message(parser.get(), nullptr);
  if (message == nullptr) return std::nullopt;
  return Message(message);
}

// The moved-from message keeps null, so its destructor releases nothing.
Message::Message(Message&& other) noexcept : message_(other.message_) {
  other.message_ = nullptr;
}

// The old message goes to `other` and is released when `other` is destroyed.
Message& Message::operator=(Message&& other) noexcept {
  std::swap(message_, other.message_);
  return *this;
}

Message::~Message() {
  if (message_ != nullptr) g_object_unref(message_);
}

// Walks the headers backwards so the last occurrence wins: two Subject lines give the second one.
// Names compare without regard to ASCII case.
std::optional<Header> Message::last_header(std::string_view name) const {
  const std::string wanted(name);
  GMimeHeaderList* headers = g_mime_object_get_header_list(object(message_));
  const int n = g_mime_header_list_get_count(headers);
  for (int i = n - 1; i >= 0; --i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    if (g_ascii_strcasecmp(g_mime_header_get_name(header), wanted.c_str()) != 0) continue;
    return Header{.raw = text_of(g_mime_header_get_raw_value(header)),
                  .value = text_of(g_mime_header_get_value(header))};
  }
  return std::nullopt;
}

std::optional<Entity> Message::body() const {
  GMimeObject* part = g_mime_message_get_mime_part(GMIME_MESSAGE(message_));
  if (part == nullptr) return std::nullopt;
  return Entity(part);
}

std::vector<Address> parse_addresses(std::string_view raw) {
  init_once();
  const std::string value(raw);
  Ref<InternetAddressList> list(internet_address_list_parse(nullptr, value.c_str()));
  std::vector<Address> out;
  add_addresses(list.get(), out);
  return out;
}

std::optional<DateTime> parse_date(std::string_view raw) {
  init_once();
  const std::string value(raw);
  GDateTime* parsed = g_mime_utils_header_decode_date(value.c_str());
  if (parsed == nullptr) return std::nullopt;
  // The UTC offset is a time span in microseconds; dividing by a minute turns +0130 into 90.
  DateTime out{
      .year = g_date_time_get_year(parsed),
      .month = g_date_time_get_month(parsed),
      .day = g_date_time_get_day_of_month(parsed),
      .hour = g_date_time_get_hour(parsed),
      .minute = g_date_time_get_minute(parsed),
      .second = g_date_time_get_second(parsed),
      .offset_minutes = static_cast<int>(g_date_time_get_utc_offset(parsed) / G_TIME_SPAN_MINUTE)};
  // The GDateTime is owned here and released once its fields are copied.
  g_date_time_unref(parsed);
  return out;
}

std::optional<std::string> parse_message_id(std::string_view raw) {
  init_once();
  const std::string value(raw);
  // Parses a References-style list and keeps its last id, so "<a@x> <b@y>" gives b@y; when no id
  // parses, it falls back to decoding the value as a single message id.
  if (GMimeReferences* ids = g_mime_references_parse(nullptr, value.c_str())) {
    const int n = g_mime_references_length(ids);
    std::optional<std::string> last;
    if (n > 0) last = text_of(g_mime_references_get_message_id(ids, n - 1));
    g_mime_references_free(ids);
    if (last) return last;
  }
  GString_ id(g_mime_utils_decode_message_id(value.c_str()));
  if (!id) return std::nullopt;
  return text_of(id.get());
}

}  // namespace kivo::mime
