#include "sync/imap/response_parser.hpp"

#include "core/base/log.hpp"
#include "sync/imap/errors.hpp"
#include "sync/imap/numbers.hpp"

namespace velmora::imap {
namespace {

// If the line part [begin, end) (without its line break) ends with a literal announcement
// "{n}", "{n+}" or "~{n}", gives n; an announcement whose number overflows is an error.
Result<std::optional<uint64_t>> literalAnnounced(std::string_view line) {
  if (line.empty() || line.back() != '}') return std::optional<uint64_t>{};
  size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::optional<uint64_t>{};
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  if (digits.empty()) return std::optional<uint64_t>{};
  for (char c : digits)
    if (c < '0' || c > '9') return std::optional<uint64_t>{};
  auto n = parseNumber63(digits);
  if (!n) return fail(protocolViolation("literal size too large"));
  return std::optional<uint64_t>{*n};
}

}  // namespace

void ResponseParser::feed(std::string_view bytes) {
  if (error_) return;
  buffer_.append(bytes);
}

void ResponseParser::compact() {
  if (start_ == 0) return;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > buffer_.size() / 2 || start_ > (1u << 20)) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
}

Result<std::optional<Response>> ResponseParser::failWith(Error e) {
  error_ = e;
  buffer_.clear();
  buffer_.shrink_to_fit();
  start_ = 0;
  return fail(std::move(e));
}

Result<std::optional<Response>> ResponseParser::next() {
  if (error_) return fail(*error_);
  while (true) {
    std::string_view pending = std::string_view(buffer_).substr(start_);
    if (literalLeft_ > 0) {
      size_t take = std::min(literalLeft_, pending.size() - scan_);
      scan_ += take;
      literalLeft_ -= take;
      if (literalLeft_ > 0) return std::optional<Response>{};
      lineStart_ = scan_;
      continue;
    }
    size_t lf = pending.find('\n', scan_);
    if (lf == std::string_view::npos) {
      if (lineBytes_ + (pending.size() - lineStart_) > limits_.maxLineBytes) return failWith(limitExceeded());
      scan_ = pending.size();
      return std::optional<Response>{};
    }
    std::string_view line = pending.substr(lineStart_, lf - lineStart_);
    lineBytes_ += line.size() + 1;
    if (lineBytes_ > limits_.maxLineBytes) return failWith(limitExceeded());
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A continuation request is one line; its text is not scanned for literals.
    bool continuation = lineStart_ == 0 && !pending.empty() && pending[0] == '+';
    if (!continuation) {
      auto announced = literalAnnounced(line);
      if (!announced) return failWith(announced.error());
      if (*announced) {
        uint64_t n = **announced;
        if (n > limits_.maxLiteralBytes || literalTotal_ > limits_.maxLiteralTotal ||
            n > limits_.maxLiteralTotal - literalTotal_)
          return failWith(limitExceeded());
        literalTotal_ += static_cast<size_t>(n);
        literalLeft_ = static_cast<size_t>(n);
        scan_ = lf + 1;
        lineStart_ = scan_;
        continue;
      }
    }
    std::string_view raw = pending.substr(0, lf + 1);
    auto parsed = parseResponse(raw);
    // Untagged data that cannot be read is passed over: its end is known (its literals were
    // counted above), and one odd line from a server must not cost the whole session. An
    // unreadable tagged answer still ends it, since the command's outcome is unknown.
    bool skip = !parsed && raw.front() == '*';
    if (!parsed && !skip) return failWith(parsed.error());
    if (skip) logf("IMAP: skipped an untagged response that could not be read ({})", parsed.error().text());
    start_ += lf + 1;
    scan_ = lineStart_ = lineBytes_ = literalTotal_ = 0;
    compact();
    if (skip) continue;
    return std::optional<Response>{std::move(*parsed)};
  }
}

}  // namespace velmora::imap
