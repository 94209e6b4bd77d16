/*
 * Builds the size-limited JSON answers for searching threads and for reading the newest messages
 * of one thread. Both calls check their arguments first, read the rows while they hold the store's
 * connection, and cut subjects, bodies and address lists before encoding. Each row is encoded by
 * itself, so that boundedList can measure it and stop when the answer is full. What is cut from a
 * list is counted in the answer, so a reader can tell a short list from a shortened one.
 */
#include "mcp/tool_reads.hpp"

#include "core/store/column_json.hpp"
#include "core/store/fts_query.hpp"
#include "core/store/mail_queries.hpp"
#include "core/store/store.hpp"

namespace velmora {

namespace {

// The length of the next character at `i` when it is well-formed UTF-8, else 0.
std::size_t charLength(std::string_view s, std::size_t i) {
  // The cast matters where char is signed: a byte above 0x7f would be negative and pass the test
  // for plain ASCII.
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The leading bits give the length: 0xC3 >> 5 is 6, so two bytes, and 0xE2 >> 4 is 14, so three.
  // A continuation byte fits no pattern and gives 0.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d >> 6) != 2) return 0;
    // Each following byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (d & 0x3f);
  }
  // A value that a shorter form could hold, a surrogate or a value above 0x10ffff is malformed
  // even when its bits are well placed. C0 80, for example, decodes to 0 in two bytes.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  return n;
}

// The summary of a thread as the search tool gives it.
struct toolThread {
  Thread t;
  std::size_t participantsOmitted = 0;
  void describe(json::Fields& f) {
    f("id", t.id)("accountId", t.accountId)("mailboxIds", t.mailboxIds)("subject", t.subject)("snippet", t.snippet)(
        "participants", t.participants)("participantsOmitted", participantsOmitted, json::omitEmpty)(
        "lastDate", t.lastDate)("unread", t.unread)("starred", t.starred)("hasAttachments", t.hasAttachments);
  }
};

struct safeEmailMessage {
  std::string id, threadId;
  Address from;
  std::vector<Address> to, cc;
  std::size_t toOmitted = 0, ccOmitted = 0;
  std::string date, subject, body;
  void describe(json::Fields& f) {
    f("id", id)("threadId", threadId)("from", from)("to", to)("toOmitted", toOmitted, json::omitEmpty)("cc", cc)(
        "ccOmitted", ccOmitted, json::omitEmpty)("date", date)("subject", subject)("body", body);
  }
};

// Stands as the last element of a shortened list, where its omittedItems member tells it from a
// real item.
struct omittedNote {
  std::size_t omittedItems = 0;
  std::string note;
  void describe(json::Fields& f) { f("omittedItems", omittedItems)("note", note); }
};

}  // namespace

std::string utf8SafePrefix(std::string_view text, long long budget) {
  // This must come before the cast below, which would turn a negative budget into a huge one and
  // return the whole text.
  if (budget < 1) return "";
  if (static_cast<std::size_t>(budget) >= text.size()) return std::string(text);
  // Whole characters while they fit; the first malformed one ends every valid prefix.
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t n = charLength(text, end);
    if (n == 0 || end + n > static_cast<std::size_t>(budget)) break;
    end += n;
  }
  return std::string(text.substr(0, end));
}

Address boundAddress(const Address& a) {
  return Address{utf8SafePrefix(a.Name, kNameLimit), utf8SafePrefix(a.Email, kEmailLimit)};
}

boundedAddresses boundAddresses(const std::vector<Address>& all) {
  boundedAddresses out;
  for (const auto& a : all) {
    if (out.list.size() == kAddressListLimit) {
      ++out.omitted;
      // The loop goes on after the list is full, so that the remaining addresses are counted: 60
      // give a list of 50 and 10 omitted.
      continue;
    }
    out.list.push_back(boundAddress(a));
  }
  return out;
}

json::Encoded boundedList(const std::vector<json::Encoded>& items, std::size_t budget) {
  json::Writer w;
  w.beginArray();
  // The 2 stands for the brackets, and each item adds one byte for its comma. With a budget of 100
  // and three items of 40 bytes, the count goes 43, 84 and then 125, so two are kept.
  std::size_t used = 2, kept = 0;
  for (const auto& item : items) {
    // Stopping at the first item that does not fit, even if a later one would, keeps the result an
    // unbroken start of the list.
    if (used + item.text.size() + 1 > budget) break;
    w.encoded(item);
    used += item.text.size() + 1;
    ++kept;
  }
  if (kept < items.size()) {
    w.value(omittedNote{items.size() - kept,
                        "Further items were left out to keep this answer within its size limit. Narrow the request "
                        "to see them."});
  }
  w.endArray();
  return std::move(w).done();
}

