#pragma once
// What the mail routes need of the sync engine: accounts, sending, drafts,
// progress and waking the sync loops. The engine's `Syncer` implements it;
// `UnavailableSyncer` is a base for stand-ins that refuse every outside operation.
#include <optional>
#include <string>

#include "core/base/error.hpp"
#include "core/json/record.hpp"
#include "core/store/mail_records.hpp"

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

// Stands in while the sync engine is not part of the engine: runs no loops and
// refuses, as a server error, everything that would reach a mail server.
class UnavailableSyncer : public MailSyncer {
 public:
  std::optional<SyncProgress> Progress(const std::string&) override { return std::nullopt; }
  Result<Account> AddAccount(const AccountSettings&) override { return fail(unavailable("adding accounts")); }
  Status RemoveAccount(const std::string&) override { return fail(unavailable("removing accounts")); }
  void Start(const std::string&) override {}
  void Wake(const std::string&) override {}
  void WakeAll() override {}
  Status Send(const Draft&) override { return fail(unavailable("sending mail")); }
  Result<std::string> SaveDraft(const Draft&) override { return fail(unavailable("saving drafts")); }
  Status DeleteDraft(const std::string&) override { return fail(unavailable("deleting drafts")); }

  static Error unavailable(const std::string& feature) {
    return Error{"mail synchronisation is not part of this engine yet, so " + feature + " is not available"};
  }
};

// Opens an attachment for the user (saved, marked and revealed).
class AttachmentOpener {
 public:
  virtual ~AttachmentOpener() = default;
  virtual Status open(const std::string& messageId, long long index) = 0;
};

class UnavailableAttachmentOpener : public AttachmentOpener {
 public:
  Status open(const std::string&, long long) override {
    return fail(Error{"opening attachments is not available in this engine yet"});
  }
};

}  // namespace velmora
