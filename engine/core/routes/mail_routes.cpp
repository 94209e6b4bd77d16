// The mail, account, draft, attachment, event-stream and health routes.
#include <cctype>
#include <charconv>

#include <nlohmann/json.hpp>

#include "core/attachments/file_cache.hpp"
#include "core/events/event_stream.hpp"
#include "core/http/respond.hpp"
#include "core/routes/mail_routes.hpp"
#include "core/store/store.hpp"

namespace velmora {

namespace {

using http::Request;
using http::ResponseWriter;

struct Health {
  std::string status = "ok";
  void describe(json::Fields& f) { f("status", status); }
};

struct SavedDraft {
  std::string id;
  void describe(json::Fields& f) { f("id", id); }
};

// The name an opened attachment was saved under, for the page to tell when it is not the one shown.
struct SavedAttachment {
  std::string savedAs;
  void describe(json::Fields& f) { f("savedAs", savedAs); }
};

struct InlinedHTML {
  std::string html;
  void describe(json::Fields& f) { f("html", html); }
};

struct FlagChange {
  std::optional<bool> unread, starred;
  void describe(json::Fields& f) { f("unread", unread)("starred", starred); }
};

// A thread with the tag of its messages. The messages are encoded once, for the tag and for the
// answer: a conversation's HTML can run to megabytes. Left out when empty, as a thread's are.
struct TaggedThread {
  Thread thread;  // without its messages
  json::Encoded messages;
  std::string messagesTag;
  void describe(json::Fields& f) {
    thread.describe(f);
    f("messages", messages, json::omitEmpty)("messagesTag", messagesTag);
  }
};

struct MoveRequest {
  std::string to;
  void describe(json::Fields& f) { f("to", to); }
};

struct ReadAllRequest {
  std::string account, key;
  void describe(json::Fields& f) { f("account", account)("key", key); }
};

// A decimal integer with an optional sign, as an attachment's place in its list.
std::optional<long long> decimalInteger(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return negative ? -value : value;
}

// The number of first rows a list asks for: none asked is the whole list; anything asked must be
// a whole number of rows, written in plain digits, from 1.
Result<std::optional<std::size_t>> listLimit(const Request& r) {
  if (!r.hasQuery("limit")) return std::optional<std::size_t>{};
  const std::string text = r.query("limit");
  auto value = text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) ? std::nullopt : decimalInteger(text);
  if (!value || *value < 1) return fail(invalidRequest("a list's limit is a whole number of rows from 1"));
  return std::optional<std::size_t>{static_cast<std::size_t>(*value)};
}

// Raises "change" on the hub after a successful write.
Status announced(Events& hub, Status written) {
  if (written) hub.Publish();
  return written;
}

}  // namespace

Status wakeAfter(MailSyncer& syncer, const std::string& id, Status written) {
  if (!written) return written;
  std::string account = id.substr(0, id.find('/'));
  if (account == "all")
    syncer.WakeAll();
  else
    syncer.Wake(account);
  return {};
}

