/*
 * Reads a thread's messages from the store and picks out the user's last sent message and the
 * first answer to a reminder. followUpMessages supplies the account's normalised address together
 * with the messages, and latestFollowUpOutgoing and followUpReply work on that pair without
 * touching the database. Addresses pass through followUpEmail before they are compared, so plain
 * string equality decides who wrote a message or was named in it.
 */
#include "core/store/followup_records.hpp"

#include <nlohmann/json.hpp>

#include "core/mime/addresses.hpp"
#include "core/mime/case_fold.hpp"
#include "core/store/account_mail_records.hpp"
#include "core/store/store.hpp"
#include "core/store/task_records.hpp"

namespace velmora {

std::string followUpEmail(std::string_view text) {
  std::string trimmed = trimSpace(text);
  if (trimmed.empty()) return {};
  auto list = parseAddressList(trimmed);
  if (list.size() != 1) return {};
  const std::string& email = list.front().Email;
  auto at = email.find('@');
  // Both sides of the "@" must hold something: "@host" stops at position 0, "name@" at the last
  // position.
  if (at == std::string::npos || at == 0 || at + 1 == email.size() ||
      email.find_first_of(" \t\r\n") != std::string::npos)
    return {};
  // Unicode case folding, as everywhere addresses are compared: a reply from "éva@…" answers "Éva@…".
  return foldCase(email);
}

namespace {

bool decodeAddresses(const std::string& text, std::vector<Address>& out) {
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  // A stored JSON null counts as an empty list. Text that does not parse comes back as a discarded
  // value, since exceptions are switched off in the call.
  if (parsed.is_null()) return true;
  if (parsed.is_discarded() || !parsed.is_array()) return false;
  for (const auto& item : parsed) {
    Address a;
    if (!fromJSON(item, a)) return false;
    out.push_back(std::move(a));
  }
  return true;
}

}  // namespace

Result<std::pair<std::string, std::vector<followUpMessage>>> followUpMessages(Tx& tx, const std::string& threadId) {
  auto email = tx.maybe<std::string>(
      "SELECT a.email FROM threads t JOIN accounts a ON a.id = t.account_id WHERE t.id = ?", threadId);
  // The outer test catches a failed query, the inner one a query that found no row.
  if (!email) return fail(email.error());
  if (!*email) return fail(itemNotFound());
  std::string own = followUpEmail(**email);
  if (own.empty()) return fail(invalidRequest("this account has no valid email address"));

  auto st = tx.query(
      "SELECT m.id, m.sender, m.recipients, m.cc, m.date, EXISTS (SELECT 1 FROM message_locations l "
      "JOIN mailboxes b ON b.id = l.mailbox_id WHERE l.message_id = m.id AND b.role = 'drafts') "
      "FROM messages m WHERE m.thread_id = ? ORDER BY m.date, m.id",
      threadId);
  if (!st) return fail(st.error());
  std::vector<followUpMessage> messages;
  auto read = st->each([&](sql::Stmt& row) -> Status {
    followUpMessage m;
    m.ID = row.text(0);
    Address sender;
    auto parsedSender = nlohmann::json::parse(row.text(1), nullptr, false);
    if (parsedSender.is_discarded() || !fromJSON(parsedSender, sender) || !decodeAddresses(row.text(2), m.To) ||
        !decodeAddresses(row.text(3), m.Cc))
      return fail(Error{"message " + m.ID + ": stored JSON is not valid"});
    auto date = parseRFC3339(row.text(4));
    // An empty Status is success, so only this row is skipped and the thread can still be read.
    if (!date) return {};
    m.Date = *date;
    m.From = followUpEmail(sender.Email);
    m.Draft = row.boolean(5);
    messages.push_back(std::move(m));
    return {};
  });
  if (!read) return fail(read.error());
  return std::pair{std::move(own), std::move(messages)};
}

std::optional<followUpMessage> latestFollowUpOutgoing(const std::string& own,
                                                      const std::vector<followUpMessage>& messages) {
  const followUpMessage* best = nullptr;
  for (const auto& m : messages) {
    if (m.Draft || m.From != own) continue;
    // Ids compare as text, so on equal dates "m9" wins over "m10".
    if (!best || m.Date > best->Date || (m.Date == best->Date && m.ID > best->ID)) best = &m;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::string followUpReply(const std::string& own, const std::vector<followUpMessage>& messages,
                          const FollowUp& reminder) {
  auto baseline = parseRFC3339(reminder.baselineDate);
  // An unreadable baseline date gives the same empty result as having no answer.
  if (!baseline) return {};
  const followUpMessage* best = nullptr;
  for (const auto& m : messages) {
    // An empty From differs from `own`, so without its own test a sender with no usable address
    // would pass as someone else.
    if (m.Draft || m.ID == reminder.baselineMessageId || m.From.empty() || m.From == own || m.Date <= *baseline)
      continue;
    bool namesUser = false;
    for (const auto* list : {&m.To, &m.Cc})
      for (const auto& a : *list)
        if (followUpEmail(a.Email) == own) namesUser = true;
    if (!namesUser) continue;
    if (!best || m.Date < best->Date || (m.Date == best->Date && m.ID < best->ID)) best = &m;
  }
  return best ? best->ID : std::string();
}

}  // namespace velmora
