#pragma once
// Errors are values. An error carries its full text and the set of sentinel
// identities it "is" (directly or through wrapping), which is what decides
// HTTP status and lets callers tell kinds of failure apart without parsing text.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

// A sentinel's identity is its address; its text is what a bare use prints.
struct Sentinel {
  const char* text;
};

inline const Sentinel kItemNotFound{"not found"};
inline const Sentinel kRequestInvalid{"invalid request"};
inline const Sentinel kProblem{"problem"};
inline const Sentinel kLimitExceeded{"message exceeds the local safety limit"};
inline const Sentinel kTaskChanged{"task changed since recommendation"};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  static Error of(const Sentinel& s) {
    Error e{s.text};
    e.is_.push_back(&s);
    return e;
  }

  const std::string& text() const { return text_; }
  bool is(const Sentinel& s) const {
    for (auto* p : is_)
      if (p == &s) return true;
    return false;
  }
  // Marks this error as also being `s` without changing its text.
  Error also(const Sentinel& s) const {
    Error e = *this;
    if (!e.is(s)) e.is_.push_back(&s);
    return e;
  }
  // "text: detail", still the same kind of error (the wrapping format "%w: detail").
  Error wrap(std::string_view detail) const {
    Error e = *this;
    e.text_ += ": ";
    e.text_ += detail;
    return e;
  }
  // "prefix: text", still the same kind of error (the format "prefix: %w").
  Error context(std::string_view prefix) const {
    Error e = *this;
    e.text_ = std::string(prefix) + ": " + text_;
    return e;
  }

 private:
  std::string text_;
  std::vector<const Sentinel*> is_;
};

inline Error itemNotFound() { return Error::of(kItemNotFound); }
inline Error requestInvalid() { return Error::of(kRequestInvalid); }
inline Error invalidRequest(std::string_view detail) { return requestInvalid().wrap(detail); }
inline Error limitExceeded() { return Error::of(kLimitExceeded); }
inline Error taskChanged() { return Error::of(kTaskChanged); }
// A complete sentence for the user; it counts as an invalid request and is shown without prefix.
inline Error problem(std::string sentence) {
  Error e{std::move(sentence)};
  return e.also(kProblem).also(kRequestInvalid);
}

// A value or the error that prevented it. It is a type of our own rather than a bare
// std::expected only so that it can be [[nodiscard]]: dropping a returned failure unread is a
// compile error, so every failure is either handled or visibly set aside where it is dropped.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error{std::move(text)}); }

}  // namespace velmora
