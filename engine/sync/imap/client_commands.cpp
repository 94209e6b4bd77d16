// The commands the mail engine uses, each taking the untagged data that answers it.
#include <cctype>

#include <fmt/format.h>

#include "sync/imap/client.hpp"
#include "sync/imap/errors.hpp"

namespace velmora::imap {
namespace {

// Guards text that is put into a command line as it stands, without quoting or a literal.
Status checkComposed(std::string_view what, std::string_view text) {
  if (safeCommandText(text)) return {};
  return fail(invalidRequest(fmt::format("unsafe {} for an IMAP command", what)));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Both ends of a range belong to it: 5:7 matches 5, 6 and 7.
bool inSet(const UidSet& set, uint32_t uid) {
  for (const auto& r : set.ranges)
    if (uid >= r.first && uid <= r.last) return true;
  return false;
}

// Without a COPYUID or APPENDUID code hasUids stays false, which tells callers that the command
// succeeded but the new UIDs are unknown.
CopyResult copyResultOf(const Response& r) {
  CopyResult c;
  if (r.code && (r.code->name == "COPYUID" || r.code->name == "APPENDUID")) {
    c.uidValidity = r.code->uidValidity;
    c.sourceUids = r.code->sourceUids;
    c.destUids = r.code->destUids;
    c.hasUids = true;
  }
  return c;
}

// Builds the whole list before touching the line, so a refused flag leaves the line as it was. Two
// flags become "(\Seen \Flagged)", and no flags give "()".
Status flagList(CommandLine& line, const std::vector<std::string>& flags) {
  std::string text = "(";
  for (size_t i = 0; i < flags.size(); ++i) {
    if (auto s = checkComposed("flag", flags[i]); !s) return s;
    // Flags are written unquoted, so a space or bracket inside one would split it or end the list
    // early.
    if (flags[i].empty() || flags[i].find_first_of(" ()\"]") != std::string::npos)
      return fail(invalidRequest("unsafe flag for an IMAP command"));
    if (i) text += ' ';
    text += flags[i];
  }
  text += ')';
  appendText(line, text);
  return {};
}

}  // namespace

// Must run before the first command, since execute would hand the greeting to the unsolicited
// handler. Capabilities in the greeting's code are already stored when this returns.
Result<Condition> Client::readGreeting() {
  while (true) {
    auto r = readResponse();
    if (!r) return fail(r.error());
    if (r->kind != ResponseKind::Untagged) return fail(broken(protocolViolation("greeting expected")));
    if (r->condition == Condition::Ok || r->condition == Condition::Preauth) {
      // Some servers send a short "waiting" OK first and the real greeting right after; the
      // first one decides the state, later ones only add capabilities.
      return r->condition;
    }
    if (r->condition == Condition::Bye) return fail(broken(Error{"the server closed the connection: " + r->text}));
    return fail(broken(protocolViolation("greeting expected")));
  }
}

// The order matters: the buffers are checked before the handshake, the old capabilities are
// dropped, and the new list is asked for only over the encrypted connection.
Status Client::startTls() {
  CommandLine line;
  appendText(line, "STARTTLS");
  auto r = execute("STARTTLS", line);
  if (!r) return fail(r.error());
  // Anything behind the OK arrived unencrypted and could have been injected by a third party.
  if (parser_.buffered() > 0 || conn_.buffered() > 0)
    return fail(broken(protocolViolation("data after the STARTTLS answer")));
  caps_.clear();
  if (auto s = conn_.startTls(); !s) return fail(broken(s.error()));
  return refreshCapabilities();
}

// User and password go through appendString instead of being pasted into the text; one it refuses
// fails here, before anything is sent.
Status Client::login(std::string_view user, std::string_view password) {
  CommandLine line;
  appendText(line, "LOGIN ");
  if (auto s = appendString(line, user); !s) return fail(invalidRequest(s.error().text()));
  appendText(line, " ");
  if (auto s = appendString(line, password); !s) return fail(invalidRequest(s.error().text()));
  auto r = execute("LOGIN", line);
  if (!r) return fail(r.error());
  // Servers may offer different capabilities after login. A CAPABILITY code in the OK has passed
  // through noteCommon, so only its absence costs another round trip.
  if (!r->code || r->code->name != "CAPABILITY") return refreshCapabilities();
  return {};
}

// Drives the SASL exchange through the continuation hook: each challenge is decoded, given to the
// mechanism, and its answer encoded again.
Status Client::authenticate(net::SaslClient& sasl) {
  auto start = sasl.Start();
  if (!start) return fail(start.error());
  // A space would turn the rest of the name into a further argument.
  if (!safeCommandText(start->mechanism) || start->mechanism.find(' ') != std::string::npos)
    return fail(invalidRequest("unsafe SASL mechanism name"));
  bool initialSent = false;
  CommandLine line;
  appendText(line, "AUTHENTICATE " + start->mechanism);
  if (has("SASL-IR")) {
    // "=" stands for an initial response that is present but empty; leaving it out would mean that
    // none was sent.
    appendText(line, " " + (start->initialResponse.empty() ? std::string("=") : net::base64Encode(start->initialResponse)));
    initialSent = true;
  }
  CommandHooks hooks;
  hooks.onContinuation = [&](const Response& challenge) -> Result<std::string> {
    // Without SASL-IR the server's first continuation only asks for the initial response, so its
    // text is not passed to the mechanism.
    if (!initialSent) {
      initialSent = true;
      return net::base64Encode(start->initialResponse);
    }
    auto decoded = net::base64Decode(challenge.text);
    if (!decoded) return std::string("*");  // cancels the exchange; the server answers BAD
    auto answer = sasl.Next(*decoded);
    // A mechanism that cannot answer also cancels with "*", which keeps the command running to its
    // tagged end instead of closing the connection.
    if (!answer) return std::string("*");
    return net::base64Encode(*answer);
  };
  auto r = execute("AUTHENTICATE", line, hooks);
  if (!r) return fail(r.error());
  if (!r->code || r->code->name != "CAPABILITY") return refreshCapabilities();
  return {};
}

// No hook is needed: readResponse stores the list while execute waits for the tagged OK, and
// dispatchUnsolicited keeps it from the handler.
Status Client::refreshCapabilities() {
  CommandLine line;
  appendText(line, "CAPABILITY");
  auto r = execute("CAPABILITY", line);
  if (!r) return fail(r.error());
  return {};
}

// Answers are appended to `statuses`, so entries already in it stay, and those received before a
// failure remain there too.
Result<std::vector<ListData>> Client::list(std::vector<StatusData>* statuses) {
  std::vector<ListData> out;
  CommandLine line;
  appendText(line, "LIST \"\" \"*\"");
  // With LIST-STATUS the status of every folder comes in the same answer, one round trip in
  // place of one STATUS per folder.
  bool withStatus = statuses && has("LIST-STATUS");
  // With both extensions the line ends in "RETURN (SPECIAL-USE STATUS (MESSAGES UIDNEXT
  // UIDVALIDITY UNSEEN))", and with CONDSTORE the inner list gains HIGHESTMODSEQ.
  if (withStatus)
    appendText(line, std::string(caps_.listReturnsSpecialUse() ? " RETURN (SPECIAL-USE STATUS " : " RETURN (STATUS ") +
                         statusItems() + ")");
  else if (caps_.listReturnsSpecialUse())
    appendText(line, " RETURN (SPECIAL-USE)");
  CommandHooks hooks;
  hooks.take = [&](Response& r) -> Result<bool> {
    // A STATUS answer that was not asked for falls through and goes to the unsolicited handler.
    if (auto* st = std::get_if<StatusData>(&r.data); st && withStatus) {
      statuses->push_back(std::move(*st));
      return true;
    }
    auto* d = std::get_if<ListData>(&r.data);
    if (!d) return false;
    out.push_back(std::move(*d));
    return true;
  };
  auto r = execute("LIST", line, hooks);
  if (!r) return fail(r.error());
  return out;
}

// Shared by list and status, so both ways of asking bring the same fields.
std::string Client::statusItems() const {
  return has("CONDSTORE") ? "(MESSAGES UIDNEXT UIDVALIDITY UNSEEN HIGHESTMODSEQ)" : "(MESSAGES UIDNEXT UIDVALIDITY UNSEEN)";
}

// INBOX is case-insensitive, so a server may spell it its own way.
bool sameMailbox(std::string_view a, std::string_view b) {
  return a == b || (equalsIgnoringCase(a, "INBOX") && equalsIgnoringCase(b, "INBOX"));
}

// Gives the first match as a pointer into `statuses`, valid only until that vector changes or goes
// away.
const StatusData* findStatus(const std::vector<StatusData>& statuses, std::string_view mailbox) {
  for (const auto& s : statuses)
    if (sameMailbox(s.mailbox, mailbox)) return &s;
  return nullptr;
}

Result<StatusData> Client::status(std::string_view mailbox) {
  std::optional<StatusData> got;
  CommandLine line;
  appendText(line, "STATUS ");
  if (auto s = appendMailbox(line, mailbox); !s) return fail(invalidRequest(s.error().text()));
  appendText(line, " " + statusItems());
  CommandHooks hooks;
  hooks.take = [&](Response& r) -> Result<bool> {
    auto* d = std::get_if<StatusData>(&r.data);
    // Only the first matching answer is kept; a further one counts as unsolicited.
    if (!d || got) return false;
    if (!sameMailbox(d->mailbox, mailbox)) return false;
    got = std::move(*d);
    return true;
  };
  auto r = execute("STATUS", line, hooks);
  if (!r) return fail(r.error());
  // An OK without a STATUS answer is not an error: the caller gets the mailbox name with the other
  // fields at their defaults.
  if (!got) {
    StatusData empty;
    empty.mailbox = std::string(mailbox);
    return empty;
  }
  return *got;
}

// The state of the mailbox arrives as untagged responses before the tagged OK, and the hook
// gathers it piece by piece. Whatever the server leaves out keeps its zero or false.
Result<SelectData> Client::select(std::string_view mailbox, bool readOnly) {
  SelectData d;
  d.readOnly = readOnly;
  CommandLine line;
  appendText(line, readOnly ? "EXAMINE " : "SELECT ");
  if (auto s = appendMailbox(line, mailbox); !s) return fail(invalidRequest(s.error().text()));
  if (has("CONDSTORE")) appendText(line, " (CONDSTORE)");
  CommandHooks hooks;
  hooks.take = [&](Response& r) -> Result<bool> {
    if (auto* m = std::get_if<MessageCountData>(&r.data)) {
      if (m->name == "EXISTS") d.exists = m->number;
      else if (m->name == "RECENT") d.recent = m->number;
      else return false;
      return true;
    }
    if (auto* f = std::get_if<FlagsData>(&r.data)) {
      d.flags = f->flags;
      return true;
    }
    // Any untagged OK with a code is taken during the command, even when its code is not one of
    // those stored here.
    if (r.condition == Condition::Ok && r.code) {
      const auto& c = *r.code;
      if (c.name == "UIDVALIDITY") d.uidValidity = c.number;
      else if (c.name == "UIDNEXT") d.uidNext = c.number;
      else if (c.name == "HIGHESTMODSEQ") d.highestModseq = c.modseq;
      else if (c.name == "NOMODSEQ") d.noModseq = true;
      return true;
    }
    return false;
  };
  auto r = execute(readOnly ? "EXAMINE" : "SELECT", line, hooks);
  if (!r) return fail(r.error());
  // The server may open a mailbox read-only although SELECT asked for write access, so callers
  // should look at the result and not at their request.
  if (r->code && r->code->name == "READ-ONLY") d.readOnly = true;
  return d;
}

// The criteria are sent as they stand, so the caller has to quote what needs it; checkComposed
// only refuses unsafe text.
Result<SearchData> Client::uidSearch(std::string_view criteria) {
  if (auto s = checkComposed("search", criteria); !s) return fail(s.error());
  SearchData out;
  CommandLine line;
  appendText(line, "UID SEARCH ");
  appendText(line, criteria);
  CommandHooks hooks;
  hooks.take = [&](Response& r) -> Result<bool> {
    auto* d = std::get_if<SearchData>(&r.data);
    if (!d) return false;
    // A server may split the result over several SEARCH responses; the numbers are joined in
    // arrival order, without sorting or removing duplicates.
    out.numbers.insert(out.numbers.end(), d->numbers.begin(), d->numbers.end());
    if (d->modseq) out.modseq = d->modseq;
    return true;
  };
  auto r = execute("SEARCH", line, hooks);
  if (!r) return fail(r.error());
  return out;
}

// The set is parsed as well as sent, because the hook needs it to tell requested messages from
// flag changes the server reports on its own.
Result<std::vector<FetchData>> Client::uidFetch(std::string_view uids, std::string_view items,
                                                std::optional<uint64_t> changedSince) {
  if (auto s = checkComposed("UID set", uids); !s) return fail(s.error());
  if (auto s = checkComposed("fetch items", items); !s) return fail(s.error());
  auto set = parseUidSet(uids);
  if (!set) return fail(invalidRequest(set.error().text()));
  std::vector<FetchData> out;
  CommandLine line;
  appendText(line, fmt::format("UID FETCH {} {}", uids, items));
  // Without CONDSTORE the modifier is dropped and the whole set is fetched, so the caller gets
  // more than the changes, not fewer.
  if (changedSince && has("CONDSTORE")) appendText(line, fmt::format(" (CHANGEDSINCE {})", *changedSince));
  CommandHooks hooks;
  hooks.take = [&](Response& r) -> Result<bool> {
    auto* f = std::get_if<FetchData>(&r.data);
    if (!f || !f->uid || !inSet(*set, *f->uid)) return false;
    // One entry per response: a UID the server reports twice appears twice.
    out.push_back(std::move(*f));
    return true;
  };
  auto r = execute("FETCH", line, hooks);
  if (!r) return fail(r.error());
  return out;
}

Status Client::uidStore(std::string_view uids, std::string_view action, const std::vector<std::string>& flags) {
  if (auto s = checkComposed("UID set", uids); !s) return s;
  if (auto s = checkComposed("store action", action); !s) return s;
  auto set = parseUidSet(uids);
  if (!set) return fail(invalidRequest(set.error().text()));
  CommandLine line;
  appendText(line, fmt::format("UID STORE {} {} ", uids, action));
  if (auto s = flagList(line, flags); !s) return s;
  CommandHooks hooks;
  // Takes the flag reports for the named UIDs, so the unsolicited handler does not see this
  // client's own change as news.
  hooks.take = [&](Response& r) -> Result<bool> {
    auto* f = std::get_if<FetchData>(&r.data);
    return f && f->uid && inSet(*set, *f->uid);
  };
  auto r = execute("STORE", line, hooks);
  if (!r) return fail(r.error());
  return {};
}

Result<std::vector<uint32_t>> Client::uidStoreReported(std::string_view uids, std::string_view action,
                                                       const std::vector<std::string>& flags) {
  if (auto s = checkComposed("UID set", uids); !s) return fail(s.error());
  if (auto s = checkComposed("store action", action); !s) return fail(s.error());
  auto set = parseUidSet(uids);
  if (!set) return fail(invalidRequest(set.error().text()));
  CommandLine line;
  appendText(line, fmt::format("UID STORE {} {} ", uids, action));
  if (auto s = flagList(line, flags); !s) return fail(s.error());
  std::vector<uint32_t> reported;
  CommandHooks hooks;
  hooks.take = [&](Response& r) -> Result<bool> {
    auto* f = std::get_if<FetchData>(&r.data);
    if (!f || !f->uid || !inSet(*set, *f->uid)) return false;
    // A response without flags is still taken as the command's, but does not count as a report.
    // UIDs are listed in arrival order and may repeat.
    if (f->flags) reported.push_back(*f->uid);
    return true;
  };
  auto r = execute("STORE", line, hooks);
  if (!r) return fail(r.error());
  return reported;
}

// Needs no hook, as COPYUID is read from the code of the tagged OK.
Result<CopyResult> Client::uidCopy(std::string_view uids, std::string_view mailbox) {
  if (auto s = checkComposed("UID set", uids); !s) return fail(s.error());
  CommandLine line;
  appendText(line, fmt::format("UID COPY {} ", uids));
  if (auto s = appendMailbox(line, mailbox); !s) return fail(invalidRequest(s.error().text()));
  auto r = execute("COPY", line);
  if (!r) return fail(r.error());
  return copyResultOf(*r);
}

// Looks for the UID mapping in two places, first in an untagged OK and then in the tagged one.
Result<CopyResult> Client::uidMove(std::string_view uids, std::string_view mailbox) {
  if (auto s = checkComposed("UID set", uids); !s) return fail(s.error());
  CommandLine line;
  appendText(line, fmt::format("UID MOVE {} ", uids));
  if (auto s = appendMailbox(line, mailbox); !s) return fail(invalidRequest(s.error().text()));
  CopyResult result;
  CommandHooks hooks;
  // MOVE reports COPYUID in an untagged OK before the expunges of the moved messages.
  hooks.take = [&](Response& r) -> Result<bool> {
    if (r.condition == Condition::Ok && r.code && r.code->name == "COPYUID") {
      result = copyResultOf(r);
      return true;
    }
    auto* m = std::get_if<MessageCountData>(&r.data);
    // Every EXPUNGE that arrives during the command is taken, so the unsolicited handler hears of
    // none; the caller has to update its own view of the source folder.
    return m && m->name == "EXPUNGE";
  };
  auto r = execute("MOVE", line, hooks);
  if (!r) return fail(r.error());
  // Reached without an untagged COPYUID; if the tagged OK has none either, hasUids stays false.
  if (!result.hasUids) result = copyResultOf(*r);
  return result;
}

Status Client::uidExpunge(std::string_view uids) {
  if (auto s = checkComposed("UID set", uids); !s) return s;
  // An open end such as "5:*" would reach messages that arrived after the caller chose its UIDs,
  // and expunging cannot be undone.
  if (auto set = parseUidSet(uids); !set || set->openEnded())
    return fail(invalidRequest("UID EXPUNGE needs an explicit UID set"));
  CommandLine line;
  appendText(line, fmt::format("UID EXPUNGE {}", uids));
  CommandHooks hooks;
  hooks.take = [&](Response& r) -> Result<bool> {
    auto* m = std::get_if<MessageCountData>(&r.data);
    return m && m->name == "EXPUNGE";
  };
  auto r = execute("EXPUNGE", line, hooks);
  if (!r) return fail(r.error());
  return {};
}

// The arguments have a fixed order: mailbox, flags, optional date, then the message. Everything is
// checked before execute sends the first byte.
Result<CopyResult> Client::append(std::string_view mailbox, const std::vector<std::string>& flags,
                                  std::string_view internalDate, std::string_view message,
                                  std::function<void()> progress) {
  // An ordinary IMAP literal may not carry NUL.
  if (message.find('\0') != std::string_view::npos) return fail(invalidRequest("a message cannot contain NUL bytes"));
  CommandLine line;
  appendText(line, "APPEND ");
  if (auto s = appendMailbox(line, mailbox); !s) return fail(invalidRequest(s.error().text()));
  appendText(line, " ");
  if (auto s = flagList(line, flags); !s) return fail(s.error());
  // Without a date the server sets the internal date itself.
  if (!internalDate.empty()) {
    appendText(line, " ");
    if (auto s = appendString(line, internalDate); !s) return fail(invalidRequest(s.error().text()));
  }
  appendText(line, " ");
  // The message always goes as a literal, so its line breaks and quotes need no escaping. The line
  // holds its own copy, which doubles the memory for a large message while the command runs.
  line.push_back({std::string(message), true});
  CommandHooks hooks;
  hooks.onProgress = std::move(progress);
  auto r = execute("APPEND", line, hooks);
  if (!r) return fail(r.error());
  return copyResultOf(*r);
}

// A stored answer is returned without asking again, even when it is an empty list.
Result<std::vector<NamespaceEntry>> Client::personalNamespaces() {
  if (namespaces_) return *namespaces_;
  std::vector<NamespaceEntry> out;
  // This empty result is not stored, so a later call asks the server if NAMESPACE has been
  // announced since, for example after login.
  if (!has("NAMESPACE")) return out;
  CommandLine line;
  appendText(line, "NAMESPACE");
  CommandHooks hooks;
  hooks.take = [&](Response& r) -> Result<bool> {
    auto* d = std::get_if<NamespaceData>(&r.data);
    if (!d) return false;
    out = std::move(d->personal);
    return true;
  };
  auto r = execute("NAMESPACE", line, hooks);
  // A server that offers the command and then refuses it has told nothing about its folders.
  if (!r && !isRefusal(r.error())) return fail(r.error());
  // Reached after a refusal as well, so a server that said NO is not asked again on this
  // connection.
  namespaces_ = out;
  return out;
}

Status Client::create(std::string_view mailbox) {
  CommandLine line;
  appendText(line, "CREATE ");
  if (auto s = appendMailbox(line, mailbox); !s) return fail(invalidRequest(s.error().text()));
  auto r = execute("CREATE", line);
  if (!r) return fail(r.error());
  return {};
}

// Gives the server an occasion to report changes; they reach the unsolicited handler while execute
// waits for the OK.
Status Client::noop() {
  CommandLine line;
  appendText(line, "NOOP");
  auto r = execute("NOOP", line);
  if (!r) return fail(r.error());
  return {};
}

// Sends IDLE without execute, because the tagged answer comes only when idling ends. Until
// stopIdle or the server ends it, execute refuses other commands.
Status Client::startIdle() {
  if (!idleTag_.empty()) return fail(Error{"already idling"});
  std::string tag = nextTag();
  if (auto s = send(tag + " IDLE\r\n"); !s) return s;
  while (true) {
    auto r = readResponse();
    if (!r) return fail(r.error());
    if (r->kind == ResponseKind::Continuation) break;
    if (r->kind == ResponseKind::Tagged) {
      if (r->tag != tag) return fail(broken(protocolViolation("answer with an unknown tag")));
      if (r->condition == Condition::Ok) return fail(broken(protocolViolation("IDLE ended before it started")));
      return fail(refusal("IDLE", conditionName(r->condition), r->code ? r->code->name : "", r->text));
    }
    // Updates can arrive before the go-ahead and are passed on, not lost.
    dispatchUnsolicited(*r);
  }
  // Set only after the continuation, so a refused IDLE leaves the client ready for commands.
  idleTag_ = tag;
  return {};
}

Result<net::WaitOutcome> Client::waitIdle(net::Clock::time_point until, std::stop_token wake) {
  if (idleTag_.empty()) return fail(Error{"not idling"});
  auto w = conn_.waitForData(until, wake);
  if (!w) return fail(broken(w.error()));
  // Time-out and wake-up are passed to the caller; idling goes on until stopIdle is called.
  if (*w != net::WaitOutcome::data) return w;
  // Hand out every complete response that has arrived; a partial one is finished first.
  do {
    auto r = readResponse();
    if (!r) return fail(r.error());
    if (r->kind == ResponseKind::Tagged) {
      if (r->tag != idleTag_) return fail(broken(protocolViolation("answer with an unknown tag")));
      // The server ended IDLE by itself: idling() turns false and a later stopIdle sends nothing.
      idleTag_.clear();
      if (r->condition != Condition::Ok)
        return fail(refusal("IDLE", conditionName(r->condition), r->code ? r->code->name : "", r->text));
      return net::WaitOutcome::data;
    }
    // In a do-while loop, continue jumps to the condition, so a stray continuation does not force
    // a wait for another response.
    if (r->kind == ResponseKind::Continuation) continue;
    dispatchUnsolicited(*r);
  } while (conn_.buffered() > 0 || parser_.buffered() > 0);
  return net::WaitOutcome::data;
}

// DONE carries no tag; the answer that follows bears the tag of the IDLE command, which is why
// idleTag_ is kept until then.
Status Client::stopIdle() {
  if (idleTag_.empty()) return {};  // the server already ended it
  if (auto s = send("DONE\r\n"); !s) return s;
  while (true) {
    auto r = readResponse();
    if (!r) return fail(r.error());
    if (r->kind == ResponseKind::Continuation) continue;
    if (r->kind == ResponseKind::Tagged) {
      if (r->tag != idleTag_) return fail(broken(protocolViolation("answer with an unknown tag")));
      idleTag_.clear();
      if (r->condition != Condition::Ok)
        return fail(refusal("IDLE", conditionName(r->condition), r->code ? r->code->name : "", r->text));
      return {};
    }
    // Updates sent before the server handled DONE still come in ahead of the tagged answer.
    dispatchUnsolicited(*r);
  }
}

Status Client::logout() {
  if (!conn_.isOpen()) return {};
  // execute refuses to run while idling, so IDLE has to end before LOGOUT can be sent.
  if (!idleTag_.empty())
    if (auto s = stopIdle(); !s) return s;
  CommandLine line;
  appendText(line, "LOGOUT");
  auto r = execute("LOGOUT", line);
  // Closed before the result is examined, so a refused LOGOUT also leaves no open connection.
  conn_.close();
  if (!r) return fail(r.error());
  return {};
}

}  // namespace velmora::imap
