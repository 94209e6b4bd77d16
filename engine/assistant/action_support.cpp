/*
 * Supplies the hashing, context searches, quoting and tests of action kinds that the action code
 * shares. The functions keep no state. The kind tests decide which branch runs an action and
 * whether it can be undone, so a new kind has to be added to the right test.
 */
#include "assistant/action_support.hpp"

#include <openssl/sha.h>

namespace velmora::assistant {

std::string sha256Hex(std::string_view bytes, std::size_t keep) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // keep counts digest bytes and each gives two characters, so 12 yields 24; more than 32 adds
  // nothing.
  for (std::size_t i = 0; i < keep && i < sizeof digest; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string lookupEventId(const std::string& accountId, const std::string& calendarId, const std::string& eventId) {
  std::string joined = accountId;
  // The zero byte marks where each id ends, so "a" with "bc" and "ab" with "c" hash differently.
  joined += '\0';
  joined += calendarId;
  joined += '\0';
  joined += eventId;
  return "event:" + sha256Hex(joined, 12);
}

const ActionAccount* contextAccount(const ManagedContext& context, const std::string& accountId) {
  for (const auto& a : context.accounts)
    if (a.id == accountId) return &a;
  return nullptr;
}

const ContextThread* contextThread(const ManagedContext& context, const std::string& threadId,
                                   const std::string& accountId) {
  // Both ids must match; a thread id under another account gives null.
  for (const auto& t : context.threads)
    if (t.id == threadId && t.accountId == accountId) return &t;
  return nullptr;
}

std::string curlyQuoted(std::string_view text) { return "“" + std::string(text) + "”"; }

bool isFlagKind(const std::string& k) {
  return k == "mark_read" || k == "mark_unread" || k == "star_email" || k == "unstar_email";
}
bool isMoveKind(const std::string& k) { return k == "archive_email" || k == "trash_email" || k == "restore_email"; }
bool isMailKind(const std::string& k) {
  return isFlagKind(k) || isMoveKind(k) || k == "label_email" || k == "move_email";
}
bool isCalendarKind(const std::string& k) {
  return k == "create_event" || k == "update_event" || k == "delete_event";
}
bool isLookupKind(const std::string& k) { return k == "find_events" || k == "check_availability"; }

}  // namespace velmora::assistant
