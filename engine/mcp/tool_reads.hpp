#pragma once
// The argument decoder of every tool and the bounded reads of the mail tools. Every read is
// bounded before it is encoded: counts, bodies, and also subjects, names and address lists, and
// the whole answer under an encoded-size budget that drops trailing items and says so.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/json/record.hpp"
#include "core/store/account_mail_records.hpp"

namespace velmora {

class Store;

inline constexpr std::size_t kToolArgumentLimit = 32768;
// What one answer may take once encoded; the `--mcp` client refuses answers over 1 MiB.
inline constexpr std::size_t kToolResultBudget = 768 * 1024;
inline constexpr std::size_t kSubjectLimit = 1000;
inline constexpr std::size_t kAddressListLimit = 50;
inline constexpr std::size_t kNameLimit = 200;
inline constexpr std::size_t kEmailLimit = 320;

// Strict decoding of tool arguments: at most 32768 bytes, exactly one JSON value (null leaves
// the record empty), no undeclared member, right types. Every failure is plain "invalid request".
template <class T>
Status decodeTool(std::string_view arguments, T& record) {
  if (arguments.size() > kToolArgumentLimit || arguments.empty()) return fail(requestInvalid());
  if (!json::decode(arguments, record)) return fail(requestInvalid());
  return {};
}

// The longest prefix of at most `budget` bytes that is valid UTF-8 as a whole.
std::string utf8SafePrefix(std::string_view text, long long budget);

// An address list as a tool shows it: at most 50 addresses, each name and address cut to size,
// and how many were left out.
struct boundedAddresses {
  std::vector<Address> list;
  std::size_t omitted = 0;
};
boundedAddresses boundAddresses(const std::vector<Address>& all);
Address boundAddress(const Address& a);

// Items in order while they fit `budget` bytes together; when some do not, a last item says how
// many were left out.
json::Encoded boundedList(const std::vector<json::Encoded>& items, std::size_t budget = kToolResultBudget);

// Thread summaries whose full-text document matches every word of `query`, newest first.
Result<json::Encoded> searchEmails(Store& store, std::string query, const std::string& accountId, long long limit);
// The newest messages of a thread (at most 5) with bounded plain-text bodies.
Result<json::Encoded> safeEmail(Store& store, const std::string& threadId, const std::string& messageId,
                                const std::string& accountId);

}  // namespace velmora
