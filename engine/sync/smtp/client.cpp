/*
 * Drives one SMTP connection as a strict exchange of command and reply, in which the first
 * unexpected reply becomes the error returned. connect() yields a greeted client, authenticate()
 * signs it in, sendMail() may then run, and quit() ends the session; dialSMTP() joins the first
 * two steps. What hello() learns is kept in extensions_, and the later steps read it to choose the
 * sign-in mechanism and the parameters of MAIL FROM.
 */
#include "sync/smtp/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "sync/smtp/auth.hpp"
#include "sync/smtp/data_block.hpp"

namespace velmora::smtp {

namespace {

// With 8, eight challenges are answered and a ninth 334 reply ends the sign-in with an error.
constexpr int kMaxSaslRounds = 8;
constexpr std::size_t kDataChunk = 64 * 1024;

// The lambda takes unsigned char because std::toupper is undefined for negative values, which
// bytes above 0x7F would be where char is signed.
std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// A line end or an angle bracket inside an address would end the command or the path early.
bool safeAddress(std::string_view address) {
  // The explicit length 5 keeps the NUL in the set; without it the view would end before that
  // character.
  return address.find_first_of(std::string_view("\r\n<>\0", 5)) == std::string_view::npos;
}

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x80; });
}

Error signInRefused(std::string_view host) {
  return problem(fmt::format("{} didn't accept the username or password. Reconnect the account and try again.", host))
      .also(net::kSignInRefused);
}

}  // namespace

// The line is sent as given, so callers must keep line breaks out of it: one inside would start a
// second command, and replies would no longer match commands.
Result<smtpReply> Client::command(std::string_view line) {
  std::string out(line);
  out += "\r\n";
  if (auto w = conn_.write(out); !w) return fail(w.error());
  return readReply(conn_);
}

Status Client::expect(std::string_view line, int code) {
  auto reply = command(line);
  if (!reply) return fail(reply.error());
  if (reply->code != code) return fail(replyError(*reply));
  return {};
}

Status Client::hello(const std::string& name) {
  // hello() runs again after STARTTLS, and keywords announced before encryption must not survive
  // into the second list.
  extensions_.clear();
  auto reply = command("EHLO " + name);
  if (!reply) return fail(reply.error());
  if (reply->code == 250) {
    // The first line names the server; each further line is one extension keyword.
    for (std::size_t i = 1; i < reply->lines.size(); ++i) {
      std::string_view l = reply->lines[i];
      // Cutting at a space or "=" covers both spellings of a keyword: "AUTH PLAIN" and
      // "AUTH=LOGIN" both land under AUTH, and the slot then holds "PLAIN LOGIN".
      auto cut = l.find_first_of(" =");
      std::string key = upper(l.substr(0, cut));
      std::string params = cut == std::string_view::npos ? std::string() : std::string(l.substr(cut + 1));
      auto& slot = extensions_[key];
      slot = slot.empty() ? params : slot + " " + params;
    }
    return {};
  }
  // A server without extensions still speaks plain SMTP.
  if (reply->code / 100 == 5) return expect("HELO " + name, 250);
  // Only a 5xx reply leads to HELO. A temporary refusal such as 421 is returned as it is.
  return fail(replyError(*reply));
}

bool Client::offers(std::string_view extension) const { return extensions_.contains(upper(extension)); }

