// Throughput of the pieces every request passes: the strict decoder, the writer and one
// kept-alive round trip through the guard and router over loopback.
#include <benchmark/benchmark.h>

#include "core/http/guard.hpp"
#include "core/http/respond.hpp"
#include "core/http/router.hpp"
#include "core/http/tests/test_client.hpp"

namespace {

using namespace velmora;

// The one describe() list serves both directions: json::encode and json::decode are run on this
// type with nothing else defined for it.
struct Message {
  std::string id, subject, snippet;
  std::vector<std::string> to;
  bool unread = false;
  std::optional<bool> starred;
  void describe(json::Fields& f) {
    f("id", id)("subject", subject)("snippet", snippet)("to", to)("unread", unread)("starred", starred);
  }
};

Message sample() {
  // The values follow the declaration order of the fields, so reordering Message changes what is
  // measured. The last false makes starred present and false, not absent.
  return {"acc-abc/<m1@x>", "Quarterly <numbers> & plans", std::string(200, 's'), {"a@x", "b@y"}, true, false};
}

void BM_EncodeRecord(benchmark::State& state) {
  auto m = sample();
  for (auto _ : state) benchmark::DoNotOptimize(json::encode(m));
}
BENCHMARK(BM_EncodeRecord);

void BM_DecodeRecord(benchmark::State& state) {
  auto text = json::encode(sample()).text;
  for (auto _ : state) {
    // A fresh Message in each pass keeps strings and vectors from reusing capacity left by the
    // pass before.
    Message m;
    benchmark::DoNotOptimize(json::decode(text, m));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeRecord);

void BM_KeepAliveRoundTrip(benchmark::State& state) {
  http::Router r;
  r.handle("GET", "/threads/{id}", [](http::ResponseWriter& w, http::Request& req) {
    http::respondValue(w, req.param("id"));
  });
  http::testing::RunningServer server(http::withAuth({}, "Bearer t", r.handler()));
  http::testing::Client c(server.port());
  // The escaped slash keeps "acc/1" within one path segment, so it can match {id}.
  auto request = http::testing::requestText("GET", "/threads/acc%2F1", "", {{"Authorization", "Bearer t"}});
  for (auto _ : state) {
    c.send(request);
    auto a = c.read();
    if (!a || a->status != 200) state.SkipWithError("request failed");
  }
}
// Wall time is the measure, because CPU time of this thread would leave out its waiting on the
// socket.
BENCHMARK(BM_KeepAliveRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
