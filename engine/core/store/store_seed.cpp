// Loads the demo mailbox into a store that holds no account yet.
#include <nlohmann/json.hpp>

#include <cctype>

#include "core/demo/demo_document.hpp"
#include "core/store/mail_queries.hpp"
#include "core/store/sql_rows.hpp"

namespace velmora::mailread {

using sqlrows::Arg;
using sqlrows::exec;
using sqlrows::Stmt;

namespace {

// Member lookup that takes the exact name first and otherwise ignores case.
const nlohmann::json* member(const nlohmann::json& object, const std::string& name) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(name); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(),
                   [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); }))
      return &*it;
  }
  return nullptr;
}

std::string textOf(const nlohmann::json& object, const std::string& name) {
  const auto* v = member(object, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

Arg optionalText(const nlohmann::json& object, const std::string& name) {
  const auto* v = member(object, name);
  if (!v || !v->is_string()) return nullptr;
  return v->get<std::string>();
}

Address addressOf(const nlohmann::json* v) {
  if (!v) return {};
  return Address{textOf(*v, "name"), textOf(*v, "email")};
}

const nlohmann::json& listOf(const nlohmann::json& object, const std::string& name) {
  static const nlohmann::json empty = nlohmann::json::array();
  const auto* v = member(object, name);
  return v && v->is_array() ? *v : empty;
}

Result<Thread> threadOf(const nlohmann::json& doc, std::chrono::system_clock::time_point now) {
  Thread t;
  t.id = textOf(doc, "id");
  t.accountId = textOf(doc, "accountId");
  t.subject = textOf(doc, "subject");
  for (const auto& id : listOf(doc, "mailboxIds"))
    if (id.is_string()) t.mailboxIds.push_back(id.get<std::string>());
  if (const auto* u = member(doc, "unread"); u && u->is_boolean()) t.unread = u->get<bool>();
  if (const auto* s = member(doc, "starred"); s && s->is_boolean()) t.starred = s->get<bool>();
  for (const auto& m : listOf(doc, "messages")) {
    Message msg;
    msg.id = textOf(m, "id");
    msg.threadId = t.id;
    msg.from = addressOf(member(m, "from"));
    for (const auto& to : listOf(m, "to")) msg.to.push_back(addressOf(&to));
    msg.body = textOf(m, "body");
    for (const auto& a : listOf(m, "attachments")) {
      Attachment att;
      att.Name = textOf(a, "name");
      if (const auto* size = member(a, "size"); size && size->is_number_integer()) att.Size = size->get<std::int64_t>();
      msg.attachments.push_back(std::move(att));
    }
    const auto* minutes = member(m, "minutesAgo");
    if (!minutes || !minutes->is_number_integer()) return fail(Error{"demo message " + msg.id + " has no age"});
    msg.date = timeText(now - std::chrono::minutes(minutes->get<std::int64_t>()));
    t.messages.push_back(std::move(msg));
  }
  return t;
}

}  // namespace

Status seed(sqlite3* db, std::chrono::system_clock::time_point now) {
  auto doc = nlohmann::json::parse(demoDocument(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail(Error{"demo data is not valid JSON"});

  // Everything lands in one transaction: a failure leaves the store empty, so the
  // next start in demo mode tries again instead of keeping half a mailbox.
  return inTransaction(db, [&]() -> Status {
    auto count = Stmt::prepare(db, "SELECT COUNT(*) FROM accounts");
    if (!count) return fail(count.error());
    if (auto row = count->step(); !row) return fail(row.error());
    if (count->integer(0) > 0) return {};

    std::int64_t position = 0;
    for (const auto& a : listOf(doc, "accounts")) {
      if (auto st = exec(db, "INSERT INTO accounts (id, name, email, provider, color, position) VALUES (?, ?, ?, ?, ?, ?)",
                         {textOf(a, "id"), textOf(a, "name"), textOf(a, "email"), textOf(a, "provider"),
                          textOf(a, "color"), position++});
          !st)
        return st;
    }
    position = 0;
    for (const auto& m : listOf(doc, "mailboxes")) {
      if (auto st = exec(db,
                         "INSERT INTO mailboxes (id, account_id, name, role, parent_id, position) VALUES (?, ?, ?, ?, ?, ?)",
                         {textOf(m, "id"), textOf(m, "accountId"), textOf(m, "name"), optionalText(m, "role"),
                          optionalText(m, "parentId"), position++});
          !st)
        return st;
    }
    for (const auto& t : listOf(doc, "threads")) {
      auto thread = threadOf(t, now);
      if (!thread) return fail(thread.error());
      if (auto st = putThread(db, *thread); !st) return st;
    }
    return {};
  });
}

}  // namespace velmora::mailread