std::vector<std::string> Client::authMechanisms() const {
  std::vector<std::string> out;
  auto it = extensions_.find("AUTH");
  if (it == extensions_.end()) return out;
  std::string_view rest = it->second;
  while (!rest.empty()) {
    auto cut = rest.find(' ');
    // A cut at 0 means two spaces in a row or a leading one; the empty piece is skipped.
    if (cut != 0) out.push_back(upper(rest.substr(0, cut)));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return out;
}

Result<Client> Client::connect(std::string_view host, std::uint16_t port, std::string_view security,
                               const DialOptions& options) {
  net::ConnectOptions co{.host = std::string(host), .port = port, .security = std::string(security)};
  co.timeouts = options.timeouts;
  co.trust = options.trust;
  // No single read or write may wait longer than the SMTP cap, whatever deadline is in force.
  co.opCap = options.timeouts.smtpIo;
  auto conn = net::Connection::open(co, options.stop);
  if (!conn) return fail(conn.error());
  Client client(std::move(*conn), std::string(host));
  // Closes the connection and words the failure as one to connect. A cancellation passes through
  // unchanged, so a stop asked for by the caller is not reported as an unreachable server.
  auto cantConnect = [&](const Error& cause) {
    client.close();
    if (cause.is(net::kCancelled)) return cause;
    return net::cantConnect(host, port, cause);
  };
  if (auto greeted = net::awaitGreeting(client.conn_, options.timeouts); !greeted) {
    // An error that is already a problem is returned as it stands rather than wrapped a second
    // time.
    if (greeted.error().is(kProblem)) return fail(greeted.error());
    return fail(cantConnect(greeted.error()));
  }
  auto greeting = readReply(client.conn_);
  if (!greeting) return fail(cantConnect(greeting.error()));
  if (greeting->code != 220) return fail(cantConnect(replyError(*greeting)));
  if (auto h = client.hello(options.helloName); !h) return fail(cantConnect(h.error()));
  if (security == "starttls") {
    if (!client.offers("STARTTLS")) {
      client.close();
      return fail(net::encryptionRefused(host, port, Error{"the server does not offer STARTTLS"}));
    }
    if (auto s = client.expect("STARTTLS", 220); !s) {
      // A server that answers but declines is reported as refusing encryption; a connection that
      // breaks here is an ordinary failure to connect.
      if (!s.error().is(kSmtpReply)) return fail(cantConnect(s.error()));
      client.close();
      return fail(net::encryptionRefused(host, port, s.error()));
    }
    if (auto t = client.conn_.startTls(); !t) return fail(cantConnect(t.error()));
    // What the server said before encryption cannot be trusted; ask again.
    if (auto h = client.hello(options.helloName); !h) return fail(cantConnect(h.error()));
  }
  return client;
}

Status Client::authenticate(net::SaslClient& mechanism) {
  if (!offers("AUTH")) return fail("the server does not offer authentication");
  auto start = mechanism.Start();
  if (!start) return fail(start.error());
  std::string line = "AUTH " + start->mechanism;
  // LOGIN has no first message, so the bare "AUTH LOGIN" goes out and the user name answers the
  // first 334.
  if (!start->initialResponse.empty()) line += " " + net::base64Encode(start->initialResponse);
  auto reply = command(line);
  for (int round = 0; reply && reply->code == 334; ++round) {
    if (round >= kMaxSaslRounds) return fail("the server kept the sign-in going too long");
    // A challenge that is not base64 is handed over as it came; XOAUTH2 answers any challenge.
    std::string challenge = reply->text();
    if (auto decoded = net::base64Decode(challenge)) challenge = *decoded;
    auto answer = mechanism.Next(challenge);
    if (!answer) {
      // Cancel the exchange so the server ends it with its own reply.
      reply = command("*");
      return fail(answer.error());
    }
    reply = command(net::base64Encode(*answer));
  }
  if (!reply) return fail(reply.error());
  if (reply->code != 235) return fail(replyError(*reply));
  // Signed in: from now on only the per-operation cap bounds each step.
  conn_.setDeadline(net::Clock::time_point::max());
  return {};
}

Status Client::authenticate(std::string_view username, std::string_view password) {
  auto mechanisms = authMechanisms();
  auto has = [&](std::string_view m) { return std::find(mechanisms.begin(), mechanisms.end(), m) != mechanisms.end(); };
  // A list of "LOGIN XOAUTH2" selects LOGIN, and "PLAIN LOGIN" selects PLAIN. With neither listed
  // PLAIN is still tried, leaving the refusal to the server.
  if (has("LOGIN") && !has("PLAIN")) {
    auto login = passwordAuth::login(std::string(username), std::string(password));
    return authenticate(login);
  }
  auto plain = passwordAuth::plain(std::string(username), std::string(password));
  return authenticate(plain);
}

Status Client::sendMail(std::string_view from, const std::vector<std::string>& recipients, std::string_view message) {
  // All addresses are checked before MAIL FROM, so a bad one fails without leaving a transaction
  // open on the server.
  if (!safeAddress(from)) return fail(invalidRequest("sender address contains a line break or angle bracket"));
  if (recipients.empty()) return fail(invalidRequest("no recipients"));
  bool international = !isAscii(from);
  for (const auto& r : recipients) {
    if (!safeAddress(r)) return fail(invalidRequest("recipient address contains a line break or angle bracket"));
    international = international || !isAscii(r);
  }
  std::string mail = fmt::format("MAIL FROM:<{}>", from);
  if (offers("8BITMIME")) mail += " BODY=8BITMIME";
  if (international && offers("SMTPUTF8")) mail += " SMTPUTF8";
  if (auto s = expect(mail, 250); !s) return s;
  for (const auto& r : recipients) {
    auto reply = command(fmt::format("RCPT TO:<{}>", r));
    if (!reply) return fail(reply.error());
    // 251 means the server will forward the mail, so it counts as accepted. Any other code returns
    // before DATA, so one refused recipient keeps the message from everyone.
    if (reply->code != 250 && reply->code != 251) return fail(replyError(*reply));
  }
  if (auto s = expect("DATA", 354); !s) return s;
  // The block already ends with the closing dot line, so nothing more is written before the final
  // reply. A block of 150,000 bytes goes out as 65,536, 65,536 and 18,928.
  std::string block = dataBlock(message);
  // Each chunk is one write under the per-operation cap, so a large message on a slow link
  // fails only when it stops moving, not because it is large.
  for (std::size_t at = 0; at < block.size(); at += kDataChunk)
    if (auto w = conn_.write(std::string_view(block).substr(at, kDataChunk)); !w) return w;
  // This reply alone tells whether the message was accepted. If it cannot be read, the caller gets
  // an error although the server may have taken the message.
  auto done = readReply(conn_);
  if (!done) return fail(done.error());
  if (done->code != 250) return fail(replyError(*done));
  return {};
}

// The connection is closed whatever the reply, so the client cannot be used afterwards even when
// an error is returned.
Status Client::quit() {
  auto s = expect("QUIT", 221);
  close();
  return s;
}

void Client::close() { conn_.close(); }

Result<Client> dialSMTP(std::string_view host, std::uint16_t port, std::string_view security,
                        std::string_view username, std::string_view password, net::SaslClient* sasl,
                        const DialOptions& options) {
  auto client = Client::connect(host, port, security, options);
  if (!client) return fail(client.error());
  // A given `sasl` takes precedence, and the user name and password are then not used.
  auto signedIn = sasl ? client->authenticate(*sasl) : client->authenticate(username, password);
  if (!signedIn) {
    client->close();
    // Only a cancellation keeps its own error. Everything else, even a connection lost during the
    // exchange, is told as a refused sign-in, and the server's reply is not passed on.
    if (signedIn.error().is(net::kCancelled)) return fail(signedIn.error());
    return fail(signInRefused(host));
  }
  return client;
}

Status checkSMTP(std::string_view host, std::uint16_t port, std::string_view security, std::string_view username,
                 std::string_view password, const DialOptions& options) {
  auto client = dialSMTP(host, port, security, username, password, nullptr, options);
  if (!client) return fail(client.error());
  (void)client->quit();
  return {};
}

}  // namespace velmora::smtp
