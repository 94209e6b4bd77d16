#pragma once
// What a job has learnt of its server's IDLE. Some servers accept IDLE and then tell nothing of
// new mail, others tell of it only once a minute. Until the IDLE has told of new mail before a
// look at the INBOX found it, several times in a row, it is on trial: while idling, the INBOX is
// looked at every few seconds. A server that tells at once earns the quiet of one look per IDLE;
// one that tells late is, now and then, found out by a look and stays on trial.
namespace velmora::mailsync {

class IdleHearing {
 public:
  // How many times in a row the IDLE must tell of new mail first. A server that tells once a
  // minute wins the race against a look every 25 seconds about one time in five, so three wins
  // in a row are about one in a hundred.
  static constexpr int kToldToTrust = 3;

  bool trusted() const { return toldInARow_ >= kToldToTrust; }

  // The IDLE told of new mail that no look had found yet. True when this earned it the trust.
  bool toldFirst() {
    if (trusted()) return false;
    ++toldInARow_;
    return trusted();
  }

  // A look found new mail the IDLE had not told of. True when the IDLE was trusted until now.
  bool foundUntold() {
    const bool was = trusted();
    toldInARow_ = 0;
    return was;
  }

 private:
  int toldInARow_ = 0;
};

}  // namespace velmora::mailsync
