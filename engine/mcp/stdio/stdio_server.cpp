#include "mcp/stdio/stdio_server.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/json/scan.hpp"
#include "mcp/stdio/bridge_client.hpp"
#include "mcp/stdio/locator_file.hpp"
#include "mcp/stdio/tool_table.hpp"

namespace velmora {

namespace agent {

namespace {

using Json = nlohmann::json;

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

// One line per message; lines from several tool calls never interleave.
class Output {
 public:
  explicit Output(std::FILE* out) : out_(out) {}
  void send(const Json& message) {
    std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    line += '\n';
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }
  void result(const Json& id, Json result) { send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}); }
  void error(const Json& id, int code, const std::string& message) {
    send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
  }

 private:
  std::FILE* out_;
  std::mutex mu_;
};

Json toolResult(const ToolAnswer& answer) {
  Json r{{"content", Json::array({Json{{"type", "text"}, {"text", answer.text}}})}};
  if (answer.isError) r["isError"] = true;
  return r;
}

Json toolList() {
  std::vector<const ToolSpec*> sorted;
  for (const auto& t : toolTable()) sorted.push_back(&t);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  Json tools = Json::array();
  for (const auto* t : sorted)
    tools.push_back(Json{{"name", t->name}, {"description", t->description}, {"inputSchema", inputSchema(t->members)}});
  return Json{{"tools", tools}};
}

Json initializeResult(const Json& params) {
  std::string version = kProtocolVersions[0];
  if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
    std::string asked = params["protocolVersion"].get<std::string>();
    for (const char* known : kProtocolVersions)
      if (asked == known) version = asked;
  }
  return Json{{"protocolVersion", version},
              {"capabilities", {{"logging", Json::object()}, {"tools", {{"listChanged", true}}}}},
              {"serverInfo", {{"name", "velmora"}, {"version", "1.0.0"}}},
              {"instructions", kInstructions}};
}

ToolAnswer callTool(const BridgeClient& bridge, const ToolSpec& tool, const Json& arguments) {
  std::string problem;
  if (!argumentsFit(arguments, tool.members, problem))
    return {"Invalid arguments for tool " + tool.name + ":" + (problem.starts_with(' ') ? "" : " ") + problem, true};
  Json normal = normalForm(arguments, tool.members);
  return tool.write ? bridge.forwardWrite(tool.name, normal) : bridge.forwardRead(tool.name, normal);
}

// Tool calls run side by side, as an agent may send several before the first answer, on a
// bounded pool of threads made as calls need them and kept for the session: a long session
// neither keeps the stacks of finished calls nor makes a thread per call. When every thread is
// busy, calls wait their turn; past kMaxWaiting waiting calls, reading waits too.
class Calls {
 public:
  static constexpr std::size_t kMaxThreads = 16;
  static constexpr std::size_t kMaxWaiting = 256;

  ~Calls() { finish(); }

  // False when the call cannot run because no thread could be started for it.
  bool start(std::function<void()> call) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return waiting_.size() < kMaxWaiting; });
    waiting_.push_back(std::move(call));
    if (idle_ == 0 && threads_.size() < kMaxThreads) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        if (threads_.empty()) {
          waiting_.pop_back();
          return false;
        }
        // The threads there are take the call in turn.
      }
    }
    wake_.notify_one();
    return true;
  }

  // Waits until every call has been answered and the threads have ended.
  void finish() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return !waiting_.empty() || closing_; });
      --idle_;
      if (waiting_.empty()) return;  // closing, nothing left
      std::function<void()> call = std::move(waiting_.front());
      waiting_.pop_front();
      room_.notify_one();
      lock.unlock();
      call();
      call = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, room_;
  std::deque<std::function<void()>> waiting_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool closing_ = false;
};

// Far above any real message (a bridge request carries at most 64 KiB of arguments), yet a
// client that never ends its line cannot make this process hold more than this.
constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;

