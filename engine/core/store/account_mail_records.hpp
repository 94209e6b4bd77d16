#pragma once
// The mail records the store reads and the HTTP interface returns.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/store/mail_parts.hpp"

namespace velmora {

// How the address and attachment records travel as JSON (the records themselves
// belong to message parsing).
inline void describe(json::Fields& f, Address& a) { f("name", a.Name)("email", a.Email); }
inline void describe(json::Fields& f, Attachment& a) {
  f("name", a.Name)("size", a.Size)("type", a.Type)("cid", a.CID, json::omitEmpty)("hash", a.Hash, json::omitEmpty)(
      "inline", a.Inline, json::omitEmpty);
}

// An account's sync state as the accounts list shows it. `error` holds the account's sentence;
// `notice` says that sentence tells how a running sync goes (a folder held back, a message or a
// change the server refused) rather than that the sync failed: syncing again cannot help, and it
// stands while mail is imported. Callers that know nothing of `notice` still see the sentence.
struct SyncProgress {
  std::string state;
  std::int64_t done = 0;
  std::int64_t total = 0;
  std::string error;
  bool notice = false;
  void describe(json::Fields& f) {
    f("state", state)("done", done)("total", total)("error", error, json::omitEmpty)("notice", notice, json::omitEmpty);
  }
};

struct Account {
  std::string id, name, email, provider, color;
  std::optional<SyncProgress> sync;  // filled by the accounts route, never by the store
  void describe(json::Fields& f) {
    f("id", id)("name", name)("email", email)("provider", provider)("color", color)("sync", sync, json::omitEmpty);
  }
};

struct Mailbox {
  std::string id, accountId, name;
  std::optional<std::string> role;
  std::optional<std::string> parentId;
  std::int64_t unread = 0;
  bool selectable = true;  // false for a server folder that only holds other folders
  void describe(json::Fields& f) {
    f("id", id)("accountId", accountId)("name", name)("role", role)("parentId", parentId)("unread", unread)(
        "selectable", selectable);
  }
};

struct Message {
  std::string id, threadId;
  Address from;
  std::vector<Address> to, cc;
  std::string date, body;
  std::vector<Attachment> attachments;
  std::string subject;
  std::string html;
  bool draft = false;
  void describe(json::Fields& f) {
    f("id", id)("threadId", threadId)("from", from)("to", to)("cc", cc)("date", date)("body", body)(
        "attachments", attachments)("subject", subject)("html", html, json::omitEmpty)("draft", draft);
  }
};

struct Thread {
  std::string id, accountId;
  std::vector<std::string> mailboxIds;
  std::string subject, snippet;
  std::vector<Address> participants;
  std::string lastDate;
  bool unread = false, starred = false, hasAttachments = false;
  // Everyone on the message a reply answers (sender, To and Cc of the last message that is not a
  // draft), so that a row can offer Reply All as the reader does, without the messages.
  std::vector<Address> replyPeople;
  std::vector<Message> messages;  // left out when empty, so lists never carry it
  void describe(json::Fields& f) {
    f("id", id)("accountId", accountId)("mailboxIds", mailboxIds)("subject", subject)("snippet", snippet)(
        "participants", participants)("lastDate", lastDate)("unread", unread)("starred", starred)(
        "hasAttachments", hasAttachments)("replyPeople", replyPeople, json::omitEmpty)(
        "messages", messages, json::omitEmpty);
  }
};

// One mail server endpoint of an account.
struct Server {
  std::string host;
  std::int64_t port = 0;
  std::string security;  // "tls", "starttls" or "none"
  void describe(json::Fields& f) { f("host", host)("port", port)("security", security); }
};

struct AccountSettings {
  std::string authType;
  std::string name, email, username;
  std::string password;  // only ever filled on the way in; the store never writes it
  Server imap, smtp;
  void describe(json::Fields& f) {
    f("authType", authType, json::omitEmpty)("name", name)("email", email)("username", username)(
        "password", password, json::omitEmpty)("imap", imap)("smtp", smtp);
  }
};

// The JSON kept in text columns ("[]" for an empty list, never null).
template <class T>
std::string columnJSON(const T& value) {
  return json::encode(value).text;
}

// Readers of the JSON kept in text columns; a malformed value is an error for the caller to report.
bool fromJSON(const nlohmann::json& j, Address& out);
bool fromJSON(const nlohmann::json& j, Attachment& out);
bool fromJSON(const nlohmann::json& j, Server& out);

}  // namespace velmora
