// The remote connector: while switched on, one task long-polls the hosted service for tool jobs,
// runs each through the same dispatcher as the local bridge, and posts the result back. It
// authorises itself with the hosted-service token of the assistant's sign-in, read anew at every
// pass so a renewed token is used at once.
#include <condition_variable>

#include "core/base/log.hpp"
#include "core/json/repeats.hpp"
#include "core/store/store.hpp"
#include "mcp/mcp_manager.hpp"
#include "mcp/remote_redirect.hpp"
#include "mcp/tool_names.hpp"

namespace velmora {
namespace {

constexpr std::size_t kPollBodyLimit = 65536;
constexpr std::size_t kArgumentsLimit = 32768;
constexpr std::size_t kResultLimit = 262144;
constexpr std::size_t kPostLimit = 307200;
constexpr std::size_t kPostAnswerLimit = 4096;

constexpr const char* kInvalidJob = "invalid job";
constexpr const char* kToolFailed = "This Velmora tool request could not be completed.";
constexpr const char* kResultTooLarge = "The tool result exceeded its safe size limit.";

struct remoteJob {
  std::string id, tool;
  json::Raw arguments;
  bool allowWrite = false;
  void describe(json::Fields& f) { f("id", id)("tool", tool)("arguments", arguments)("allowWrite", allowWrite); }
};

struct pollReply {
  std::optional<remoteJob> job;
  void describe(json::Fields& f) { f("job", job); }
};

bool validJobId(const std::string& id) {
  return !id.empty() && id.size() <= 256 && id.find_first_of(std::string_view("\0\r\n", 3)) == std::string::npos;
}

std::string errorResult(std::string_view text) {
  json::Writer w;
  w.beginObject().key("error").string(text).endObject();
  return w.text();
}

// True when the duration passed, false when `stop` came first.
bool sleepContext(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

bool redirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request and the redirects `checkBriselRedirect` allows; a redirect it refuses is the answer.
Result<web::Response> exchange(const web::Client& client, web::Request request, std::stop_token stop,
                               const std::string& host) {
  std::vector<std::string> chain;
  while (true) {
    auto answer = client.send(request, stop);
    if (!answer) return answer;
    chain.push_back(request.url);
    if (!redirectStatus(answer->status)) return answer;
    auto location = answer->headers.find("Location");
    if (location == answer->headers.end()) return answer;
    auto next = resolveLocation(request.url, location->second);
    if (!next || !checkBriselRedirect(*next, chain, host)) return answer;
    // 301, 302 and 303 would turn a POST into a GET without its body, and a result sent that
    // way is lost without a word: for anything but a GET the redirect itself is the answer.
    if (answer->status != 307 && answer->status != 308 && request.method != "GET") return answer;
    request.url = *next;
  }
}

}  // namespace

// ---- switching (under `mu_`) ----

Status mcpManager::setRemoteEnabled(bool on) {
  std::lock_guard lock(mu_);
  if (on) {
    if (config_.demo) return fail(problem("Demo mode cannot turn on remote MCP access."));
    std::string token;
    if (config_.remoteToken) {
      auto read = config_.remoteToken();
      if (!read) return fail(read.error());
      token = *read;
    }
    if (token.empty()) return fail(invalidRequest("connect your Brisel account before enabling remote MCP"));
    {
      Conn c = config_.store->writer();
      if (auto r = c->run("UPDATE mcp_settings SET remote_enabled=1 WHERE id=1"); !r) return fail(r.error());
    }
    startRemoteLocked();
    return {};
  }
  Conn c = config_.store->writer();
  if (auto r = c->run("UPDATE mcp_settings SET remote_enabled=0 WHERE id=1"); !r) return fail(r.error());
  stopRemoteLocked("disabled");
  return {};
}

void mcpManager::refreshRemote() {
  std::lock_guard lock(mu_);
  if (config_.demo || !remoteEnabled()) return;
  std::string token;
  if (config_.remoteToken) {
    auto read = config_.remoteToken();
    if (read) token = *read;
  }
  if (token.empty())
    stopRemoteLocked("disconnected");
  else
    startRemoteLocked();
}

void mcpManager::disconnectRemote() {
  std::lock_guard lock(mu_);
  if (config_.store) {
    Conn c = config_.store->writer();
    (void)c->run("UPDATE mcp_settings SET remote_enabled=0 WHERE id=1");
  }
  stopRemoteLocked("disconnected");
}

std::string mcpManager::remoteStatus() {
  std::lock_guard lock(mu_);
  return remoteStatus_;
}

void mcpManager::stopRemoteLocked(const std::string& word) {
  for (auto& loop : remoteLoops_) loop->stop.request_stop();
  // A loop that is between its own check and its status write now writes nothing.
  ++remoteGeneration_;
  remoteStatus_ = word;
}

void mcpManager::startRemoteLocked() {
  stopRemoteLocked("connecting");
  // Loops that ended long ago are joined here, so switching back and forth keeps no threads.
  std::erase_if(remoteLoops_, [](std::unique_ptr<RemoteLoop>& loop) {
    if (!loop->done) return false;
    loop->task.join();
    return true;
  });
  auto loop = std::make_unique<RemoteLoop>();
  RemoteLoop* raw = loop.get();
  std::uint64_t generation = remoteGeneration_;
  loop->task = std::thread([this, raw, generation] {
    remoteLoop(raw->stop.get_token(), generation);
    raw->done = true;
  });
  remoteLoops_.push_back(std::move(loop));
}

void mcpManager::joinRemoteLoops() {
  std::vector<std::unique_ptr<RemoteLoop>> loops;
  {
    std::lock_guard lock(mu_);
    for (auto& loop : remoteLoops_) loop->stop.request_stop();
    loops.swap(remoteLoops_);
  }
  for (auto& loop : loops)
    if (loop->task.joinable()) loop->task.join();
}

void mcpManager::setRemoteStatus(std::uint64_t generation, const std::string& word) {
  std::lock_guard lock(mu_);
  if (generation == remoteGeneration_) remoteStatus_ = word;
}

// ---- the loop ----

void mcpManager::remoteLoop(std::stop_token stop, std::uint64_t generation) {
  const RemoteTimers& timers = config_.remoteTimers;
  const std::string host = urlHost(config_.remoteNextURL);
  // The poll's own deadline is the service's longest hold; the result post is bounded by the
  // loop's request limit. Both read only what the Part of the exchange needs.
  web::ClientOptions pollOptions = config_.remoteWeb;
  pollOptions.timeout = timers.pollHold;
  pollOptions.maxBody = kPollBodyLimit;
  pollOptions.bodyOnlyOn2xx = true;
  web::ClientOptions postOptions = config_.remoteWeb;
  postOptions.timeout = timers.requestLimit;
  postOptions.maxBody = kPostAnswerLimit;
  const web::Client poller(pollOptions), poster(postOptions);

  // A result post that was answered with a redirect never reached the service: it is sent again
  // at the start of the next pass, before any new job is taken.
  std::optional<std::string> unsent;

  // Sends one result post; false when it was redirected and is kept in `unsent`. Anything else
  // the service answers is not retried: the next pass polls again.
  auto send = [&](const std::string& token, std::string body) {
    web::Request request{"POST",
                         config_.remoteResultURL,
                         {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                         body};
    auto answer = exchange(poster, std::move(request), stop, host);
    if (stop.stop_requested()) return true;
    if (answer && answer->status >= 300 && answer->status <= 399) {
      unsent = std::move(body);
      setRemoteStatus(generation, "error");
      return false;
    }
    if (!answer || answer->status < 200 || answer->status > 299) setRemoteStatus(generation, "error");
    return true;
  };

  // Posts one result; nothing when the job has no usable id, the loop ended or the post is too
  // large.
  auto post = [&](const std::string& token, const std::string& jobId, const std::string& result, bool isError) {
    if (jobId.empty() || stop.stop_requested()) return;
    json::Writer w;
    w.beginObject().key("isError").boolean(isError).key("jobId").string(jobId).key("result").raw(result).endObject();
    std::string body = w.text();
    if (body.size() > kPostLimit) return;
    send(token, std::move(body));
  };

  // Runs one job and posts its outcome; false when the loop ended meanwhile.
  // `repeats`: the poll reply names some member twice, so the job run would not be the job the
  // service checked; it is refused like any other invalid job.
  auto handle = [&](const std::string& token, const remoteJob& job, bool repeats) {
    if (repeats || !validJobId(job.id) || job.arguments.text.size() > kArgumentsLimit) {
      post(token, job.id, errorResult(kInvalidJob), true);
      return !stop.stop_requested();
    }
    Result<std::optional<json::Encoded>> ran;
    if (isWriteTool(job.tool) && !job.allowWrite) {
      ran = fail(requestInvalid().also(kWritesDisabled).wrap(kWritesDisabled.text));
    } else {
      ToolContext ctx{stop, std::chrono::steady_clock::now() + timers.jobDeadline, job.allowWrite};
      ran = callTool(ctx, job.tool, job.arguments.text);
    }
    if (stop.stop_requested()) return false;
    bool isError = !ran;
    std::string result;
    if (!ran)
      result = errorResult(ran.error().is(kWritesDisabled) ? kWritesDisabled.text : kToolFailed);
    else
      result = *ran ? (*ran)->text : "null";
    if (result.size() > kResultLimit) {
      result = errorResult(kResultTooLarge);
      isError = true;
    }
    post(token, job.id, result, isError);
    return !stop.stop_requested();
  };

  while (!stop.stop_requested()) {
    if (!remoteEnabled()) {
      setRemoteStatus(generation, "disabled");
      return;
    }
    std::string token;
    if (config_.remoteToken) {
      auto read = config_.remoteToken();
      if (read) token = *read;
    }
    if (token.empty()) {
      setRemoteStatus(generation, "disconnected");
      return;
    }
    setRemoteStatus(generation, "connected");

    if (unsent) {
      std::string body = std::move(*unsent);
      unsent.reset();
      if (!send(token, std::move(body))) {
        if (!sleepContext(stop, timers.errorWait)) return;
        continue;
      }
      if (stop.stop_requested()) return;
    }

    web::Request request{"GET", config_.remoteNextURL, {{"Authorization", "Bearer " + token}}, ""};
    auto answer = exchange(poller, std::move(request), stop, host);
    if (stop.stop_requested()) return;
    std::optional<pollReply> reply;
    bool empty = false, repeats = false;
    if (!answer) {
      // The service holds an idle poll up to our own deadline: that is an empty poll, not a fault.
      empty = answer.error().is(web::kTimedOut);
    } else if (!answer->overLimit && answer->status >= 200 && answer->status <= 299) {
      pollReply decoded;
      if (json::decodeSkippingUnknown(answer->body, decoded)) {
        reply = std::move(decoded);
        repeats = json::repeatsAMember(answer->body);
      }
    }
    if (reply && reply->job) {
      if (!handle(token, *reply->job, repeats)) return;
      continue;
    }
    if (reply || empty) {
      if (!sleepContext(stop, timers.emptyWait)) return;
      continue;
    }
    setRemoteStatus(generation, "error");
    if (!sleepContext(stop, timers.errorWait)) return;
  }
}

}  // namespace velmora