// Reads one line at a time from a descriptor (no stdio buffering shared with anything else).
// Each byte is looked at once for the line end, so a long line costs its length, not its square.
class LineReader {
 public:
  enum class Read { Line, TooLong, End };
  explicit LineReader(int fd) : fd_(fd) {}
  Read next(std::string& line) {
    for (;;) {
      auto nl = buffer_.find('\n', scanned_);
      if (nl != std::string::npos) {
        bool tooLong = skipping_ || nl - start_ > kMaxLineBytes;
        if (!tooLong) line.assign(buffer_, start_, nl - start_);
        start_ = scanned_ = nl + 1;
        skipping_ = false;
        compact();
        if (tooLong) return Read::TooLong;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return Read::Line;
      }
      scanned_ = buffer_.size();
      if (scanned_ - start_ > kMaxLineBytes) {
        // The rest of this line is read and dropped; its end is answered as one refusal.
        skipping_ = true;
        buffer_.clear();
        start_ = scanned_ = 0;
      }
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (skipping_) {
          // What was read of the line since the last drop goes with it, or it would come back as
          // a line of its own.
          skipping_ = false;
          buffer_.clear();
          start_ = scanned_ = 0;
          return Read::TooLong;
        }
        if (start_ == buffer_.size()) return Read::End;
        line.assign(buffer_, start_, std::string::npos);
        buffer_.clear();
        start_ = scanned_ = 0;
        return Read::Line;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  // Drops the lines already handed out once they are most of the buffer, so that neither the
  // buffer grows with the session nor each line moves all the bytes behind it.
  void compact() {
    if (start_ < buffer_.size() / 2 && start_ < 65536) return;
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }

  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // bytes before this hold no line end of the next line
  bool skipping_ = false;    // inside a line that was already too long
};

}  // namespace

Status serveStdio(int in, std::FILE* out, const std::string& url, const std::string& token,
                  const std::string& proofKey, std::chrono::milliseconds bridgeTimeout) {
  Output output(out);
  BridgeClient bridge(url, token, proofKey, bridgeTimeout);
  Calls calls;
  LineReader reader(in);
  std::string line;
  for (;;) {
    auto got = reader.next(line);
    if (got == LineReader::Read::End) break;
    if (got == LineReader::Read::TooLong) {
      output.error(nullptr, kInvalidRequest, "Invalid Request: message too large");
      continue;
    }
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    // Copying and writing a value recurse into it: a line nested deeper than the engine's own
    // decoder takes is refused before anything is built from it.
    if (json::detail::scanFirstValue(line).depth > json::detail::kMaxDepth) {
      output.error(nullptr, kInvalidRequest, "Invalid Request: nested too deeply");
      continue;
    }
    Json message = Json::parse(line, nullptr, false);
    if (message.is_discarded()) {
      output.error(nullptr, kParseError, "Parse error");
      continue;
    }
    if (!message.is_object() || !message.contains("method") || !message["method"].is_string()) {
      // Answers to requests this server never makes are ignored.
      if (message.is_object() && message.contains("id") && (message.contains("result") || message.contains("error")))
        continue;
      output.error(message.is_object() && message.contains("id") ? message["id"] : Json(nullptr), kInvalidRequest,
                   "Invalid Request");
      continue;
    }
    const std::string method = message["method"].get<std::string>();
    const bool notification = !message.contains("id");
    const Json id = notification ? Json(nullptr) : message["id"];
    const Json params = message.contains("params") ? message["params"] : Json::object();
    if (notification) continue;  // initialized, cancelled, roots changed: nothing to answer
    if (method == "initialize") {
      output.result(id, initializeResult(params));
    } else if (method == "ping" || method == "logging/setLevel") {
      output.result(id, Json::object());
    } else if (method == "tools/list") {
      output.result(id, toolList());
    } else if (method == "tools/call") {
      std::string name = params.is_object() && params.contains("name") && params["name"].is_string()
                             ? params["name"].get<std::string>()
                             : std::string();
      const ToolSpec* tool = findTool(name);
      if (!tool) {
        output.error(id, kInvalidParams, "Tool " + name + " not found");
        continue;
      }
      Json arguments = params.contains("arguments") && !params["arguments"].is_null() ? params["arguments"]
                                                                                      : Json::object();
      bool started = calls.start([&output, &bridge, tool, id, arguments] {
        try {
          output.result(id, toolResult(callTool(bridge, *tool, arguments)));
        } catch (const std::exception&) {
          output.error(id, kInvalidParams, "invalid tool call");
        }
      });
      if (!started) output.error(id, kInternalError, "the tool call could not be started; try again");
    } else {
      output.error(id, kMethodNotFound, "Method not found");
    }
  }
  calls.finish();
  return {};
}

}  // namespace agent

Status runMCPStdio(const std::string& dataDir) {
  if (dataDir.empty()) return fail(agent::kNotRunning);
  auto locator = agent::readLocator(dataDir);
  if (!locator) return fail(locator.error());
  Status served;
  try {
    served = agent::serveStdio(STDIN_FILENO, stdout, locator->url, locator->token, locator->proofKey);
  } catch (const std::exception& e) {
    served = fail(Error{e.what()});
  }
  ::close(locator->fd);
  return served;
}

}  // namespace velmora
