#pragma once
// The MIME reader hands parameter values over as C strings, which end at the first zero byte:
// a file name sent as name*=utf-8''nul%00l.exe would come out as "nul". Each "%00" of an
// extended parameter value (RFC 2231) becomes "%1A" (SUBSTITUTE) before the reader sees it:
// a control character, invisible like the zero, that the reader carries through whole, and
// that the file name rule shows as a blank like any other control character.
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The header value with encoded zeros substituted, or nothing when it has none to substitute.
std::optional<std::string> withEncodedZerosSubstituted(std::string_view headerValue);

}  // namespace velmora
