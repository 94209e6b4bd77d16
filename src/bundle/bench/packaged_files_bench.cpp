// What serving a packaged file costs: finding it by path (one hash, one comparison, with the
// fallbacks a page address takes) and decompressing it, as every request does.
#include <benchmark/benchmark.h>

#include "bundle/packaged_files.hpp"

namespace velmora::desktop {
namespace {

void BM_FindByPath(benchmark::State& state) {
  const auto& table = packagedTable();
  for (auto _ : state) benchmark::DoNotOptimize(findPackaged(table, "/index.html"));
}
BENCHMARK(BM_FindByPath);

void BM_ResolvePageAddress(benchmark::State& state) {
  const auto& table = packagedTable();
  // "notch" names no file: three misses, then the page document.
  for (auto _ : state) benchmark::DoNotOptimize(resolveRequestPath(table, "/notch"));
}
BENCHMARK(BM_ResolvePageAddress);

void BM_DecompressEveryFile(benchmark::State& state) {
  const auto& table = packagedTable();
  size_t bytes = 0;
  for (auto _ : state)
    for (const auto& file : table.files) {
      auto out = decompress(file);
      bytes += out ? out->size() : 0;
      benchmark::DoNotOptimize(out);
    }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_DecompressEveryFile);

}  // namespace
}  // namespace velmora::desktop

BENCHMARK_MAIN();
