#pragma once
// Local mail changes (flags, moves, mark-all-read) as the routes call them. The
// store's change queue implements it.
#include <optional>
#include <string>

#include "core/base/error.hpp"

namespace velmora {

class MailChanges {
 public:
  virtual ~MailChanges() = default;
  virtual Status SetFlags(const std::string& threadId, std::optional<bool> unread, std::optional<bool> starred) = 0;
  virtual Status Move(const std::string& threadId, const std::string& to) = 0;
  virtual Status MarkAllRead(const std::string& account, const std::string& key) = 0;
};

// The store's own change queue behind the routes, for a store that carries it.
template <class StoreT>
class StoreMailChanges : public MailChanges {
 public:
  explicit StoreMailChanges(StoreT& store) : store_(store) {}
  Status SetFlags(const std::string& threadId, std::optional<bool> unread, std::optional<bool> starred) override {
    return store_.SetFlags(threadId, unread, starred);
  }
  Status Move(const std::string& threadId, const std::string& to) override { return store_.Move(threadId, to); }
  Status MarkAllRead(const std::string& account, const std::string& key) override {
    return store_.MarkAllRead(account, key);
  }

 private:
  StoreT& store_;
};

}  // namespace velmora