void registerMailRoutes(http::Router& router, Store& store, MailSyncer& syncer, Events& hub, MailChanges& changes,
                        AttachmentOpener& opener, FileReader files) {
  router.handle("GET", "/events", [&hub](ResponseWriter& w, Request& r) { serveEvents(hub, w, r); });

  router.handle("GET", "/health", [](ResponseWriter& w, Request&) { http::respondValue(w, Health{}); });

  router.handle("GET", "/accounts", [&store, &syncer](ResponseWriter& w, Request&) {
    auto accounts = store.Accounts();
    if (accounts)
      for (auto& a : *accounts) a.sync = syncer.Progress(a.id);
    http::respondResult(w, accounts);
  });

  router.handle("POST", "/accounts", [&syncer](ResponseWriter& w, Request& r) {
    AccountSettings settings;
    if (!http::decode(w, r, settings)) return;
    http::respondResult(w, syncer.AddAccount(settings));
  });

  router.handle("DELETE", "/accounts/{id}", [&syncer](ResponseWriter& w, Request& r) {
    http::respondStatus(w, syncer.RemoveAccount(r.param("id")));
  });

  router.handle("POST", "/accounts/{id}/sync", [&store, &syncer](ResponseWriter& w, Request& r) {
    std::string id = r.param("id");
    auto settings = store.AccountSettings(id);
    if (!settings) return http::respondError(w, settings.error());
    if (settings->imap.host.empty())
      return http::respondError(w, problem("This account has no mail server to sync with."));
    syncer.Start(id);
    http::respondNothing(w);
  });

  router.handle("POST", "/send", [&syncer](ResponseWriter& w, Request& r) {
    Draft draft;
    if (!http::decode(w, r, draft)) return;
    http::respondStatus(w, syncer.Send(draft));
  });

  router.handle("PUT", "/drafts", [&syncer](ResponseWriter& w, Request& r) {
    Draft draft;
    if (!http::decode(w, r, draft)) return;
    auto saved = syncer.SaveDraft(draft);
    if (!saved) return http::respondError(w, saved.error());
    http::respondValue(w, SavedDraft{*saved});
  });

  router.handle("DELETE", "/drafts/{id}", [&syncer](ResponseWriter& w, Request& r) {
    http::respondStatus(w, syncer.DeleteDraft(r.param("id")));
  });

  router.handle("POST", "/messages/{id}/attachments/{index}/open", [&opener](ResponseWriter& w, Request& r) {
    auto index = decimalInteger(r.param("index"));
    if (!index) return http::respondError(w, itemNotFound());
    auto saved = opener.open(r.param("id"), *index);
    if (!saved) return http::respondError(w, saved.error());
    http::respondValue(w, SavedAttachment{*saved});
  });

  router.handle("GET", "/mailboxes", [&store](ResponseWriter& w, Request&) { http::respondResult(w, store.Mailboxes()); });

  router.handle("GET", "/threads", [&store](ResponseWriter& w, Request& r) {
    // A window asks for its first screenful first, which it can draw long before the whole list
    // is in.
    auto limit = listLimit(r);
    if (!limit) return http::respondError(w, limit.error());
    // The list can be tens of megabytes: it leaves in pieces as the rows are read, so the
    // engine never holds its whole text.
    http::respondInPieces(w, [&](const http::PieceSink& sink) {
      return store.WriteThreadsJSON(r.query("account"), r.query("key"), r.query("q"), sink, *limit);
    });
  });

  // A client that already holds the thread's messages names them by their tag: when they are
  // still the same, the answer leaves them out and only the rest of the thread (its flags and
  // folders, which the client's own changes touch) travels again.
  router.handle("GET", "/threads/{id}", [&store, files](ResponseWriter& w, Request& r) {
    bool inlined = r.query("inlineImages") != "false";
    auto thread = store.threadWithImages(r.param("id"), inlined, files);
    if (!thread) return http::respondError(w, thread.error());
    // The tag is a digest of the messages' text: equal tags mean equal messages.
    json::Encoded messages = json::encode(thread->messages);
    std::string tag = sha256Hex(messages.text);
    bool leftOut = thread->messages.empty() || (r.hasQuery("messagesTag") && r.query("messagesTag") == tag);
    thread->messages.clear();
    TaggedThread answer{std::move(*thread), leftOut ? json::Encoded{} : std::move(messages), std::move(tag)};
    http::respondValue(w, answer);
  });

  router.handle("GET", "/messages/{id}/inline-images", [&store, files](ResponseWriter& w, Request& r) {
    auto source = store.messageImageSource(r.param("id"));
    if (!source) return http::respondError(w, itemNotFound());
    auto list = nlohmann::json::parse(source->attachments, nullptr, false);
    std::vector<Attachment> attachments;
    bool valid = !list.is_discarded() && (list.is_array() || list.is_null());
    if (valid && list.is_array())
      for (const auto& item : list) {
        Attachment a;
        if (!(valid = fromJSON(item, a))) break;
        attachments.push_back(std::move(a));
      }
    if (!valid) return http::respondError(w, Error{"attachment list of the message is not valid JSON"});
    std::int64_t budget = kImageBudget;
    http::respondValue(w, InlinedHTML{inlineImages(source->html, attachments, budget, files)});
  });

  // A written change also tells every open event stream, so other windows and clients reload
  // the mail that changed under them.
  router.handle("PATCH", "/threads/{id}", [&syncer, &changes, &hub](ResponseWriter& w, Request& r) {
    FlagChange change;
    if (!http::decode(w, r, change)) return;
    std::string id = r.param("id");
    http::respondStatus(w, announced(hub, wakeAfter(syncer, id, changes.SetFlags(id, change.unread, change.starred))));
  });

  router.handle("POST", "/threads/{id}/move", [&syncer, &changes, &hub](ResponseWriter& w, Request& r) {
    MoveRequest move;
    if (!http::decode(w, r, move)) return;
    std::string id = r.param("id");
    http::respondStatus(w, announced(hub, wakeAfter(syncer, id, changes.Move(id, move.to))));
  });

  router.handle("POST", "/read-all", [&syncer, &changes, &hub](ResponseWriter& w, Request& r) {
    ReadAllRequest request;
    if (!http::decode(w, r, request)) return;
    http::respondStatus(
        w, announced(hub, wakeAfter(syncer, request.account, changes.MarkAllRead(request.account, request.key))));
  });
}

}  // namespace velmora
