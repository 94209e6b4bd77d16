#pragma once
// A composed message ready to hand to SMTP or to file with APPEND.
#include <string>
#include <vector>

namespace velmora {

struct Outgoing {
  std::string Raw;                      // the message bytes, CRLF line ends, 7-bit
  std::string From;                     // envelope sender: the account's address
  std::vector<std::string> Recipients;  // To then Cc, bare addresses, duplicates kept
};

}  // namespace velmora
