// The stream translation's own work against the tap's, on the answer bench_stream.sh and
// bench_messages_stream.sh relay (bench/sse_mock.py: 40 content events, usage, [DONE]): what
// a translated stream costs on top of a relayed one.

#include <string>

#include <benchmark/benchmark.h>

#include "apis/messages/stream.h"
#include "policy/sse_scanner.h"

namespace {

using namespace kestorin;

// The events as the mock writes them, one per upstream chunk.
std::vector<std::string> mock_events() {
  std::vector<std::string> events;
  for (int seq = 0; seq < 40; ++seq) {
    events.push_back(R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","model":"gpt-4o","seq":)" +
                     std::to_string(seq) +
                     R"(,"choices":[{"index":0,"delta":{"content":" token"},"finish_reason":null}]})" "\n\n");
  }
  events.push_back(R"(data: {"object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":512,"completion_tokens":40,"total_tokens":552}})" "\n\n");
  events.push_back("data: [DONE]\n\n");
  return events;
}

void BM_TapScan(benchmark::State& state) {
  const auto events = mock_events();
  for (auto _ : state) {
    SseScanner scanner;
    std::uint64_t tokens = 0;
    for (const auto& e : events) scanner.feed(e, [&](CompletionUsage u) { tokens += u.completion_tokens; });
    benchmark::DoNotOptimize(tokens);
  }
}
BENCHMARK(BM_TapScan);

void BM_ChatToMessages(benchmark::State& state) {
  const auto events = mock_events();
  std::string out;
  for (auto _ : state) {
    ChatToMessagesStream translator("msg_bench", "gpt-4o");
    out.clear();
    translator.start(out);
    for (const auto& e : events) translator.feed(e, out);
    translator.finish(out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ChatToMessages);

}  // namespace

BENCHMARK_MAIN();
