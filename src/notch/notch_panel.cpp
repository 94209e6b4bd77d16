/*
 * Keeps the panel's latest activity snapshot and the one outstanding chat question, and passes
 * records between the panel and the mail window as host events. update stores a bounded copy of
 * the snapshot, which open, context and the panel's placement later consult. ask records a pending
 * question and raises it; reply accepts only an answer with that question's id. The two states
 * have separate locks, so a failure inside one makes that one unusable and leaves the other
 * working.
 */
#include "notch/notch_panel.hpp"

#include <algorithm>

#include "notch/text_limits.hpp"

namespace velmora::desktop::notch {

namespace {

void truncateIn(std::string& text, size_t n) { text = truncateChars(text, n); }
void truncateIn(std::optional<std::string>& text, size_t n) {
  if (text) *text = truncateChars(*text, n);
}

bool knownKind(const std::string& kind) { return kind == "mail" || kind == "calendar" || kind == "task"; }

// The counts must nest: 10 included of 25 matched of 400 indexed holds, while 10 included of 8
// matched does not.
bool mailCoverageHolds(const MailSearchInfo& m) {
  return m.includedThreads <= 30 && m.includedThreads <= m.matchedThreads && m.matchedThreads <= m.indexedThreads;
}

bool calendarCoverageHolds(const CalendarSearchInfo& c) {
  return c.calendarCount <= 50 && c.sharedEvents <= c.loadedEvents && c.sharedEvents <= 40 && c.start.size() <= 80 &&
         c.end.size() <= 80;
}

// Unknown names are skipped without using up one of the two places; a repeated known name does use
// one.
std::vector<std::string> cleanFilters(const std::vector<std::string>& filters) {
  std::vector<std::string> kept;
  for (const auto& f : filters) {
    if (kept.size() == 2) break;
    if (f == "unread" || f == "needs_reply_heuristic") kept.push_back(f);
  }
  return kept;
}

Done raiseRecord(NotchWindowHost& host, std::string_view event, const Json& payload) {
  return host.raise(event, payload.dump());
}

}  // namespace

Snapshot normaliseSnapshot(Snapshot s) {
  truncateIn(s.status, 300);
  if (s.aiContext) {
    AIContext& a = *s.aiContext;
    // A choice survives only together with its permission flag, so the stored snapshot never has a
    // search switched on that it doesn't allow.
    a.searchMail = a.searchMail && a.mailboxSearchEnabled;
    a.includeCalendar = a.includeCalendar && a.calendarSearchEnabled;
    if (a.calendarContextLabel && a.calendarSearchEnabled)
      truncateIn(a.calendarContextLabel, 180);
    else
      a.calendarContextLabel.reset();
    // Without a selected thread, the choice to include it and its title mean nothing and are
    // dropped. With one, the title stays only if the email is to be included.
    if (!a.selectedThreadId) {
      a.includeSelectedEmail = false;
      a.selectedEmailTitle.reset();
    } else {
      truncateIn(a.selectedThreadId, 300);
      if (a.includeSelectedEmail && a.selectedEmailTitle)
        truncateIn(a.selectedEmailTitle, 180);
      else
        a.selectedEmailTitle.reset();
    }
  }
  // The first twelve, then the known kinds: an unknown kind early on costs a place.
  if (s.items.size() > 12) s.items.resize(12);
  std::erase_if(s.items, [](const NotchItem& item) { return !knownKind(item.kind); });
  for (auto& item : s.items) {
    truncateIn(item.startTime, 80);
    truncateIn(item.endTime, 80);
    // The panel is sent these shortened ids, so the id it hands back to open still equals the
    // stored one.
    truncateIn(item.id, 1000);
    truncateIn(item.threadId, 300);
    truncateIn(item.accountId, 300);
    truncateIn(item.title, 180);
    truncateIn(item.detail, 200);
  }
  return s;
}

// Items alone rarely count: with both counts at zero, a task or a calendar item that isn't urgent
// leaves the strip at its thin height.
bool hasContent(const Snapshot& s) {
  if (s.mailCount > 0 || s.dueCount > 0) return true;
  return std::any_of(s.items.begin(), s.items.end(),
                     [](const NotchItem& i) { return i.kind == "calendar" && i.urgent.value_or(false); });
}

NotchPanel::NotchPanel(std::shared_ptr<NotchWindowHost> host, MonotonicClock clock)
    : host_(std::move(host)), clock_(std::move(clock)) {}

// A broken state counts as no content, so the panel can still be placed.
bool NotchPanel::content() {
  return state_.with([](NotchState& s) { return hasContent(s.snapshot); }).value_or(false);
}

Done NotchPanel::place(bool expanded) { return host_->placePanel(expanded, content()); }

// Tells the card from the strip by height in logical pixels. At scale 4 the 28-high strip measures
// 112 pixels, which only the division brings back under 100; the 360-high card stays well above
// it.
bool NotchPanel::panelExpanded() {
  auto height = host_->innerHeight(kNotchLabel);
  if (!height) return false;
  double scale = host_->scaleFactor(kNotchLabel).value_or(1.0);
  // Written as a negation so that NaN is caught along with zero and negative scales.
  if (!(scale > 0)) scale = 1.0;
  return *height / scale > 100.0;
}

Outcome<Json> NotchPanel::update(Snapshot snapshot, bool enabled) {
  Snapshot normalised = normaliseSnapshot(std::move(snapshot));
  // The comma expression yields true, so an empty result can only mean the lock is broken or the
  // copy failed. Storing comes before the window check, so the snapshot is kept even without a
  // panel.
  if (!state_.with([&](NotchState& s) { return s.snapshot = normalised, true; })) return refuse(kActivityUnavailableText);
  if (!host_->exists(kNotchLabel)) return Json(nullptr);
  // The page asks for the stored snapshot once it is up, so a state raised while it loads is not lost.
  if (auto ok = host_->loadPanelPage(); !ok) return refuse(ok.error());
  if (auto ok = raiseRecord(*host_, "notch-state", encode(normalised)); !ok) return refuse(ok.error());
  if (enabled) {
    // Read before the window is placed again, so an update leaves an expanded card expanded and a
    // strip a strip.
    bool expanded = panelExpanded();
    auto visible = host_->visible(kNotchLabel);
    if (!visible) return refuse(visible.error());
    if (!*visible)
      if (auto ok = host_->showPanelWithoutFocus(); !ok) return refuse(ok.error());
    if (auto ok = place(expanded); !ok) return refuse(ok.error());
  } else {
    if (auto ok = host_->hide(kNotchLabel); !ok) return refuse(ok.error());
  }
  return Json(nullptr);
}

Outcome<Json> NotchPanel::snapshot() {
  auto copy = state_.with([](NotchState& s) { return s.snapshot; });
  if (!copy) return refuse(kActivityUnavailableText);
  return encode(*copy);
}

Outcome<Json> NotchPanel::expand(bool expanded) {
  if (auto ok = place(expanded); !ok) return refuse(ok.error());
  return Json(nullptr);
}

Done NotchPanel::showMailWindow() {
  if (auto ok = host_->show(kMainLabel); !ok) return ok;
  if (auto ok = host_->unminimize(kMainLabel); !ok) return ok;
  return host_->focus(kMainLabel);
}

Outcome<Json> NotchPanel::open(std::string itemId) {
  // Two layers of absence: the outer one means the state is unusable, the inner one that the
  // latest snapshot no longer has the item. The item is copied out, so the host is called without
  // the lock.
  auto found = state_.with([&](NotchState& s) -> std::optional<NotchItem> {
    for (const auto& item : s.snapshot.items)
      if (item.id == itemId) return item;
    return std::nullopt;
  });
  if (!found) return refuse(kActivityUnavailableText);
  if (!*found) return refuse(kExpiredActivityText);
  if (!host_->exists(kMainLabel)) return Json(nullptr);
  if (auto ok = showMailWindow(); !ok) return refuse(ok.error());
  if (auto ok = raiseRecord(*host_, "notch-open", encode(**found)); !ok) return refuse(ok.error());
  return Json(nullptr);
}

Outcome<Json> NotchPanel::assistant() {
  if (!host_->exists(kMainLabel)) return Json(nullptr);
  if (auto ok = showMailWindow(); !ok) return refuse(ok.error());
  if (auto ok = host_->raise("notch-assistant", "null"); !ok) return refuse(ok.error());
  return Json(nullptr);
}

Outcome<Json> NotchPanel::ask(ChatRequest request) {
  request.prompt = trimWhiteSpace(request.prompt);
  // Measured after trimming, so a prompt of white space alone counts zero and is refused. The id,
  // time zone and thread limits are in bytes.
  size_t promptChars = charCount(request.prompt);
  bool valid = promptChars >= 1 && promptChars <= 1000 && !request.id.empty() && request.id.size() <= 64 &&
               request.timeZone.size() <= 100 && (!request.selectedThreadId || request.selectedThreadId->size() <= 300);
  if (!valid) return refuse(kInvalidMessageText);

  auto outcome = chat_.with([&](NotchChatState& c) -> Outcome<Json> {
    auto now = clock_();
    // An unanswered question blocks new ones only for a while, so a lost reply can't block the
    // chat for good. The cast drops fractions: 5.9 seconds count as 5, so blocking lasts until the
    // first full second past the limit.
    if (c.pending &&
        std::chrono::duration_cast<std::chrono::seconds>(now - c.pending->started).count() <= kPendingBlocksSeconds)
      return refuse(kStillReplyingText);
    // Recorded before the event goes out, and taken back if it can't be delivered, so the user may
    // retry at once. The lock is held during the raise and isn't recursive: the host must not call
    // ask or reply from inside it on the same thread.
    c.pending = PendingRequest{request.id, now};
    if (!host_->exists(kMainLabel)) {
      c.pending.reset();
      return refuse(kOpenToConnectText);
    }
    if (auto ok = raiseRecord(*host_, "notch-ai-request", encode(request)); !ok) {
      c.pending.reset();
      return refuse(ok.error());
    }
    return Json(nullptr);
  });
  if (!outcome) return refuse(kZorviUnavailableText);
  return *outcome;
}

Outcome<Json> NotchPanel::reply(ChatReply reply) {
  auto outcome = chat_.with([&](NotchChatState& c) -> Outcome<Json> {
    // A late answer to a question that has since been replaced is refused here, and the newer
    // question stays pending.
    if (!c.pending || c.pending->id != reply.id) return refuse(kExpiredRequestText);
    // From here the question counts as answered, whatever follows.
    c.pending.reset();
    truncateIn(reply.text, 12000);
    truncateIn(reply.error, 300);
    if (reply.mailSearch) {
      if (!mailCoverageHolds(*reply.mailSearch)) return refuse(kInvalidMailCoverageText);
      reply.mailSearch->filters = cleanFilters(reply.mailSearch->filters);
    }
    if (reply.calendarSearch && !calendarCoverageHolds(*reply.calendarSearch))
      return refuse(kInvalidCalendarCoverageText);
    // With the panel gone there is nobody to show the answer to; it is dropped and the call
    // succeeds.
    if (!host_->exists(kNotchLabel)) return Json(nullptr);
    if (auto ok = raiseRecord(*host_, "notch-ai-reply", encode(reply)); !ok) return refuse(ok.error());
    return Json(nullptr);
  });
  if (!outcome) return refuse(kZorviUnavailableText);
  return *outcome;
}

Outcome<Json> NotchPanel::context(ContextChoices choices) {
  if (choices.selectedThreadId && choices.selectedThreadId->size() > 300) return refuse(kInvalidSelectedEmailText);
  // Only checks the choices against the stored snapshot and changes nothing in it. Switching a
  // choice off needs no permission, so each test applies only to a choice that is on.
  auto checked = state_.with([&](NotchState& s) -> Done {
    const auto& a = s.snapshot.aiContext;
    if (choices.searchMail && !(a && a->mailboxSearchEnabled)) return refuse(kAllowEmailText);
    if (choices.includeCalendar && !(a && a->calendarSearchEnabled)) return refuse(kAllowCalendarText);
    // The selection may have moved since the panel was drawn: if the snapshot now holds thread "b"
    // and the choice names "a", it is refused rather than including the wrong email.
    if (choices.includeSelectedEmail &&
        !(a && a->selectedThreadId && choices.selectedThreadId && *a->selectedThreadId == *choices.selectedThreadId))
      return refuse(kSelectedChangedText);
    return {};
  });
  if (!checked) return refuse(kActivityUnavailableText);
  if (!*checked) return refuse(checked->error());
  if (!host_->exists(kMainLabel)) return refuse(kOpenToUpdateText);
  if (auto ok = raiseRecord(*host_, "notch-context-update", encode(choices)); !ok) return refuse(ok.error());
  return Json(nullptr);
}

}  // namespace velmora::desktop::notch
