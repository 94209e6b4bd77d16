// Throughput of the response reader on the two answers that dominate a sync: a header fetch
// of 200 messages and one large message body.
#include <benchmark/benchmark.h>

#include <string>

#include "sync/imap/response_parser.hpp"

namespace {

// Each literal length is taken from the header text just built, so the announced count matches the
// bytes: UID 1 gives {31}, UID 200 gives {33}.
std::string headerAnswer() {
  std::string s;
  for (int u = 1; u <= 200; ++u) {
    std::string hdr = "Message-ID: <" + std::to_string(u) + "@example.com>\r\n\r\n";
    s += "* " + std::to_string(u) + " FETCH (UID " + std::to_string(u) + " RFC822.SIZE 4242 FLAGS (\\Seen) " +
         "BODY[HEADER.FIELDS (MESSAGE-ID)] {" + std::to_string(hdr.size()) + "}\r\n" + hdr + ")\r\n";
  }
  return s + "v1 OK done\r\n";
}

// Pulls responses until the parser needs more input, so it can run after each feed; an empty
// result is the normal end.
void drain(velmora::imap::ResponseParser& p, benchmark::State& state) {
  while (true) {
    auto r = p.next();
    // SkipWithError only marks the run as failed, so the loop still has to be left by the break
    // below.
    if (!r) state.SkipWithError("parse failed");
    if (!r || !*r) break;
    benchmark::DoNotOptimize(**r);
  }
}

void BM_HeaderFetchAnswer(benchmark::State& state) {
  std::string answer = headerAnswer();
  for (auto _ : state) {
    velmora::imap::ResponseParser p;
    p.feed(answer);
    drain(p, state);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(answer.size()));
}
BENCHMARK(BM_HeaderFetchAnswer);

void BM_LargeBodyInPieces(benchmark::State& state) {
  const size_t size = 8u << 20;
  std::string head = "* 1 FETCH (UID 1 BODY[]<0> {" + std::to_string(size) + "}\r\n";
  std::string body(size, 'x');
  for (auto _ : state) {
    // The literal limits equal the body size exactly; one byte less and the parser's limit would
    // be below the announced literal.
    velmora::imap::ResponseParser p({.maxLineBytes = 1 << 20, .maxLiteralBytes = size, .maxLiteralTotal = size});
    p.feed(head);
    drain(p, state);
    // 8 MiB in steps of 65536 bytes makes 128 feeds, with the parser drained after each.
    for (size_t off = 0; off < size; off += 65536) {
      p.feed(std::string_view(body).substr(off, 65536));
      drain(p, state);
    }
    p.feed(")\r\n");
    drain(p, state);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(BM_LargeBodyInPieces);

}  // namespace

BENCHMARK_MAIN();