Result<json::Encoded> searchEmails(Store& store, std::string query, const std::string& accountId, long long limit) {
  std::string trimmed = trimSpace(query);
  if (trimmed.empty() || trimmed.size() > 500 || accountId.size() > 256 || limit < 0 || limit > 50)
    return fail(requestInvalid());
  if (limit == 0) limit = 20;
  std::string match = ftsQuery(trimmed);
  // A query can have text and still yield nothing to search for, and it is then refused like a
  // blank one.
  if (match.empty()) return fail(requestInvalid());
  if (auto ok = store.WriteStaleSearchRows(); !ok) return fail(ok.error());
  std::vector<json::Encoded> items;
  {
    Conn c = store.writer();
    // The account id is bound twice: an empty one makes the first comparison true and so switches
    // the filter off.
    auto st = c->query(std::string("SELECT ") + mailread::kSummaryColumns +
                           " FROM threads t WHERE t.doc IN (SELECT rowid FROM search WHERE search MATCH ?) "
                           "AND (? = '' OR t.account_id = ?) ORDER BY t.last_date DESC LIMIT ?",
                       match, accountId, accountId, static_cast<std::int64_t>(limit));
    if (!st) return fail(st.error());
    auto read = st->each([&](sql::Stmt& row) -> Status {
      auto summary = mailread::scanSummary(row.raw());
      if (!summary) return fail(summary.error());
      toolThread out{std::move(*summary)};
      out.t.subject = utf8SafePrefix(out.t.subject, kSubjectLimit);
      auto people = boundAddresses(out.t.participants);
      out.t.participants = std::move(people.list);
      out.participantsOmitted = people.omitted;
      items.push_back(json::encode(out));
      return {};
    });
    if (!read) return fail(read.error());
  }
  return boundedList(items);
}

Result<json::Encoded> safeEmail(Store& store, const std::string& threadId, const std::string& messageId,
                                const std::string& accountId) {
  if (threadId.empty() || threadId.size() > 2048 || messageId.size() > 2048 || accountId.size() > 256)
    return fail(requestInvalid());
  std::vector<json::Encoded> items;
  {
    Conn c = store.writer();
    auto owner = c->maybe<std::string>("SELECT account_id FROM threads WHERE id = ?", threadId);
    if (!owner) return fail(owner.error());
    // A thread of another account gets the same answer as a missing one.
    if (!*owner || (!accountId.empty() && **owner != accountId)) return fail(itemNotFound());
    // The query takes one character more than the limit of 16000, so an overlong body still shows
    // as too long and goes through the cut below.
    auto st = c->query(
        "SELECT id, sender, recipients, cc, date, subject, substr(body, 1, 16001) FROM messages "
        "WHERE thread_id = ? AND (? = '' OR id = ?) ORDER BY date DESC LIMIT 5",
        threadId, messageId, messageId);
    if (!st) return fail(st.error());
    long long sum = 0;
    for (;;) {
      // Once 40000 bytes of body are used, older messages are not read. Three long bodies take
      // 16000, 16000 and 8000, and a fourth is not fetched.
      if (sum >= 40000) break;
      auto more = st->step();
      if (!more) return fail(more.error());
      if (!*more) break;
      safeEmailMessage m;
      m.id = st->text(0);
      m.threadId = threadId;
      std::vector<Address> to, cc;
      if (!json::decode(st->text(1), m.from) || !columnjson::readAddressList(st->text(2), to) ||
          !columnjson::readAddressList(st->text(3), cc))
        return fail(Error{"a stored message could not be read"});
      m.from = boundAddress(m.from);
      auto boundedTo = boundAddresses(to), boundedCc = boundAddresses(cc);
      m.to = std::move(boundedTo.list);
      m.toOmitted = boundedTo.omitted;
      m.cc = std::move(boundedCc.list);
      m.ccOmitted = boundedCc.omitted;
      m.date = st->text(4);
      m.subject = utf8SafePrefix(st->text(5), kSubjectLimit);
      std::string body = st->text(6);
      if (body.size() > 16000) body = utf8SafePrefix(body, 16000);
      // The limit for one body comes first and then what is left of the total, so the sum cannot
      // pass 40000.
      if (static_cast<long long>(body.size()) > 40000 - sum) body = utf8SafePrefix(body, 40000 - sum);
      sum += static_cast<long long>(body.size());
      m.body = std::move(body);
      items.push_back(json::encode(m));
    }
  }
  // The thread exists at this point, so an empty list means that no message in it matched, such as
  // a message id from another thread.
  if (items.empty()) return fail(itemNotFound());
  return boundedList(items);
}

}  // namespace velmora
