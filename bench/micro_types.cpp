// Request reading and writing, and one classification: the per-request CPU work of the proxy.

#include <string>

#include <benchmark/benchmark.h>

#include "policy/fast_classifier.h"
#include "api/chat.h"

namespace {

using namespace kestorin;

// Source-code-like text with the characters that need escaping and some non-ASCII.
std::string code_text(std::size_t bytes) {
  static const std::string line =
      "    if (buffer.size() > limit) { return \\\"too long: \\u00e9t\\u00e9\\\"; }  // d\\u00e9j\\u00e0 vu \\t\\n"
      "  const auto r = parse(input, {.strict = true}); // caf\xC3\xA9 \xE2\x80\x94 \xE4\xB8\xAD\xE6\x96\x87\\n";
  std::string out;
  while (out.size() < bytes) out += line;
  // Whole copies only, so no escape or UTF-8 sequence is cut. The result is therefore usually
  // longer than `bytes`; 0 gives an empty string.
  return out;
}

// The array goes into the body as it stands. Names differ by index (tool_0, tool_1), and a count
// of 0 gives "[]".
std::string tools_json(int count) {
  std::string tools = "[";
  for (int i = 0; i < count; ++i) {
    if (i) tools += ",";
    tools += R"({"type":"function","function":{"name":"tool_)" + std::to_string(i) +
             R"(","description":"Runs a shell command in the workspace and returns its output.",)"
             R"("parameters":{"type":"object","properties":{"command":{"type":"string","description":"The command"},)"
             R"("timeout":{"type":"integer","minimum":1,"maximum":600}},"required":["command"]}}})";
  }
  return tools + "]";
}

std::string chat_body(std::size_t target_bytes) {
  const std::size_t messages = target_bytes < 8192 ? 4 : 16;
  // The divisor is one more than the number of generated messages, which leaves a share for the
  // rest of the body. A target of 1200 gives 4 messages of at least 240 bytes of text each.
  const std::size_t per_message = target_bytes / (messages + 1);
  std::string body = R"({"model":"gpt-4o-mini","user":"workspace-42","response_format":{"type":"text"},"messages":[)";
  body += R"({"role":"system","content":"You are a helpful coding assistant.","cache_control":{"type":"ephemeral"}})";
  for (std::size_t i = 0; i < messages; ++i) {
    body += ",";
    // The remainder picks the message shape: 1 is an assistant turn, 3 an array of parts, 0 and 2
    // a plain user string. Four messages are enough to cover all three.
    if (i % 4 == 1) {
      body += R"({"role":"assistant","content":")" + code_text(per_message) + R"(","refusal":null})";
    } else if (i % 4 == 3) {
      body += R"({"role":"user","content":[{"type":"text","text":")" + code_text(per_message / 2) +
              R"("},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo","detail":"low"}},)"
              R"({"type":"text","text":")" +
              code_text(per_message / 2) + R"("}]})";
    } else {
      body += R"({"role":"user","content":")" + code_text(per_message) + R"(","name":"dev","metadata":{"turn":)" +
              std::to_string(i) + R"(,"score":0.25}})";
    }
  }
  body += R"(],"temperature":0.7,"top_p":0.95,"max_tokens":4096,"stream":true,"stream_options":{"include_usage":true},)";
  // Inside the raw string, \n stays a backslash and an n, which is the escape JSON needs.
  body += R"("tools":)" + tools_json(target_bytes < 8192 ? 1 : 8) + R"(,"tool_choice":"auto","stop":["</s>","\n\nUser:"],"seed":1.0,"logit_bias":{"50256":-100}})";
  return body;
}

// One iteration reads the body, writes it again and frees the parsed request, as `parsed` dies
// inside the loop. `out` lives outside it, so its capacity can be reused.
void run_parse_write(benchmark::State& state, const std::string& body) {
  std::string out;
  for (auto _ : state) {
    auto parsed = parse_chat_request(body);
    if (!parsed) {
      state.SkipWithError(parsed.error().message.c_str());
      return;
    }
    out.clear();
    write_chat_request(*parsed, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts the input once per iteration, though it is both read and written.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  // The real size, since the builder only approximates its target.
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

void BM_ParseWrite_2KB(benchmark::State& state) {
  // Static, because the library may call the function several times while it settles the iteration
  // count.
  static const std::string body = chat_body(1200);  // keys, tools and options add the rest
  run_parse_write(state, body);
}
BENCHMARK(BM_ParseWrite_2KB);

void BM_ParseWrite_1MiB(benchmark::State& state) {
  // 1114112 / 17 is 65536, so the 16 messages hold at least 1 MiB of text between them.
  static const std::string body = chat_body((1 << 20) + (1 << 16));
  run_parse_write(state, body);
}
BENCHMARK(BM_ParseWrite_1MiB);

void BM_Parse_1MiB(benchmark::State& state) {
  static const std::string body = chat_body((1 << 20) + (1 << 16));
  for (auto _ : state) {
    auto parsed = parse_chat_request(body);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Parse_1MiB);

void BM_Write_1MiB(benchmark::State& state) {
  static const std::string body = chat_body((1 << 20) + (1 << 16));
  // Parsed once before the loop, so only the writing is timed.
  const auto parsed = parse_chat_request(body);
  std::string out;
  for (auto _ : state) {
    out.clear();
    write_chat_request(*parsed, out);
    benchmark::DoNotOptimize(out.data());
  }
  // The rate is per byte of the original body, not of `out`, which keeps it comparable with the
  // parse benchmark.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Write_1MiB);

// Classification of one user message holding `text`.
void classify(benchmark::State& state, const std::string& text) {
  // Built before the loop, so copying the text into the message is not timed.
  std::vector<ChatMessage> messages(1);
  messages[0].role = MessageRole::User;
  messages[0].content = MessageContent::from_text(text);
  for (auto _ : state) {
    auto result = FastClassifier::classify_fast(messages);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ClassifyFast_4KB(benchmark::State& state) {
  // Prose without any keyword: the worst case, every keyword is searched.
  std::string text;
  while (text.size() < 4096) text += "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod. ";
  // The 73-byte sentence is added 57 times, giving 4161 bytes, then cut to 4096. It is plain
  // ASCII, so the cut cannot split a character.
  text.resize(4096);
  classify(state, text);
}
BENCHMARK(BM_ClassifyFast_4KB);

void BM_ClassifyFast_ChatTurn(benchmark::State& state) {
  // A typical coding-assistant turn: the first keyword found belongs to a late group, so the
  // whole text is still searched for earlier ones.
  classify(state,
           "Refactor it to use std::accumulate with a 64-bit accumulator, keep the signature "
           "source-compatible for callers that pass std::vector<int>, and explain in two sentences "
           "why the initial value type matters for std::accumulate. Also mention whether "
           "std::reduce would be a better fit here and what changes with an execution policy.");
}
BENCHMARK(BM_ClassifyFast_ChatTurn);

}  // namespace

// Runs what the BENCHMARK lines registered during static initialization; a new function needs its
// own such line to be run.
BENCHMARK_MAIN();
