// Cleaning cost of hostile 32 MiB bodies against an ordinary one; only a bounded prefix is read.
#include <benchmark/benchmark.h>

#include <string>

#include "assistant/text_cleaning.hpp"

namespace {

// Appends whole units, so the result can overshoot size by less than one unit: the 39-byte reply
// line with size 4000 gives 103 copies, 4017 bytes. The unit must not be empty, or the loop would
// not end.
std::string repeated(const std::string& unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  return out;
}

void clean(benchmark::State& state, const std::string& body) {
  // DoNotOptimize keeps the otherwise unused result from being optimised away.
  for (auto _ : state) benchmark::DoNotOptimize(velmora::assistant::sanitizeEmailBody(body, 2400));
}

const std::size_t kHuge = 32u << 20;

}  // namespace

BENCHMARK_CAPTURE(clean, ordinary_reply, repeated("Thanks for the update, see you Monday.\n", 4000));
BENCHMARK_CAPTURE(clean, open_brackets_32MiB, std::string(kHuge, '<'));
BENCHMARK_CAPTURE(clean, unclosed_scripts_32MiB, repeated("<script>", kHuge));
BENCHMARK_CAPTURE(clean, entity_markup_32MiB, repeated("&lt;b&gt;x&lt;/b&gt; ", kHuge));
BENCHMARK_CAPTURE(clean, long_tag_32MiB, "<" + std::string(kHuge, 'a'));

BENCHMARK_MAIN();
