// The per-request CPU work the relay adds on top of moving bytes: the usage tap's scan of a
// streamed answer, and its HTTP/1.1 chunked framing (Beast's make_chunk, copied into the
// output). The stream is bench_stream.sh's: 39 content deltas, the usage event, [DONE];
// taken whole (one read brought it) and one event at a time.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "policy/sse_scanner.h"
#include "transport/chunk_framing.h"

namespace {

using namespace kestorin;

// `usage_null`: every delta carries "usage":null, as upstreams asked for usage send it.
std::vector<std::string> events(bool usage_null) {
  std::vector<std::string> out;
  for (int i = 0; i < 39; ++i) {
    out.push_back(R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,)"
                  R"("model":"gpt-4o","seq":)" + std::to_string(i) +
                  R"(,"choices":[{"index":0,"delta":{"content":" token"},"finish_reason":null}])" +
                  (usage_null ? R"(,"usage":null})" : "}") + "\n\n");
  }
  out.push_back(R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,)"
                R"("model":"gpt-4o","choices":[],"usage":{"prompt_tokens":512,"completion_tokens":39,"total_tokens":551}})"
                "\n\n");
  out.push_back("data: [DONE]\n\n");
  return out;
}

void scan(benchmark::State& state, const std::vector<std::string>& chunks) {
  std::size_t bytes = 0;
  for (const auto& c : chunks) bytes += c.size();
  for (auto _ : state) {
    SseScanner scanner;
    std::uint64_t tokens = 0;
    for (const auto& c : chunks) scanner.feed(c, [&](CompletionUsage u) { tokens += u.completion_tokens; });
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

std::vector<std::string> whole(bool usage_null) {
  std::string all;
  for (const auto& e : events(usage_null)) all += e;
  return {all};
}

void BM_SseScan_Whole(benchmark::State& state) { scan(state, whole(false)); }
BENCHMARK(BM_SseScan_Whole);

void BM_SseScan_PerEvent(benchmark::State& state) { scan(state, events(false)); }
BENCHMARK(BM_SseScan_PerEvent);

void BM_SseScan_Whole_UsageNull(benchmark::State& state) { scan(state, whole(true)); }
BENCHMARK(BM_SseScan_Whole_UsageNull);

// Frames every chunk and the last one into an output whose room is reused, as a connection's is.
void frame(benchmark::State& state, const std::vector<std::string>& chunks) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (const auto& c : chunks) transport::append_chunk(out, c);
    transport::append_last_chunk(out);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_Frame_Whole(benchmark::State& state) { frame(state, whole(false)); }
BENCHMARK(BM_Frame_Whole);
void BM_Frame_PerEvent(benchmark::State& state) { frame(state, events(false)); }
BENCHMARK(BM_Frame_PerEvent);

}  // namespace

BENCHMARK_MAIN();
