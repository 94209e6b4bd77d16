#include "core/events/event_stream.hpp"

#include <stop_token>

#include "core/http/respond.hpp"

namespace velmora {

void serveEvents(Events& hub, http::ResponseWriter& w, http::Request& r) {
  if (!w.canFlush()) {
    http::plainText(w, 500, "streaming unsupported");
    return;
  }
  auto sub = hub.subscribe();
  // However the stream ends, the hub stops queueing for it.
  struct Leave {
    Events& hub;
    std::shared_ptr<Subscriber> sub;
    ~Leave() { hub.unsubscribe(sub); }
  } leave{hub, sub};
  std::stop_callback onEnd(r.stop, [&] { sub->end(); });

  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Cache-Control", "no-cache");
  w.write(": connected\n\n");
  w.flush();

  auto nextPing = std::chrono::steady_clock::now() + hub.pingEvery();
  for (;;) {
    auto frame = sub->next(nextPing);
    if (frame.kind == Subscriber::Kind::Ended) return;
    if (frame.kind == Subscriber::Kind::Ping) nextPing += hub.pingEvery();
    // A client that has gone shows up as the end of the request, not as a failed write.
    w.write(Events::frameText(frame));
    w.flush();
  }
}

}  // namespace velmora
