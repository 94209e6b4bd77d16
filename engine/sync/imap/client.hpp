#pragma once
// An IMAP client on one transport connection, driven from its owner's thread. One command
// runs at a time. Untagged data that belongs to the command in flight is that command's;
// everything else (and everything while idling) goes to the unsolicited handler.
// NO and BAD answers are refusals (kServerRefused); failures of the connection carry
// kConnectionFailed and net::kTransport, and the connection is closed after them.
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "sync/imap/capabilities.hpp"
#include "sync/imap/command_args.hpp"
#include "sync/imap/response.hpp"
#include "sync/imap/response_parser.hpp"
#include "sync/net/sasl.hpp"
#include "sync/net/transport.hpp"

namespace velmora::imap {

using UnsolicitedHandler = std::function<void(const Response&)>;

struct SelectData {
  uint32_t exists = 0;
  uint32_t recent = 0;
  uint32_t uidValidity = 0;
  uint32_t uidNext = 0;
  uint64_t highestModseq = 0;
  bool noModseq = false;
  bool readOnly = false;
  std::vector<std::string> flags;
};

// The tagged OK of APPEND, COPY and MOVE with its UIDPLUS data, when the server sent some.
struct CopyResult {
  uint32_t uidValidity = 0;
  UidSet sourceUids;
  UidSet destUids;
  bool hasUids = false;
};

// A command being run: what it sends and which untagged data it takes.
struct CommandHooks {
  // Called with each untagged response; true when the response is the command's.
  // An error aborts the command and closes the connection.
  std::function<Result<bool>(Response&)> take;
  // Called before each response is read, to set the parser's limits.
  std::function<void(ResponseParser&)> beforeRead;
  // Answers a continuation request; absent means the command has no exchange.
  std::function<Result<std::string>(const Response&)> onContinuation;
  // Called after each piece of a literal has been written.
  std::function<void()> onProgress;
};

class Client {
 public:
  explicit Client(net::Connection connection, UnsolicitedHandler unsolicited = {},
                  ParserLimits limits = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Reads the server greeting: OK or PREAUTH; BYE and anything else are errors.
  Result<Condition> readGreeting();
  // STARTTLS, refusing bytes the server sent behind its OK, then the TLS handshake and a
  // fresh CAPABILITY (what was offered before the upgrade is forgotten).
  Status startTls();
  Status login(std::string_view user, std::string_view password);
  // AUTHENTICATE with the mechanism of `sasl`, using SASL-IR when the server offers it.
  Status authenticate(net::SaslClient& sasl);
  Status refreshCapabilities();
  const Capabilities& capabilities() const { return caps_; }
  bool has(std::string_view extension) const { return caps_.has(extension); }

  // LIST "" "*", with RETURN (SPECIAL-USE) when the server understands extended LIST. Given
  // `statuses` and a server with LIST-STATUS, the folders' STATUS answers (as `status` asks
  // them) come back there; a folder without one there is to be asked with `status`.
  Result<std::vector<ListData>> list(std::vector<StatusData>* statuses = nullptr);
  // STATUS of MESSAGES UIDNEXT UIDVALIDITY UNSEEN, and HIGHESTMODSEQ when CONDSTORE is offered.
  Result<StatusData> status(std::string_view mailbox);
  // SELECT (read-write) or EXAMINE, with (CONDSTORE) when the server offers it.
  Result<SelectData> select(std::string_view mailbox, bool readOnly);
  // UID SEARCH with criteria composed by the caller from keywords and UID sets.
  Result<SearchData> uidSearch(std::string_view criteria);
  // UID FETCH of `uids` ("1:*" allowed) with `items` such as "(FLAGS UID)"; the CHANGEDSINCE
  // modifier is added when given and the server offers CONDSTORE. Default parser limits apply.
  Result<std::vector<FetchData>> uidFetch(std::string_view uids, std::string_view items,
                                          std::optional<uint64_t> changedSince = {});
  // UID STORE uids <action> (flags), e.g. action "+FLAGS.SILENT".
  Status uidStore(std::string_view uids, std::string_view action, const std::vector<std::string>& flags);
  // UID STORE with an action that is not silent (e.g. "+FLAGS"): gives the UIDs the server
  // reported flags for. A server accepts a STORE on UIDs it no longer holds without a word, so a
  // UID missing here may have been moved away.
  Result<std::vector<uint32_t>> uidStoreReported(std::string_view uids, std::string_view action,
                                                 const std::vector<std::string>& flags);
  Result<CopyResult> uidCopy(std::string_view uids, std::string_view mailbox);
  Result<CopyResult> uidMove(std::string_view uids, std::string_view mailbox);
  // UID EXPUNGE of exactly these UIDs (UIDPLUS).
  Status uidExpunge(std::string_view uids);
  // APPEND with flags and an optional INTERNALDATE text ("17-Jul-1996 02:44:25 -0700").
  // `progress` is called as the message's bytes are written.
  Result<CopyResult> append(std::string_view mailbox, const std::vector<std::string>& flags,
                            std::string_view internalDate, std::string_view message,
                            std::function<void()> progress = {});
  Status create(std::string_view mailbox);
  Status noop();
  // The user's own namespaces as NAMESPACE names them, asked once per connection; none when
  // the server does not offer the command or refuses it.
  Result<std::vector<NamespaceEntry>> personalNamespaces();

  // IDLE: startIdle waits for the server's go-ahead; waitIdle hands incoming data to the
  // unsolicited handler and returns when some arrived, `wake` was requested or `until` passed;
  // stopIdle sends DONE and reads the end of the command.
  Status startIdle();
  Result<net::WaitOutcome> waitIdle(net::Clock::time_point until, std::stop_token wake = {});
  Status stopIdle();
  bool idling() const { return !idleTag_.empty(); }

  // LOGOUT and its answer; errors are of no interest to callers that are leaving anyway.
  Status logout();
  void close() { conn_.close(); }
  bool isOpen() const { return conn_.isOpen(); }

  // Runs one command (tag added here). Gives the tagged OK; NO and BAD are refusals.
  Result<Response> execute(std::string_view name, const CommandLine& line, const CommandHooks& hooks = {});

  net::Connection& connection() { return conn_; }
  ResponseParser& parser() { return parser_; }

 private:
  Result<Response> readResponse();
  std::string statusItems() const;
  Status send(std::string_view bytes);
  Error broken(Error e);
  void noteCommon(const Response& r);
  void dispatchUnsolicited(const Response& r);
  std::string nextTag();

  net::Connection conn_;
  UnsolicitedHandler unsolicited_;
  ParserLimits limits_;
  ResponseParser parser_;
  Capabilities caps_;
  unsigned counter_ = 0;
  std::string idleTag_;
  std::string bye_;
  std::optional<std::vector<NamespaceEntry>> namespaces_;
};

// Whether two folder names from the server name one folder (INBOX in any case is INBOX).
bool sameMailbox(std::string_view a, std::string_view b);
// The answer for `mailbox` among STATUS answers, if there is one.
const StatusData* findStatus(const std::vector<StatusData>& statuses, std::string_view mailbox);

}  // namespace velmora::imap
