/*
 * Builds an outgoing message in one pass: the account row supplies the sender, the typed To and Cc
 * become address lists, and header fields are set one at a time before the body and any forwarded
 * attachments are written out. Each step that can fail returns its error at once, so an Outgoing
 * exists only after all lookups have succeeded. The helpers prepare values that the writer copies
 * unchanged, so encoding and folding must be done before a value is set.
 */
#include "sync/compose/compose.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "core/random/random.hpp"
#include "core/store/store.hpp"
#include "sync/compose/header_text.hpp"
#include "sync/compose/mime_writer.hpp"
#include "sync/compose/recipients.hpp"
#include "sync/compose/reply_references.hpp"

namespace velmora {
namespace {

struct Sender {
  std::string name, email, provider;
};

Result<Sender> readSender(Store& store, const std::string& accountId) {
  auto conn = store.writer();
  auto st = conn->query("SELECT name, email, provider FROM accounts WHERE id = ?", accountId);
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  // An unknown account id is an error here, not a Sender with empty fields.
  if (!*row) return fail(itemNotFound());
  return Sender{st->text(0), st->text(1), st->text(2)};
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF,
  // which bytes from 0x80 up can be as plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// 26 random base32 characters in lower case, "@" and the domain of the account's address.
// An address without a usable domain still gets an identifier that reads back as one.
Result<std::string> newMessageId(const std::string& email) {
  auto local = randomBase32(26);
  if (!local) return fail(local.error());
  std::size_t at = email.find('@');
  std::string domain = at == std::string::npos ? std::string() : email.substr(at + 1);
  std::string id = lower(*local) + "@" + domain;
  if (!compose::isMessageIdText(id)) id = lower(*local) + "@localhost";
  return id;
}

std::string joinIds(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ' ';
    out += "<" + id + ">";
  }
  return out;
}

std::string addressField(const std::vector<Address>& list) {
  std::string out;
  for (const auto& a : list) {
    // Folds after each comma; the blank after CRLF is what keeps the next address in the same
    // field.
    if (!out.empty()) out += ",\r\n ";
    out += compose::mailbox(a);
  }
  return out;
}

// CR LF and lone LF both become CR LF.
std::string crlfBody(std::string_view body) {
  // The first pass drops the CR of each CRLF and the second puts a CR before each LF, so
  // "a\r\nb\nc" becomes "a\r\nb\r\nc" with no CR doubled. A lone CR stays and is later encoded as
  // =0D.
  std::string lf;
  lf.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    lf += body[i];
  }
  std::string out;
  out.reserve(lf.size() + lf.size() / 16);
  for (char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

Result<std::vector<compose::AttachmentPart>> forwardedParts(Store& store, const std::string& accountId,
                                                            const std::string& forwardOf) {
  std::vector<compose::AttachmentPart> parts;
  if (forwardOf.empty()) return parts;
  // The slash is part of the prefix so that account "a1" does not match a message of account
  // "a10".
  if (forwardOf.rfind(accountId + "/", 0) != 0) return fail(problem("Forward from the account the message is in."));
  auto list = store.attachments(forwardOf);
  if (!list) return fail(list.error());
  for (const auto& a : *list) {
    if (a.Inline) continue;
    // An empty hash and a failed read end alike: the whole message is refused with the file's
    // name, never sent without that attachment.
    auto bytes = a.Hash.empty() ? Result<std::string>(fail(itemNotFound())) : store.File(a.Hash);
    if (!bytes)
      return fail(problem(fmt::format("Velmora doesn't have \u201c{}\u201d any more, so it can't be forwarded.",
                                      compose::blankControls(a.Name))));
    parts.push_back({a.Name, a.Type, a.CID, std::move(*bytes)});
  }
  return parts;
}

}  // namespace

Result<Outgoing> Compose(Store& store, std::chrono::system_clock::time_point now, bool draftMode, const Draft& draft) {
  auto sender = readSender(store, draft.accountId);
  if (!sender) return fail(sender.error());
  if (sender->provider != "imap") return fail(problem("Demo accounts can't send mail."));
  auto to = compose::recipients(draft.to);
  if (!to) return fail(to.error());
  auto cc = compose::recipients(draft.cc);
  if (!cc) return fail(cc.error());
  // Draft mode lifts only this check; fields that don't parse were already refused above. A group
  // without members, such as "undisclosed-recipients:;", counts as no recipient.
  if (to->empty() && cc->empty() && !draftMode) return fail(problem("Add at least one recipient."));

  compose::Header header;
  Address from{sender->name == sender->email ? std::string() : sender->name, sender->email};
  header.set("From", compose::mailbox(from));
  if (!to->empty()) header.set("To", addressField(*to));
  if (!cc->empty()) header.set("Cc", addressField(*cc));
  // 9 is the length of "Subject: ", which takes up room on the first line.
  header.set("Subject", compose::unstructured(draft.subject, 9));
  header.set("Date", compose::dateValue(now));
  auto messageId = newMessageId(sender->email);
  if (!messageId) return fail(messageId.error());
  header.set("Message-ID", "<" + *messageId + ">");
  if (!draft.threadId.empty()) {
    auto refs = replyReferences(store, draft.threadId);
    if (!refs) return fail(refs.error());
    if (!refs->empty()) {
      // The last reference is the message being answered, so replyReferences must keep its order.
      header.set("In-Reply-To", "<" + refs->back() + ">");
      header.set("References", joinIds(*refs));
    }
  }

  auto parts = forwardedParts(store, draft.accountId, draft.forwardOf);
  if (!parts) return fail(parts.error());
  std::string boundary;
  if (!parts->empty()) {
    auto random = randomBase32(24);
    if (!random) return fail(random.error());
    // Quoted-printable follows "=" with only hex digits or a line break, and base64 has no
    // underscore, so "=_" cannot occur in an encoded body.
    boundary = "=_" + *random;
  }

  Outgoing out;
  compose::writeMessage(out.Raw, header, crlfBody(draft.body), *parts, boundary);
  out.From = sender->email;
  for (const auto* list : {&*to, &*cc})
    for (const auto& a : *list) out.Recipients.push_back(a.Email);
  return out;
}

}  // namespace velmora
