// Mail into a dataset: single messages and mbox mailboxes become rows of the
// tables `mail` (one per message) and `mail_recipients` (one per To, Cc and
// Bcc address). A message whose non-empty Message-ID is already stored is
// skipped, so a mailbox imported twice is stored once. Every field is taken
// from the last header of its name; texts are trimmed and an empty one is
// NULL, except the message id, which is stored as written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "import/context.hpp"

namespace kivo::import {

struct MailRecipient {
  std::string kind;  // "to", "cc" or "bcc"
  std::optional<std::string> name;
  std::optional<std::string> email;
  bool operator==(const MailRecipient&) const = default;
};

// One message as it is stored.
struct MailMessage {
  std::optional<std::string> message_id;
  std::optional<std::string> date;  // "YYYY-MM-DDTHH:MM:SS" then "Z" or ±HH:MM
  std::optional<std::string> from_name;
  std::optional<std::string> from_email;
  std::optional<std::string> subject;
  std::optional<std::string> body;  // the text bodies joined by a blank line
  std::vector<MailRecipient> recipients;
  bool operator==(const MailMessage&) const = default;
};

// Nothing when the bytes hold no message.
std::optional<MailMessage> read_mail(std::string_view raw);

// Cuts an mbox file, given in pieces of any size, into raw messages: a line
// beginning "From " starts a message and belongs to none; lines before the
// first are ignored; a line of one or more '>' then "From " loses one '>'.
class MboxSplitter {
 public:
  void add(std::string_view bytes);
  // The messages in file order, once the file has ended.
  std::vector<std::string> finish();

 private:
  void line(std::string_view line);
  std::string partial_;
  std::vector<std::string> messages_;
};

// Stores the message (`mailbox` false) or every message of the mailbox in
// original.sqlite and declares, in the Meta, the name and address columns as identifiers,
// with the link from mail_recipients.message to mail.id, whatever the
// dataset's `protected` says. Returns {"mail", "mail_recipients"}.
Result<std::vector<std::string>> import_mail(ImportContext& context,
                                             const std::filesystem::path& file, bool mailbox);

}  // namespace kivo::import
