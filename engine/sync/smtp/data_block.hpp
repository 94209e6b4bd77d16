#pragma once
// The body of a DATA command: every line end made CRLF, lines beginning with "." doubled, and
// the terminating "." line added, so the server receives exactly the message that was composed.
#include <string>
#include <string_view>

namespace velmora::smtp {

std::string dataBlock(std::string_view message);

}  // namespace velmora::smtp
