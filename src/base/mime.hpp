// Mail messages (RFC 5322 and MIME): the one way this system parses them; no
// other module touches GMime or GLib. A Message owns its parse; the Entities
// and header values it hands out live as long as it does. Header values come
// as the message wrote them (raw) or decoded (encoded words, folding); the
// helpers read an address list, a date or a message id from a raw value.
// Text that GMime gives back is valid UTF-8 (anything else is replaced).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::mime {

// One header of a message.
struct Header {
  std::string raw;    // as written after the colon, folding kept
  std::string value;  // unfolded, encoded words decoded
};

// One address of a list; either part may be empty.
struct Address {
  std::string name;
  std::string email;
  bool operator==(const Address&) const = default;
};

// A date and time as the message wrote it, in its own zone: `offset_minutes`
// east of Greenwich (negative west).
struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int offset_minutes = 0;
  bool operator==(const DateTime&) const = default;
};

// One node of a message's MIME tree, valid while its Message lives.
class Entity {
 public:
  std::string media_type() const;  // lower case: "text", "multipart" ...
  std::string subtype() const;     // lower case: "plain", "alternative" ...
  // The Content-Type's charset parameter; nothing when it has none.
  std::optional<std::string> charset() const;
  bool is_multipart() const;
  bool is_message() const;               // an attached message (message/rfc822 ...)
  bool is_attachment() const;            // Content-Disposition: attachment
  std::vector<Entity> children() const;  // a multipart's parts, in order
  // A leaf's content with its transfer encoding (base64, quoted-printable ...)
  // undone; the bytes are in the part's own character set. Empty for a
  // multipart or message.
  std::string content() const;

 private:
  friend class Message;
  explicit Entity(void* object) : object_(object) {}
  void* object_;
};

class Message {
 public:
  // Nothing when the bytes hold no message: empty input, or a first line
  // that is no header. A leading mbox "From " line is skipped.
  static std::optional<Message> parse(std::string_view bytes);

  Message(Message&&) noexcept;
  Message& operator=(Message&&) noexcept;
  ~Message();

  // The last header of that name (any letter case) in the top-level block.
  std::optional<Header> last_header(std::string_view name) const;
  // The top of the MIME tree; nothing for a message without a body part.
  std::optional<Entity> body() const;

 private:
  explicit Message(void* message) : message_(message) {}
  void* message_;
};

// The addresses of a raw address-list value in order; the members of a
// group take its place, its own name is dropped. "<>" and "Name <>" give none.
std::vector<Address> parse_addresses(std::string_view raw);
// Nothing when the value is no date the parser can read.
std::optional<DateTime> parse_date(std::string_view raw);
// The last id of a raw Message-ID value ("<a@b> <c@d>" gives "c@d"); else the
// value read as one id, which also keeps a bare "a@b" and gives "" for "<>"
// and an empty value; nothing when even that fails.
std::optional<std::string> parse_message_id(std::string_view raw);

}  // namespace kivo::mime
