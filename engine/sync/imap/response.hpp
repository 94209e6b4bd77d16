#pragma once
// One server response as this client understands it. Data the client never asks for is
// recognised and skipped, so that it cannot derail the reading of what follows.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sync/imap/uid_set.hpp"

namespace velmora::imap {

enum class ResponseKind { Tagged, Untagged, Continuation };
enum class Condition { None, Ok, No, Bad, Preauth, Bye };

// A bracketed response code: "[UIDVALIDITY 3]". Only the codes the client acts on are read
// into fields; every other code keeps just its name.
struct ResponseCode {
  std::string name;  // upper case, e.g. "UIDNEXT"
  std::vector<std::string> capabilities;  // CAPABILITY, upper case
  uint32_t number = 0;                    // UIDVALIDITY, UIDNEXT, UNSEEN
  uint64_t modseq = 0;                    // HIGHESTMODSEQ
  uint32_t uidValidity = 0;               // APPENDUID, COPYUID
  UidSet sourceUids;                      // COPYUID
  UidSet destUids;                        // APPENDUID (the appended UID), COPYUID
};

struct CapabilityData {
  std::vector<std::string> names;  // upper case
};

struct ListData {
  std::vector<std::string> attributes;  // as sent, e.g. "\Noselect", "\Sent"
  std::string delimiter;                // empty when the server sends NIL
  std::string name;                     // UTF-8; the wire name when it is not valid modified UTF-7
  std::string wireName;                 // exactly as sent
  bool nameDecoded = true;
};

struct StatusData {
  std::string mailbox;  // UTF-8
  std::optional<uint32_t> messages, uidNext, uidValidity, unseen, recent;
  std::optional<uint64_t> highestModseq;
};

struct SearchData {
  std::vector<uint32_t> numbers;
  std::optional<uint64_t> modseq;
};

struct BodySection {
  std::string section;            // what stood between the brackets, upper-cased
  std::optional<uint32_t> origin;  // <n> after the brackets
  std::string bytes;
  bool nil = false;
};

struct FetchData {
  uint32_t seq = 0;
  std::optional<uint32_t> uid;
  std::optional<std::vector<std::string>> flags;
  std::optional<uint64_t> modseq;
  std::optional<uint64_t> rfc822Size;
  std::optional<std::string> internalDate;
  std::vector<BodySection> sections;
};

// EXISTS, EXPUNGE, RECENT.
struct MessageCountData {
  std::string name;  // upper case
  uint32_t number = 0;
};

struct FlagsData {
  std::vector<std::string> flags;
};

// One namespace of a NAMESPACE answer: the prefix of its folder names and their delimiter.
struct NamespaceEntry {
  std::string prefix;     // UTF-8, e.g. "INBOX." or ""
  std::string delimiter;  // empty when the server sends NIL
};

// NAMESPACE: only the personal namespaces are read; the other users' and shared ones are skipped.
struct NamespaceData {
  std::vector<NamespaceEntry> personal;
};

// Untagged data of a kind the client does not use (ENABLED, ID ...), skipped.
struct OtherData {
  std::string name;
};

using UntaggedData = std::variant<std::monostate, CapabilityData, ListData, StatusData, SearchData,
                                  FetchData, MessageCountData, FlagsData, NamespaceData, OtherData>;

struct Response {
  ResponseKind kind = ResponseKind::Untagged;
  std::string tag;                        // tagged responses only
  Condition condition = Condition::None;  // status responses
  std::optional<ResponseCode> code;
  std::string text;  // human-readable text of a status response or continuation
  UntaggedData data;  // untagged data responses
};

const char* conditionName(Condition c);

}  // namespace velmora::imap
