#include "sync/mailsync/given_up.hpp"

#include <fmt/format.h>

#include "sync/imap/errors.hpp"

namespace velmora::mailsync {
namespace {

// "Inbox", "Inbox and Lists", "Inbox, Lists and Work".
std::string folderList(const std::vector<std::string>& folders) {
  std::string out;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (i > 0) out += i + 1 == folders.size() ? " and " : ", ";
    out += folders[i];
  }
  return out;
}

std::string destinationName(const std::string& role) {
  if (role == "inbox") return "the inbox";
  return "the " + role;
}

// What did not happen, naming the conversation; the account line shows the sentence as it is,
// as news of a running sync.
std::string notDone(const Change& c, const std::string& subject) {
  std::string s = fmt::format("“{}”", subject.empty() ? "(no subject)" : subject);
  if (c.Kind == "seen") return fmt::format("{} was not marked as {}", s, c.Value == "1" ? "read" : "unread");
  if (c.Kind == "flagged") return c.Value == "1" ? s + " was not starred" : "The star was not removed from " + s;
  if (c.Kind == "move") return fmt::format("{} was not moved to {}", s, destinationName(c.Value));
  return s + " was not changed";
}

// Where the conversation is now that the change was given up.
std::string whereNow(const Change& c, const ListedThread& thread, const Error& why) {
  if (thread.folders.empty()) return "";
  if (c.Kind == "move" && why.is(kOriginalsLeftMarked))
    return " Its messages in the folder it was to leave are marked as deleted on the server, which wouldn't take "
           "that mark off: other mail programs may show them struck through, or remove them.";
  if (c.Kind == "move")
    return fmt::format(" The conversation stays in {}, where the server keeps it.", folderList(thread.folders));
  return " The conversation shows again what the server has.";
}

}  // namespace

std::string serverWords(const Error& e) {
  if (!imap::isRefusal(e)) return "";
  const std::string& t = e.text();
  auto at = t.find("refused: ");
  std::string words = at == std::string::npos ? t : t.substr(at + 9);
  for (std::string_view status : {"NO ", "BAD "})
    if (words.starts_with(status)) words.erase(0, status.size());
  // The sentence it goes into ends it.
  while (!words.empty() && (words.back() == '.' || words.back() == ' ')) words.pop_back();
  return words;
}

std::string givenUpText(const Change& change, const ListedThread& thread, const Error& why, bool afterRetries) {
  std::string what = notDone(change, thread.subject);
  std::string where = whereNow(change, thread, why);
  std::string said = serverWords(why);
  if (why.is(imap::kTryCreate) || why.is(kNoServerFolder)) {
    std::string folder = destinationName(change.Value) + " folder";
    return fmt::format(
        "{}: {} no longer exists on the server{}.{} Create the folder again (for example in your "
        "provider's webmail), then move the conversation again.",
        what, folder, said.empty() ? "" : fmt::format(" (the server said “{}”)", said), where);
  }
  if (why.is(kProblem)) return fmt::format("{}. {}", what, why.text());
  if (!said.empty())
    return fmt::format(
        "{}: the server refused it{} and said “{}”.{} Try again later, or do it with your "
        "provider's webmail if the server keeps refusing.",
        what, afterRetries ? " at every try" : "", said, where);
  // The store refused: the conversation's mail never reached a server folder the account knows.
  return fmt::format(
      "{}: its mail is not in a folder on the server.{} Try again once the mail shows up on the server.",
      what, where);
}

}  // namespace velmora::mailsync
