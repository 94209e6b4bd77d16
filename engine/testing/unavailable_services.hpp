#pragma once
// Stand-ins for the services a route table is built with, for test engines that leave a service
// out: each refuses, as a server error, what the missing service would have done.
#include <optional>
#include <string>

#include "core/base/error.hpp"
#include "core/routes/mail_changes.hpp"
#include "core/routes/mail_syncer.hpp"

namespace velmora {

// A syncer that runs no loops and refuses everything that would reach a mail server; a base for
// the recording syncers of tests.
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

class UnavailableMailChanges : public MailChanges {
 public:
  Status SetFlags(const std::string&, std::optional<bool>, std::optional<bool>) override { return fail(error()); }
  Status Move(const std::string&, const std::string&) override { return fail(error()); }
  Status MarkAllRead(const std::string&, const std::string&) override { return fail(error()); }

 private:
  static Error error() { return Error{"changing flags and folders is not available in this engine yet"}; }
};

class UnavailableAttachmentOpener : public AttachmentOpener {
 public:
  Result<std::string> open(const std::string&, long long) override {
    return fail(Error{"opening attachments is not available in this engine yet"});
  }
};

}  // namespace velmora
