#include "sync/mailsync/steady_numbering.hpp"

#include <charconv>
#include <string_view>

#include "core/base/log.hpp"
#include "core/store/store.hpp"
#include "sync/imap/errors.hpp"

namespace velmora::mailsync {
namespace {

// The UIDVALIDITY at the front of the status text stored after the folder's last pass; 0 when
// none was stored.
std::uint32_t storedValidity(SyncContext& ctx, const std::string& path) {
  auto [text, modseq] = ctx.store.MailboxStatus(ctx.accountId + "/" + path);
  std::string_view digits = std::string_view(text).substr(0, text.find('/'));
  std::uint32_t out = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return out;
}

}  // namespace

Result<imap::SelectData> examineSteadily(SyncContext& ctx, const std::string& path, std::uint32_t justSeen,
                                         bool& settled) {
  settled = false;
  ctx.link.alive();
  auto examined = ctx.client.select(path, true);
  if (!examined) return examined;
  std::uint32_t stored = storedValidity(ctx, path);
  bool steady = (justSeen == 0 || examined->uidValidity == justSeen) && (stored == 0 || examined->uidValidity == stored);
  if (steady || ctx.memory.renumbersOpened.count(path)) return examined;

  logf("sync {}: {} was numbered anew since the last look; opening it read-write to keep its numbering",
       ctx.accountId, path);
  ctx.link.alive();
  auto opened = ctx.client.select(path, false);
  if (!opened) {
    if (!imap::isRefusal(opened.error())) return fail(opened.error());
    logf("sync {}: {} cannot be opened read-write: {}", ctx.accountId, path, opened.error().text());
  }
  // Looked at again read-only in any case: a refused SELECT leaves no folder open.
  ctx.link.alive();
  auto again = ctx.client.select(path, true);
  if (!again) return again;
  settled = opened && again->uidValidity == opened->uidValidity;
  // A server that numbers the folder anew even right after it was opened read-write really
  // renumbers it at every look: it is not opened again.
  if (!settled) ctx.memory.renumbersOpened.insert(path);
  return again;
}

}  // namespace velmora::mailsync
