// The context of a generation request, the request to the hosted service built over it, the
// model call, and the answer assembled from the reply.
#include <date/date.h>

#include <algorithm>
#include <set>

#include "assistant/generation.hpp"
#include "assistant/history.hpp"
#include "assistant/style_examples.hpp"
#include "assistant/text_cleaning.hpp"
#include "core/http/respond.hpp"

namespace velmora::assistant {

namespace {

struct EmptySearchAnswer {
  std::string text;
  std::vector<Source> sources;
  std::vector<json::Raw> proposals;
  std::optional<MailSearchInfo> mailSearch;
  void describe(json::Fields& f) { f("text", text)("sources", sources)("proposals", proposals)("mailSearch", mailSearch); }
};

// Floored to whole seconds because %S would otherwise print the clock's fractional digits.
std::string utcSeconds(std::chrono::system_clock::time_point t) {
  return date::format("%Y-%m-%dT%H:%M:%SZ", date::floor<std::chrono::seconds>(t));
}

// An unknown tone gives an empty sentence, which applyTone takes as no preference.
std::string toneSentence(const std::string& tone) {
  if (tone == "warm") return "Use a warm, friendly tone without adding unsupported familiarity or commitments.";
  if (tone == "formal") return "Use a professional, formal tone with clear, plain language.";
  if (tone == "concise") return "Keep the reply concise and direct while retaining the necessary details.";
  return "";
}

}  // namespace

bool Generation::buildRequestContext() {
  auto built = buildContext(inputs, req, r.stop);
  if (!built) return answerError(built.error());
  sources = std::move(built->sources);
  context = std::move(built->context);

  if (req.mode == "reply" && settings.writingStyleEnabled && settings.mailboxSearchEnabled) {
    // The examples are looked up by the account and thread of the email being answered, so there
    // must be exactly one source and it must be a thread.
    if (sources.size() != 1 || sources[0].kind != "email_thread")
      return say("Choose a valid email before using your writing style.");
    auto examples = replyWritingStyleExamples(*config.store, sources[0].accountId, sources[0].threadId);
    if (!examples) return say("Could not prepare your local writing style examples.");
    context.styleExamples = std::move(*examples);
  }
  bool briefOrChat = req.mode == "brief" || req.mode == "chat";
  // With no match and no thread, task or event to read, the request is answered here and the model
  // is not called. A request that carries an id goes on regardless.
  if (briefOrChat && req.searchMail && req.requestId.empty() && context.mailSearch &&
      context.mailSearch->matchedThreads == 0 && context.threads.empty() && context.tasks.empty() &&
      context.events.empty() && (!context.calendarContext || context.calendarContext->events.empty())) {
    http::respondValue(w, EmptySearchAnswer{"No matching locally synced conversations were found. No model "
                                            "request was made.",
                                            {}, {}, context.mailSearch});
    return false;
  }
  return true;
}

void Generation::applyTone() {
  if (req.mode != "reply") return;
  std::string sentence = toneSentence(settings.writingTone);
  if (sentence.empty()) return;
  std::string preference =
      "Reply tone preference: " + sentence + " The user's explicit instructions take precedence over this preference.";
  std::string combined = instructions.empty() ? preference : instructions + "\n\n" + preference;
  // A preference that does not fit is left out whole, and the user's own words are never cut. The
  // formal one is 153 bytes, 155 with the blank line, so instructions of up to 845 bytes still get
  // it.
  if (combined.size() <= 1000) instructions = std::move(combined);
}

bool Generation::prepareModelRequest() {
  managed.capabilities = {"task_lifecycle_v1"};
  managed.currentTime = utcSeconds(now);
  managed.mode = req.mode;
  managed.instructions = instructions;
  managed.appContext = req.appContext;
  if (req.mailContext && req.mailContext->mailboxKey == "unread" && managed.appContext &&
      managed.appContext->view == "mail")
    managed.appContext->mailbox = "inbox";

  // Reads the sources before they are fitted, so the turns it returns can name items that the fit
  // then removes; the loop below deals with those.
  auto history = prepareHistory(req.history, sources, config.proposals);
  if (!history) {
    record("failed", "invalid_history", 0);
    return answerError(history.error());
  }
  context.proposals = std::move(history->proposals);
  // Fitted here, after everything the request adds to the context, and never grown afterwards.
  auto fitted = fitAIContext(std::move(sources), context);
  sources = std::move(fitted.sources);
  std::set<std::string> keptProposals, keptSources;
  for (const auto& p : context.proposals) keptProposals.insert(p.id);
  for (const auto& s : sources) keptSources.insert(s.id);
  // A turn is dropped whole when one of its proposals or sources was trimmed, as it would refer to
  // something the model cannot see. A turn citing two sources goes if either is gone; one that
  // cites nothing stays.
  for (auto& turn : history->turns) {
    bool whole = std::all_of(turn.proposalIds.begin(), turn.proposalIds.end(),
                             [&](const std::string& id) { return keptProposals.contains(id); }) &&
                 std::all_of(turn.sourceIds.begin(), turn.sourceIds.end(),
                             [&](const std::string& id) { return keptSources.contains(id); });
    if (whole) managed.history.push_back(std::move(turn));
  }
  return true;
}

// Encodes the managed request afresh on each call, so the second call after calendar lookups
// carries what they found. Failure is only returned; the caller picks the sentence to answer with.
bool Generation::callService(ManagedResponse& into) {
  json::Encoded body = json::encode(managed);
  return config.service->post("/api/ai/generate", token, &body, &into, r.stop).has_value();
}

bool Generation::askModel() {
  // From here on the later steps read and change this copy, not the context member.
  managed.context = context;
  if (callService(reply)) return true;
  record("failed", "provider", 0);
  const std::string sentence = "Brisel AI could not complete this request. Check your connection and try again.";
  // Once a task check exists, the failure is answered together with it instead of as a plain
  // error.
  if (check) {
    respondTaskCheckError(w, sentence, *check);
    return false;
  }
  return say(sentence);
}

// Keeps the model's citation order, names each source once and ignores ids that match no source:
// with sources a and b, the cited ids b, x, b, a give b, a.
void Generation::buildAnswer() {
  answer.text = reply.text;
  std::set<std::string> cited;
  for (const auto& id : reply.sourceIDs) {
    if (cited.contains(id)) continue;
    for (const auto& s : sources)
      if (s.id == id) {
        answer.sources.push_back(s);
        cited.insert(id);
        break;
      }
  }
  answer.proposals = saved;
  answer.mailSearch = managed.context.mailSearch;
  answer.taskCheck = check;
  if (const auto& visible = managed.context.calendarContext) {
    bool requestPartial = req.calendarContext && req.calendarContext->partial;
    // Counts what is left after fitting. With 30 events in total and 12 still in the record, the
    // search is reported as truncated even if neither flag is set.
    answer.calendarSearch = CalendarSearchInfo{
        visible->totalEvents,
        static_cast<std::int64_t>(visible->events.size()),
        visible->truncated || visible->totalEvents > static_cast<std::int64_t>(visible->events.size()) ||
            requestPartial,
        requestPartial,
        static_cast<std::int64_t>(visible->calendarIds.size()),
        visible->start,
        visible->end};
  }
}

void Generation::respond() { http::respondValue(w, answer); }

}  // namespace velmora::assistant
