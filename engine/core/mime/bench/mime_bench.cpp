// Parsing throughput over a corpus of generated messages (bench/gen_corpus.py), next to a
// plain GMime parse of the same corpus, so the cost of our rules on top stays visible.
//
//   python3 gen_corpus.py /tmp/corpus 3000
//   mime_bench --corpus=/tmp/corpus
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/mime/gmime_handles.hpp"
#include "core/mime/parse_message.hpp"
#include "core/mime/quotes.hpp"

using namespace velmora;

namespace {

std::vector<std::string>& corpus() {
  static std::vector<std::string> messages;
  return messages;
}

std::size_t corpusBytes() {
  std::size_t total = 0;
  for (const auto& m : corpus()) total += m.size();
  return total;
}

void loadCorpus(const std::string& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    corpus().push_back(bytes.str());
  }
}

void report(benchmark::State& state) {
  state.SetItemsProcessed(std::int64_t(state.iterations() * corpus().size()));
  state.SetBytesProcessed(std::int64_t(state.iterations() * corpusBytes()));
}

// Our parser: everything the store gets, plus the list preview it computes next.
void BM_ParseMessage(benchmark::State& state) {
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    for (const auto& raw : corpus()) {
      auto parsed = parseMessage(raw, now);
      if (!parsed) state.SkipWithError(parsed.error().text().c_str());
      benchmark::DoNotOptimize(snippet(parsed->body));
    }
  }
  report(state);
}

void decodeLeaf(GMimeObject* parent, GMimeObject* part, gpointer sink) {
  (void)parent;
  if (GMIME_IS_PART(part)) {
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
    if (content) g_mime_data_wrapper_write_to_stream(content, static_cast<GMimeStream*>(sink));
  }
}

void countLeaf(GMimeObject* parent, GMimeObject* part, gpointer count) {
  (void)parent;
  if (!GMIME_IS_MULTIPART(part)) ++*static_cast<int*>(count);
}

// Plain GMime: build the message and walk its parts; with arg 1 also decode every leaf's
// content (what any reader of the parts must do), with 0 only visit them.
void BM_PlainGMime(benchmark::State& state) {
  gmime::ensureStarted();
  bool decode = state.range(0) == 1;
  for (auto _ : state) {
    for (const auto& raw : corpus()) {
      auto stream = gmime::adopt(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
      auto parser = gmime::adopt(g_mime_parser_new_with_stream(stream.get()));
      auto message = gmime::adopt(g_mime_parser_construct_message(parser.get(), nullptr));
      if (!message) continue;
      benchmark::DoNotOptimize(g_mime_message_get_subject(message.get()));
      if (decode) {
        auto sink = gmime::adopt(g_mime_stream_null_new());
        g_mime_message_foreach(message.get(), decodeLeaf, sink.get());
      } else {
        int leaves = 0;
        g_mime_message_foreach(message.get(), countLeaf, &leaves);
        benchmark::DoNotOptimize(leaves);
      }
    }
  }
  report(state);
}

BENCHMARK(BM_ParseMessage)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_PlainGMime)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--corpus=", 9) == 0) dir = argv[i] + 9;
    else rest.push_back(argv[i]);
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: %s --corpus=DIR [benchmark flags]\n(make one with bench/gen_corpus.py DIR)\n", argv[0]);
    return 2;
  }
  loadCorpus(dir);
  std::fprintf(stderr, "corpus: %zu messages, %zu bytes\n", corpus().size(), corpusBytes());
  int restCount = int(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
