/*
 * Maps media types to file extensions and back by scanning one constant table from the top. Both
 * lookups first bring their input to the table's form, small ASCII letters and a leading dot for
 * extensions, then compare whole strings; an unlisted input gives an empty view. Row order decides
 * between several matches, and a flag on each row keeps aliases out of the way back. The two
 * directions are therefore not inverses: "image/x-icon" gives ".ico", which gives
 * "image/vnd.microsoft.icon". Results point at string literals in the table and stay valid after
 * the call.
 */
#include "core/mime/media_types.hpp"

#include <algorithm>
#include <string>

namespace velmora {
namespace {

// Both texts must be in small letters and the extension must carry its dot: lookups lower their
// input and compare exactly, so a row written otherwise would never match.
struct TypeExtension {
  std::string_view type;
  std::string_view ext;  // the first row of a type holds its preferred extension
  bool ownsExtension = true;  // false: not the type a file with this extension is given
};

// Delivery reports and forwarded messages are named for what a person can open them
// with, hence ".txt" and ".eml" for the message/ types.
constexpr TypeExtension kTable[] = {
    {"application/epub+zip", ".epub"},
    {"application/gzip", ".gz"},
    {"application/ics", ".ics", false},
    {"application/java-archive", ".jar"},
    {"application/javascript", ".js", false},
    {"application/json", ".json"},
    {"application/msword", ".doc"},
    {"application/msword", ".dot"},
    {"application/octet-stream", ".bin"},
    {"application/ogg", ".ogx"},
    {"application/pdf", ".pdf"},
    {"application/pgp-encrypted", ".pgp"},
    {"application/pgp-keys", ".asc"},
    {"application/pgp-signature", ".sig"},
    {"application/pkcs7-mime", ".p7m"},
    {"application/pkcs7-signature", ".p7s"},
    {"application/postscript", ".ps"},
    {"application/postscript", ".eps"},
    {"application/rtf", ".rtf"},
    {"application/vnd.apple.keynote", ".key"},
    {"application/vnd.apple.numbers", ".numbers"},
    {"application/vnd.apple.pages", ".pages"},
    {"application/vnd.ms-excel", ".xls"},
    {"application/vnd.ms-outlook", ".msg"},
    {"application/vnd.ms-powerpoint", ".ppt"},
    {"application/vnd.oasis.opendocument.presentation", ".odp"},
    {"application/vnd.oasis.opendocument.spreadsheet", ".ods"},
    {"application/vnd.oasis.opendocument.text", ".odt"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
    {"application/vnd.rar", ".rar"},
    {"application/wasm", ".wasm"},
    {"application/x-7z-compressed", ".7z"},
    {"application/x-bzip2", ".bz2"},
    {"application/x-pkcs7-signature", ".p7s", false},
    {"application/x-sh", ".sh"},
    {"application/x-tar", ".tar"},
    {"application/x-xz", ".xz"},
    {"application/xhtml+xml", ".xhtml"},
    {"application/xml", ".xml", false},
    {"application/zip", ".zip"},
    {"audio/aac", ".aac"},
    {"audio/flac", ".flac"},
    {"audio/midi", ".mid"},
    {"audio/mp4", ".m4a"},
    {"audio/mpeg", ".mp3"},
    {"audio/ogg", ".oga"},
    {"audio/wav", ".wav"},
    {"audio/webm", ".weba"},
    {"audio/x-wav", ".wav", false},
    {"font/otf", ".otf"},
    {"font/ttf", ".ttf"},
    {"font/woff", ".woff"},
    {"font/woff2", ".woff2"},
    {"image/avif", ".avif"},
    {"image/bmp", ".bmp"},
    {"image/gif", ".gif"},
    {"image/heic", ".heic"},
    {"image/heif", ".heif"},
    {"image/jpeg", ".jpg"},
    {"image/jpeg", ".jpeg"},
    {"image/jpeg", ".jpe"},
    {"image/png", ".png"},
    {"image/svg+xml", ".svg"},
    {"image/tiff", ".tif"},
    {"image/tiff", ".tiff"},
    {"image/vnd.microsoft.icon", ".ico"},
    {"image/webp", ".webp"},
    {"image/x-icon", ".ico", false},
    {"message/delivery-status", ".txt", false},
    {"message/disposition-notification", ".txt", false},
    {"message/rfc822", ".eml"},
    {"text/calendar", ".ics"},
    {"text/css", ".css"},
    {"text/csv", ".csv"},
    {"text/html", ".html"},
    {"text/html", ".htm"},
    {"text/javascript", ".js"},
    {"text/markdown", ".md"},
    {"text/plain", ".txt"},
    {"text/rtf", ".rtf"},
    {"text/tab-separated-values", ".tsv"},
    {"text/vcard", ".vcf"},
    {"text/x-vcard", ".vcf", false},
    {"text/xml", ".xml"},
    {"video/mp4", ".mp4"},
    {"video/mpeg", ".mpeg"},
    {"video/ogg", ".ogv"},
    {"video/quicktime", ".mov"},
    {"video/webm", ".webm"},
    {"video/x-msvideo", ".avi"},
};

// Changes A to Z only, so the result does not depend on the locale.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view extension(std::string_view mediaType) {
  // Parameters are cut before trimming, so the blank in "Text/HTML ; charset=utf-8" goes too and
  // "text/html" is looked up. Without a semicolon, find gives npos and substr keeps the whole
  // text.
  std::string type = lowerAscii(trimBlanks(mediaType.substr(0, mediaType.find(';'))));
  // The first row wins: "image/jpeg" gives ".jpg", and moving its ".jpeg" row to the top would
  // change the answer.
  for (const auto& row : kTable)
    if (row.type == type) return row.ext;
  return {};
}

std::string_view mediaTypeForExtension(std::string_view ext) {
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  // Catches both an empty argument and a lone dot.
  if (ext.empty()) return {};
  // One dot is put back, so "PDF" and ".pdf" both become ".pdf", while "tar.gz" becomes ".tar.gz"
  // and matches no row.
  std::string dotted = "." + lowerAscii(ext);
  // Rows that do not own their extension are passed over: ".ics" skips "application/ics" and gives
  // "text/calendar". Where two rows own one, the upper wins, so ".rtf" gives "application/rtf".
  for (const auto& row : kTable)
    if (row.ownsExtension && row.ext == dotted) return row.type;
  return {};
}

}  // namespace velmora
