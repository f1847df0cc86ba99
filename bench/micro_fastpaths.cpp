// The library paths that replaced hand-written ones, on the bytes of bench_nonstream.sh's
// exchange: the request as wrk sends it, the answer as the nginx mock gives it, the proxy's
// answer head, the 2 KB chat body read and written. A hand-written path stays only while it
// saves at least 5% of the proxy's CPU per request (bench/README.md has every measurement, and
// the commits whose benchmarks measured the removed paths).

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "api/chat.h"
#include "backend/answer_parser.h"
#include "transport/request_framing.h"
#include "wire/headers.h"

namespace {

using namespace kestorin;
namespace bhttp = boost::beast::http;
using namespace std::string_view_literals;

std::string chat_body() {
  std::ifstream in(KESTORIN_BENCH_DIR "/nonstream_body.json", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string& request_wire() {
  static const std::string wire = [] {
    const std::string body = chat_body();
    return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:18080\r\nContent-Length: " +
           std::to_string(body.size()) +
           "\r\nContent-Type: application/json\r\nAuthorization: Bearer bench-token\r\n\r\n" + body;
  }();
  return wire;
}

const std::string& answer_wire() {
  static const std::string wire = [] {
    const std::string body =
        R"({"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"gpt-4o","choices":[{"index":0,"message":{"role":"assistant","content":"Use std::accumulate(v.begin(), v.end(), std::int64_t{0}); the type of the initial value is the accumulator type, so an int literal would overflow just like before."},"finish_reason":"stop"}],"usage":{"prompt_tokens":512,"completion_tokens":48,"total_tokens":560}})";
    return "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Tue, 15 Dec 2026 00:20:00 GMT\r\n"
           "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) +
           "\r\nConnection: keep-alive\r\nx-ratelimit-remaining-requests: 4999\r\nx-request-id: req-bench\r\n\r\n" +
           body;
  }();
  return wire;
}

// ---- the request: the framing around Beast's parser ----

void BM_Request_Beast(benchmark::State& state) {
  const std::string& wire = request_wire();
  for (auto _ : state) {
    transport::RequestFraming framing;
    framing.put(wire);
    if (framing.phase() != transport::RequestFraming::Phase::done) state.SkipWithError("not done");
    auto request = framing.take();
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(BM_Request_Beast);

// ---- the upstream answer: Beast's parser ----

void BM_Answer_Beast(benchmark::State& state) {
  const std::string& wire = answer_wire();
  for (auto _ : state) {
    http::HeaderList headers;
    std::string body;
    http::detail::AnswerParser parser(headers, body, 64 * 1024);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(wire), ec);
    if (ec || !parser.is_done()) state.SkipWithError("not read as expected");
    benchmark::DoNotOptimize(body.data());
  }
}
BENCHMARK(BM_Answer_Beast);

// ---- the answer head: Beast's serializer ----

const http::HeaderList& answer_headers() {
  static const http::HeaderList headers{{"content-type", "application/json"},
                                        {"x-ratelimit-remaining-requests", "4999"},
                                        {"x-kestorin-request-id", "req-bench"}};
  return headers;
}
constexpr std::size_t kAnswerBody = 420;

// Beast: a response header filled with the same fields, its serializer's header buffers.
void BM_Head_Beast(benchmark::State& state) {
  std::string head;
  for (auto _ : state) {
    bhttp::response<bhttp::empty_body> res;
    res.version(11);
    res.result(200);
    for (const auto& [name, value] : answer_headers()) res.insert(name, value);
    res.content_length(kAnswerBody);
    bhttp::response_serializer<bhttp::empty_body> sr(res);
    sr.split(true);
    head.clear();
    boost::system::error_code ec;
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      for (auto b : boost::beast::buffers_range_ref(buffers)) head.append(static_cast<const char*>(b.data()), b.size());
    });
    benchmark::DoNotOptimize(head.data());
  }
}
BENCHMARK(BM_Head_Beast);

// ---- the chat body: the reader on Boost.JSON's basic_parser, the writer ----

void BM_Json_ReadRecords(benchmark::State& state) {
  const std::string body = chat_body();
  for (auto _ : state) {
    auto parsed = parse_chat_request(body);
    if (!parsed) state.SkipWithError("refused");
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_Json_ReadRecords);

// The records written again, every string through Boost.JSON's serializer.
void BM_Json_WriteRecords(benchmark::State& state) {
  const auto parsed = parse_chat_request(chat_body());
  std::string out;
  for (auto _ : state) {
    out.clear();
    write_chat_request(*parsed, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Json_WriteRecords);

}  // namespace

BENCHMARK_MAIN();
