#pragma once
// What the mail routes need of the sync engine: accounts, sending, drafts,
// progress and waking the sync loops. The engine's `Syncer` implements it.
#include <optional>
#include <string>

#include "core/base/error.hpp"
#include "core/json/record.hpp"
#include "core/store/account_mail_records.hpp"

namespace velmora {

// A message being written, as the composer and the assistant send it.
struct Draft {
  std::string accountId, to, cc, subject, body, threadId, draftId, forwardOf;
  void describe(json::Fields& f) {
    f("accountId", accountId)("to", to)("cc", cc)("subject", subject)("body", body)("threadId", threadId)(
        "draftId", draftId)("forwardOf", forwardOf);
  }
};

class MailSyncer {
 public:
  virtual ~MailSyncer() = default;
  virtual std::optional<SyncProgress> Progress(const std::string& accountId) = 0;
  virtual Result<Account> AddAccount(const AccountSettings& settings) = 0;
  virtual Status RemoveAccount(const std::string& accountId) = 0;
  virtual void Start(const std::string& accountId) = 0;
  virtual void Wake(const std::string& accountId) = 0;
  virtual void WakeAll() = 0;
  virtual Status Send(const Draft& draft) = 0;
  virtual Result<std::string> SaveDraft(const Draft& draft) = 0;  // the saved draft's message id
  virtual Status DeleteDraft(const std::string& messageId) = 0;
};

// Opens an attachment for the user (saved, marked and revealed); gives the saved file's name,
// which differs from the attachment's when a file of that name was there already.
class AttachmentOpener {
 public:
  virtual ~AttachmentOpener() = default;
  virtual Result<std::string> open(const std::string& messageId, long long index) = 0;
};

}  // namespace velmora
