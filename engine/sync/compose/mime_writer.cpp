/*
 * Turns header values, text and attachments into the bytes of a MIME message. writeMessage drives
 * the rest: it adds the MIME fields to the caller's header, writes that header and a blank line,
 * then appends the text as quoted-printable and each attachment as base64. Descriptions of
 * attachments pass through checks that encode, replace or drop what would break a field. Output is
 * appended to the caller's string, which is not cleared first.
 */
#include "sync/compose/mime_writer.hpp"

#include <fmt/format.h>

#include <cstring>
#include <ctime>

#include "core/mime/utf8.hpp"
#include "sync/compose/header_text.hpp"
#include "sync/net/sasl.hpp"

namespace velmora::compose {
namespace {

constexpr const char* kHex = "0123456789ABCDEF";

// RFC 2045 token characters.
bool isToken(unsigned char c) {
  // The range test must come first, since strchr would find a zero byte at the end of its own
  // list.
  return c > 32 && c < 127 && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// RFC 2231 attribute-char: token characters except "*", "'" and "%".
bool isAttrChar(unsigned char c) { return isToken(c) && c != '*' && c != '\'' && c != '%'; }

// A Content-ID from received mail goes back out only when it cannot break its field.
bool isContentIdText(std::string_view cid) {
  // A refused identifier costs only the Content-Id field; the attachment is still written. The
  // size cap keeps that field's line bounded.
  if (cid.empty() || cid.size() > 250) return false;
  for (unsigned char c : cid)
    if (c != '@' && c != '.' && !(isToken(c) || c == '/' || c == '=' || c == '?')) return false;
  return true;
}

}  // namespace

void Header::set(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Header::write(std::string& out) const {
  for (auto it = fields_.rbegin(); it != fields_.rend(); ++it) {
    out += it->first;
    out += ": ";
    out += it->second;
    out += "\r\n";
  }
}

std::string quotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t column = 0;
  // Adds a piece whole, so an escape is never split. At column 73, "=3D" would reach 76, so "="
  // and CRLF go out first and the escape starts the next line.
  auto put = [&](std::string_view piece) {
    // Leave room for the "=" of a soft break.
    if (column + piece.size() > 75) {
      out += "=\r\n";
      column = 0;
    }
    out += piece;
    column += piece.size();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    // Only the pair is a hard break; a lone CR or LF falls through and is encoded as =0D or =0A.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "\r\n";
      column = 0;
      ++i;
      continue;
    }
    // A blank at a line end may be stripped in transit, so "a " before CRLF or at the end of the
    // text becomes "a=20".
    bool atLineEnd = i + 1 == text.size() || (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n');
    bool plain = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !atLineEnd);
    // A dot alone at the start of a line is safe over SMTP (the client stuffs it), but some
    // relays mangle it anyway; encoding it costs two bytes.
    if (c == '.' && column == 0) plain = false;
    if (plain) {
      char one[1] = {static_cast<char>(c)};
      put(std::string_view(one, 1));
    } else {
      char enc[3] = {'=', kHex[c >> 4], kHex[c & 15]};
      put(std::string_view(enc, 3));
    }
  }
  return out;
}

std::string base64Lines(std::string_view bytes) {
  std::string all = net::base64Encode(bytes);
  std::string out;
  // Two bytes of CRLF per 76 characters is one in 38; the extra 2 cover a short last line.
  out.reserve(all.size() + all.size() / 38 + 2);
  for (std::size_t i = 0; i < all.size(); i += 76) {
    out.append(all, i, 76);
    out += "\r\n";
  }
  return out;
}

std::string attachmentDisposition(std::string_view name) {
  std::string clean = blankControls(name);
  bool plain = true;
  // Tests the original name, because in the cleaned one controls are already blanks. A name with a
  // tab therefore takes the extended form, where the tab appears as %20.
  for (unsigned char c : name)
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') plain = false;
  // A long plain name goes in continued pieces as well, so no line grows past its limit.
  if (plain && clean.size() <= 60) return "attachment; filename=\"" + clean + "\"";
  std::string encoded;
  for (unsigned char c : clean) {
    if (isAttrChar(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  std::string value = "utf-8''" + encoded;
  // The 60 includes the charset prefix, which stays at the front of the value and so appears only
  // in the first piece when the value is split.
  if (value.size() <= 60) return "attachment;\r\n filename*=" + value;
  std::string out = "attachment";
  std::size_t piece = 0;
  for (std::size_t i = 0; i < value.size(); ++piece) {
    std::size_t n = std::min<std::size_t>(60, value.size() - i);
    // Never cut a %XX escape in two.
    std::size_t pct = value.rfind('%', i + n - 1);
    // If a piece starts at 0 and its last "%" is at 58, the escape would end at 61, so the piece
    // stops at 58. Escapes in the value are complete, so n never drops to zero and the loop moves
    // on.
    if (pct != std::string::npos && pct >= i && pct + 3 > i + n) n = pct - i;
    out += fmt::format(";\r\n filename*{}*={}", piece, value.substr(i, n));
    i += n;
  }
  return out;
}

std::string safeMediaType(std::string_view type) {
  std::size_t slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return "application/octet-stream";
  // A second slash or a parameter such as "; charset=x" also gives the fallback, as "/", ";" and
  // "=" are not token characters.
  for (std::size_t i = 0; i < type.size(); ++i)
    if (i != slash && !isToken(static_cast<unsigned char>(type[i]))) return "application/octet-stream";
  return std::string(type);
}

namespace {

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The local calendar time and its offset from UTC as "+hhmm" or "-hhmm".
std::pair<std::tm, std::string> localTime(std::chrono::system_clock::time_point time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // Seconds become minutes, and the sign is split off before dividing so both parts are positive:
  // -12600 gives -210, then "-0330".
  long offset = tm.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return {tm, fmt::format("{}{:02}{:02}", sign, offset / 60, offset % 60)};
}

}  // namespace

std::string dateValue(std::chrono::system_clock::time_point time) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  auto [tm, zone] = localTime(time);
  // Day and month names come from fixed tables, so the result doesn't depend on the locale.
  // tm_year counts from 1900 and tm_mon from 0.
  return fmt::format("{}, {} {} {} {:02}:{:02}:{:02} {}", days[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
}

std::string internalDateValue(std::chrono::system_clock::time_point time) {
  auto [tm, zone] = localTime(time);
  // Unlike dateValue, the day is padded to two digits: "05-Jan-2026".
  return fmt::format("{:02}-{}-{} {:02}:{:02}:{:02} {}", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
}

void writeMessage(std::string& out, Header& header, std::string_view body, const std::vector<AttachmentPart>& parts,
                  std::string_view boundary) {
  if (parts.empty()) {
    header.set("Content-Type", "text/plain; charset=utf-8");
    header.set("Content-Transfer-Encoding", "quoted-printable");
    header.set("MIME-Version", "1.0");
    header.write(out);
    out += "\r\n";
    out += quotedPrintable(body);
    return;
  }
  header.set("Content-Type", fmt::format("multipart/mixed; boundary=\"{}\"", boundary));
  header.set("MIME-Version", "1.0");
  header.write(out);
  out += "\r\n";
  out += fmt::format("--{}\r\n", boundary);
  out += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n"
         "Content-Disposition: inline\r\n\r\n";
  out += quotedPrintable(body);
  // This CRLF belongs to the delimiter that follows, which must start a line even when the text
  // has no final line break.
  out += "\r\n";
  for (const auto& p : parts) {
    out += fmt::format("--{}\r\n", boundary);
    out += "Content-Type: " + safeMediaType(p.type) + "\r\n";
    out += "Content-Transfer-Encoding: base64\r\n";
    out += "Content-Disposition: " + attachmentDisposition(p.name) + "\r\n";
    if (isContentIdText(p.cid)) out += "Content-Id: <" + p.cid + ">\r\n";
    out += "\r\n";
    out += base64Lines(p.bytes);
  }
  // The two closing dashes mark the end of the last part.
  out += fmt::format("--{}--\r\n", boundary);
}

}  // namespace velmora::compose
