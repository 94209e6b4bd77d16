#include "core/mime/charset.hpp"

#include <gmime/gmime.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/mime/gmime_handles.hpp"
#include "core/mime/utf8.hpp"

namespace velmora {
namespace {

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Names are looked up case-blind and may carry junk; a bounded name keeps a hostile
// header from growing the memo without end.
constexpr std::size_t kLongestCharsetName = 64;

class Converter {
 public:
  explicit Converter(const std::string& charset) {
    gmime::ensureStarted();
    cd_ = g_mime_iconv_open("UTF-8", charset.c_str());
  }
  ~Converter() {
    if (ok()) g_mime_iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != (iconv_t)-1; }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

bool namesNoEightBitSet(std::string_view charset) {
  std::string name = lowerAscii(charset);
  return name.empty() || name == "us-ascii" || name == "ascii" || name == "ansi_x3.4-1968" || name == "iso-646-us" ||
         name == "us";
}

bool isUtf8Charset(std::string_view charset) {
  std::string name = lowerAscii(charset);
  return name == "utf-8" || name == "utf8" || namesNoEightBitSet(name);
}

bool isKnownCharset(std::string_view charset) {
  if (isUtf8Charset(charset)) return true;
  if (charset.size() > kLongestCharsetName) return false;
  std::string name = lowerAscii(charset);
  static std::mutex mu;
  static std::unordered_map<std::string, bool> known;
  {
    std::lock_guard lock(mu);
    if (auto it = known.find(name); it != known.end()) return it->second;
  }
  bool ok = Converter(name).ok();
  std::lock_guard lock(mu);
  if (known.size() < 4096) known.emplace(name, ok);
  return ok;
}

CharsetText convertToUtf8(std::string_view bytes, std::string_view charset, std::size_t limit) {
  CharsetText result;
  if (isUtf8Charset(charset) || !isKnownCharset(charset)) {
    result.converted = isUtf8Charset(charset);
    result.overLimit = bytes.size() > limit;
    if (!result.overLimit) result.text.assign(bytes);
    return result;
  }
  Converter conv{lowerAscii(charset)};
  if (!conv.ok()) {
    result.overLimit = bytes.size() > limit;
    if (!result.overLimit) result.text.assign(bytes);
    return result;
  }
  result.converted = true;
  std::string& out = result.text;
  char buffer[16384];
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  auto flush = [&](char* end) {
    out.append(buffer, std::size_t(end - buffer));
    if (out.size() > limit) result.overLimit = true;
  };
  while (inLeft > 0 && !result.overLimit) {
    char* o = buffer;
    std::size_t oLeft = sizeof buffer;
    std::size_t rc = iconv(conv.get(), &in, &inLeft, &o, &oLeft);
    int err = errno;
    flush(o);
    if (rc != std::size_t(-1) || err == E2BIG) continue;
    if (err != EILSEQ && err != EINVAL) {
      // Not expected from iconv; keep the rest as it came rather than lose it.
      out.append(in, inLeft);
      result.overLimit = out.size() > limit;
      break;
    }
    // EILSEQ: a byte the set does not allow; EINVAL: the text ends inside a sequence.
    // Either way one byte becomes U+FFFD and the conversion goes on after it.
    out += utf8::kReplacementText;
    ++in;
    --inLeft;
  }
  if (!result.overLimit) {
    // Stateful sets (ISO-2022) may still owe a shift back to the initial state.
    char* o = buffer;
    std::size_t oLeft = sizeof buffer;
    iconv(conv.get(), nullptr, nullptr, &o, &oLeft);
    flush(o);
  }
  if (result.overLimit) out.clear();
  return result;
}

}  // namespace velmora
