#pragma once
// Our own small MIME writer for outgoing mail: header fields, quoted-printable text, base64
// attachments with RFC 2231 file names, Date and Message-ID values. Everything it writes is
// 7-bit with CRLF line ends, so any SMTP server and any IMAP APPEND take it as it is.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"

namespace velmora::compose {

// Header fields in the order they are set; `write` puts them out in the reverse order (the
// MIME fields, set last, come first and From comes last). Values must already be encoded.
class Header {
 public:
  void set(std::string name, std::string value);
  void write(std::string& out) const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Quoted-printable with CRLF line ends kept as hard breaks, lines of at most 76 characters,
// blanks before a line end and every byte outside printable ASCII encoded.
std::string quotedPrintable(std::string_view text);

// Base64 in lines of 76 characters, each ended by CRLF.
std::string base64Lines(std::string_view bytes);

// The Content-Disposition value "attachment; filename=..." for a file name: a quoted string
// when the name is plain ASCII without quotes, backslashes or controls, else the RFC 2231
// form in UTF-8 (in continued pieces when long). Controls in the name become blanks.
std::string attachmentDisposition(std::string_view name);

// A media type of the form type/subtype made of token characters, else
// "application/octet-stream".
std::string safeMediaType(std::string_view type);

// "Mon, 14 Dec 2026 18:45:16 +0100": the time in the local zone with its numeric offset.
std::string dateValue(std::chrono::system_clock::time_point time);

// IMAP's date-time form of the same moment, "14-Dec-2026 18:45:16 +0100" (APPEND's internal date).
std::string internalDateValue(std::chrono::system_clock::time_point time);

// One part to write after the text: its bytes and how it is described.
struct AttachmentPart {
  std::string name;
  std::string type;
  std::string cid;
  std::string bytes;
};

// Sets the MIME fields on `header`, writes the header into `out` and the body after it: a
// single text/plain part, or multipart/mixed with the text first and each attachment after.
// `boundary` separates the parts (made of characters that quoted-printable and base64 never
// produce together).
void writeMessage(std::string& out, Header& header, std::string_view body, const std::vector<AttachmentPart>& parts,
                  std::string_view boundary);

}  // namespace velmora::compose
