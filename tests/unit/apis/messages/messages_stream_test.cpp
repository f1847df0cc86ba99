// The stream translations both ways, fed a recorded stream whole, split at every byte, and
// byte by byte: the client's events are the same every time.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "apis/messages/stream.h"

namespace kestorin {
namespace {

// Feeds recorded streams to ChatToMessagesStream and MessagesToChatStream and compares the text
// they write. Inputs and expected outputs are built from ev, a named event, and chunk, a bare data
// line, both closed by the blank line that ends a server-sent event. expect_wherever_split passes
// the same bytes in different pieces, so what a translation remembers between feed calls must not
// show in its output. The other tests cover the endings: complete, cut off, reported as an error,
// or stopped by a limit.
std::string ev(std::string_view name, std::string_view json) {
  return "event: " + std::string(name) + "\ndata: " + std::string(json) + "\n\n";
}

// Chat-completions streams have no event names, so the data line stands alone.
std::string chunk(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

// A local server's answer: reasoning, text, two tool calls (the second's arguments in three
// fragments, one of them split inside an escape), the finish, the usage chunk, [DONE]; one
// line ends in CRLF.
const std::string kChatStream =
    chunk(R"({"id":"c1","choices":[{"index":0,"delta":{"role":"assistant","reasoning_content":"Hm"}}]})") +
    chunk(R"({"id":"c1","choices":[{"index":0,"delta":{"content":"Hi \u00e9"}}]})") +
    chunk(R"({"id":"c1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"ls","arguments":""}}]}}]})") +
    chunk(R"({"id":"c1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"p\":1}"}}]}}]})") +
    chunk(R"({"id":"c1","choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"name":"cat","arguments":"{\"f\":"}}]}}]})") +
    "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":1,\"function\":{\"arguments\":\"\\\"a\\\\\\\"b\"}}]}}]}\r\n\r\n" +
    chunk(R"({"id":"c1","choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":"\"}"}}]}}]})") +
    chunk(R"({"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})") +
    chunk(R"({"id":"c1","choices":[],"usage":{"prompt_tokens":20,"completion_tokens":7,"prompt_tokens_details":{"cached_tokens":5}}})") +
    "data: [DONE]\n\n";

const std::string kMessagesEvents =
    ev("message_start", R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"m","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}})") +
    ev("ping", R"({"type":"ping"})") +
    ev("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})") +
    ev("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Hm"}})") +
    ev("content_block_stop", R"({"type":"content_block_stop","index":0})") +
    ev("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})") +
    ev("content_block_delta", "{\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi \xc3\xa9\"}}") +
    ev("content_block_stop", R"({"type":"content_block_stop","index":1})") +
    ev("content_block_start", R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"call_a","name":"ls","input":{}}})") +
    ev("content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"p\":1}"}})") +
    ev("content_block_stop", R"({"type":"content_block_stop","index":2})") +
    ev("content_block_start", R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"call_b","name":"cat","input":{}}})") +
    ev("content_block_delta", R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{\"f\":"}})") +
    ev("content_block_delta", R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"\"a\\\"b"}})") +
    ev("content_block_delta", R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"\"}"}})") +
    ev("content_block_stop", R"({"type":"content_block_stop","index":3})") +
    ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"input_tokens":15,"cache_read_input_tokens":5,"output_tokens":7}})") +
    ev("message_stop", R"({"type":"message_stop"})");

// Passing false for finish leaves the upstream's body open, which shows that a stream completes on
// [DONE] alone.
std::string to_messages(const std::vector<std::string_view>& pieces, bool finish = true) {
  ChatToMessagesStream t("msg_1", "m");
  std::string out;
  t.start(out);
  for (auto p : pieces) t.feed(p, out);
  // After [DONE] this must add nothing: kMessagesEvents holds a single message_stop, although
  // finish is called by default.
  if (finish) t.finish(out);
  return out;
}

// `translate` of the input whole, split in two at every byte, and byte by byte.
template <class F>
void expect_wherever_split(std::string_view all, const std::string& expected, F translate) {
  // The whole input goes first, so a translation that is simply wrong is told apart from one that
  // breaks when split. ASSERT stops at the first difference instead of reporting one for every
  // cut.
  ASSERT_EQ(translate(std::vector<std::string_view>{all}), expected);
  // Both ends are included, so the first and last rounds pass one empty piece and feed has to
  // accept it.
  for (std::size_t i = 0; i <= all.size(); ++i) {
    ASSERT_EQ(translate(std::vector<std::string_view>{all.substr(0, i), all.substr(i)}), expected) << "split at " << i;
  }
  std::vector<std::string_view> bytes;
  // Single bytes put a boundary everywhere at once, which two pieces cannot do: a line end, an
  // escape or [DONE] is then spread over several calls. The pieces are views into the input, so
  // nothing is copied.
  for (std::size_t i = 0; i < all.size(); ++i) bytes.push_back(all.substr(i, 1));
  EXPECT_EQ(translate(bytes), expected);
}

TEST(ChatToMessagesStream, SameEventsWhereverTheChunksBreak) {
  expect_wherever_split(kChatStream, kMessagesEvents,
                        [](const std::vector<std::string_view>& pieces) { return to_messages(pieces); });
}

TEST(ChatToMessagesStream, EndingsAndFaults) {
  // What the output of every case opens with. The usage is zero here because a chat stream gives
  // its figures at the end, if at all.
  const std::string start =
      ev("message_start", R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"m","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}})") +
      ev("ping", R"({"type":"ping"})");
  // The block is left open on purpose. A normal ending adds content_block_stop after it, while an
  // error event follows it directly.
  const std::string text_open =
      ev("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
      ev("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})");
  const std::string text = chunk(R"({"choices":[{"index":0,"delta":{"content":"a"}}]})");
  // The message is pasted into the JSON without escaping, so it must not contain quotes or
  // backslashes.
  auto error = [](std::string_view message) {
    return ev("error", R"({"type":"error","error":{"type":"api_error","message":")" + std::string(message) + "\"}}");
  };
  struct Case {
    const char* name;
    std::string upstream;
    bool finish;  // the upstream's body ended (else it is still open)
    std::string expected;
  };
  // A finish reason or [DONE] is enough to complete an answer: length followed by the end of the
  // body gives max_tokens, and [DONE] alone gives end_turn. With neither, the end of the body is
  // an error. Text after an error chunk is ignored, so "a" appears once although it is sent twice.
  // An answer with no content goes straight to message_delta without any block. A tool call makes
  // stop read as tool_use, as it does in whole answers.
  const Case cases[] = {
      {"finish then end without [DONE]", text + chunk(R"({"choices":[{"index":0,"delta":{},"finish_reason":"length"}]})"),
       true,
       start + text_open + ev("content_block_stop", R"({"type":"content_block_stop","index":0})") +
           ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"max_tokens","stop_sequence":null},"usage":{"input_tokens":0,"output_tokens":0}})") +
           ev("message_stop", R"({"type":"message_stop"})")},
      {"[DONE] without a finish: end_turn", text + "data: [DONE]\n\n", false,
       start + text_open + ev("content_block_stop", R"({"type":"content_block_stop","index":0})") +
           ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"input_tokens":0,"output_tokens":0}})") +
           ev("message_stop", R"({"type":"message_stop"})")},
      {"end before any finish", text, true,
       start + text_open + error("the upstream's stream ended before the answer was complete")},
      {"an error chunk", text + chunk(R"({"error":{"message":"model crashed"}})") + text, false,
       start + text_open + error("model crashed")},
      {"content_filter", chunk(R"({"choices":[{"index":0,"delta":{},"finish_reason":"content_filter"}]})") + "data: [DONE]\n\n",
       false,
       start + ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"refusal","stop_sequence":null},"usage":{"input_tokens":0,"output_tokens":0}})") +
           ev("message_stop", R"({"type":"message_stop"})")},
      {"a tool call its server finished with stop",
       chunk(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"ls","arguments":"{}"}}]}}]})") +
           chunk(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})") + "data: [DONE]\n\n",
       false,
       start + ev("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"c1","name":"ls","input":{}}})") +
           ev("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{}"}})") +
           ev("content_block_stop", R"({"type":"content_block_stop","index":0})") +
           ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"input_tokens":0,"output_tokens":0}})") +
           ev("message_stop", R"({"type":"message_stop"})")},
      {"lines that are not chunks are skipped", ": keep-alive\n\ndata: not json\n\n" + text + "data: [DONE]\n\n", false,
       start + text_open + ev("content_block_stop", R"({"type":"content_block_stop","index":0})") +
           ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"input_tokens":0,"output_tokens":0}})") +
           ev("message_stop", R"({"type":"message_stop"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The upstream's text goes in as one piece, since the split points are covered by the test
    // above.
    EXPECT_EQ(to_messages({c.upstream}, c.finish), c.expected);
  }
}

// Here the caller reports the break through fail, unlike the cases above, where the translation
// finds the fault in what it is fed. The stream then counts as both done and failed, so a caller
// that waits for done alone stops too.
TEST(ChatToMessagesStream, ABrokenUpstreamEndsWithAnErrorEventAndNothingAfter) {
  ChatToMessagesStream t("msg_1", "m");
  std::string out;
  t.start(out);
  t.feed(chunk(R"({"choices":[{"index":0,"delta":{"content":"a"}}]})"), out);
  // Dropping what was written so far leaves only the output of fail to compare. The text block is
  // still open at this point, and no content_block_stop is expected for it.
  out.clear();
  t.fail("the upstream's stream broke off", out);
  EXPECT_EQ(out, ev("error", R"({"type":"error","error":{"type":"api_error","message":"the upstream's stream broke off"}})"));
  EXPECT_TRUE(t.done());
  EXPECT_TRUE(t.failed());
  out.clear();
  // On a healthy stream this would write message_delta and message_stop. After a failure it has to
  // write nothing, or the client would see a completed answer behind the error.
  t.feed("data: [DONE]\n\n", out);
  t.finish(out);
  EXPECT_EQ(out, "");
}

TEST(ChatToMessagesStream, AnEventPastTheLimitIsAnErrorNotABuffer) {
  ChatToMessagesStream t("msg_1", "m");
  std::string out;
  t.start(out);
  out.clear();
  // There is no line break in the piece, so the event never ends and the translation can only hold
  // it or give up.
  const std::string piece(64 * 1024, 'x');
  std::string fed = "data: ";
  // The count leaves out the "data: " prefix. The last round starts with sent at or below the
  // limit and takes the total past it, so the limit is crossed whatever its value, and the loop
  // stops early once the translation gives up.
  for (std::size_t sent = 0; sent <= limits::translated_event_max && !t.done(); sent += piece.size()) {
    // Only the first piece carries the field name; the later ones continue the same line.
    t.feed(sent == 0 ? fed + piece : piece, out);
  }
  EXPECT_TRUE(t.failed());
  // Earlier output was cleared, so the event found here comes from the oversized input. Its
  // message is left unchecked.
  EXPECT_NE(out.find("event: error\n"), std::string::npos);
}

// An upstream that numbers a new tool call in every chunk would grow the index without bound.
TEST(StreamTranslation, ToolCallsPastTheLimitEndTheStream) {
  std::string chat;
  std::string messages;
  // Running up to and including the limit makes one call more than is allowed, with indexes from 0
  // to the limit, so the last one is what ends the stream.
  for (std::size_t i = 0; i <= limits::translated_tool_calls_max; ++i) {
    // A new index starts a new call even though the id "c" repeats, so calls are told apart by
    // index here.
    chat += chunk(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":)" + std::to_string(i) +
                  R"(,"id":"c","function":{"name":"f"}}]}}]})");
    messages += ev("content_block_start", R"({"type":"content_block_start","index":)" + std::to_string(i) +
                                              R"(,"content_block":{"type":"tool_use","id":"t","name":"f"}})");
  }
  // This local hides the helper function of the same name until the end of the test. start is not
  // called, which does not matter because only the end of the output is compared.
  ChatToMessagesStream to_messages("msg_1", "m");
  std::string out;
  to_messages.feed(chat, out);
  EXPECT_TRUE(to_messages.failed());
  // The calls within the limit are relayed first, so the error is looked for at the end, where it
  // also shows that nothing follows it.
  EXPECT_TRUE(out.ends_with(ev("error", R"({"type":"error","error":{"type":"api_error","message":"the upstream started more tool calls than the proxy relays"}})")));
  MessagesToChatStream to_chat(1, true);
  out.clear();
  to_chat.feed(messages, out);
  EXPECT_TRUE(to_chat.failed());
  // The same limit and message hold in this direction, but the error is a chat chunk without an
  // event name, and no [DONE] comes after it.
  EXPECT_TRUE(out.ends_with(chunk(R"({"error":{"message":"the upstream started more tool calls than the proxy relays","type":"api_error","code":null}})")));
}

// ---- Messages -> chat-completions ----------------------------------------------------------

const std::string kAnthropicStream =
    ev("message_start", R"({"type":"message_start","message":{"id":"msg_9","type":"message","role":"assistant","model":"claude-x","content":[],"usage":{"input_tokens":10,"cache_read_input_tokens":4,"output_tokens":1}}})") +
    ev("ping", R"({"type":"ping"})") +
    ev("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})") +
    ev("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"ok"}})") +
    ev("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s"}})") +
    ev("content_block_stop", R"({"type":"content_block_stop","index":0})") +
    ev("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})") +
    "event: content_block_delta\r\ndata: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi\"}}\r\n\r\n" +
    ev("content_block_stop", R"({"type":"content_block_stop","index":1})") +
    ev("content_block_start", R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_1","name":"ls","input":{}}})") +
    ev("content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"p\":"}})") +
    ev("content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"1}"}})") +
    ev("content_block_stop", R"({"type":"content_block_stop","index":2})") +
    ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":6}})") +
    ev("message_stop", R"({"type":"message_stop"})");

// The shared opening of the chunks below, cut off inside the choices array: a chunk either adds
// its choice and closes the array or, for usage, closes it empty. The id and model come from
// message_start, and 77 is the time given to the constructor.
const std::string kHead = R"({"id":"msg_9","object":"chat.completion.chunk","created":77,"model":"claude-x","choices":[)";

// What kAnthropicStream has to become. The ping, the signature and the block stops give no chunk.
// The tool call has index 0 although its block has index 2, because chat numbers calls apart from
// other content. Usage joins two events: 10 input tokens and 4 read from the cache make 14 prompt
// tokens, and the 6 output tokens of message_delta replace the 1 of message_start, for a total of
// 20.
const std::string kChatChunks =
    chunk(kHead + R"({"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})") +
    chunk(kHead + R"({"index":0,"delta":{"reasoning_content":"ok"},"finish_reason":null}]})") +
    chunk(kHead + R"({"index":0,"delta":{"content":"Hi"},"finish_reason":null}]})") +
    chunk(kHead + R"({"index":0,"delta":{"tool_calls":[{"index":0,"id":"toolu_1","type":"function","function":{"name":"ls","arguments":""}}]},"finish_reason":null}]})") +
    chunk(kHead + R"({"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"p\":"}}]},"finish_reason":null}]})") +
    chunk(kHead + R"({"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]},"finish_reason":null}]})") +
    chunk(kHead + R"({"index":0,"delta":{},"finish_reason":"tool_calls"}]})") +
    chunk(kHead + R"(],"usage":{"prompt_tokens":14,"completion_tokens":6,"total_tokens":20,"prompt_tokens_details":{"cached_tokens":4}}})") +
    "data: [DONE]\n\n";

// Neither start nor finish is called: in this direction message_start opens the output and
// message_stop closes it with [DONE].
std::string to_chat(const std::vector<std::string_view>& pieces, bool include_usage = true) {
  // The 77 has to match the creation time written in kHead.
  MessagesToChatStream t(77, include_usage);
  std::string out;
  for (auto p : pieces) t.feed(p, out);
  return out;
}

TEST(MessagesToChatStream, SameChunksWhereverTheEventsBreak) {
  // One event of the input ends its lines in CRLF, so some of the cuts fall between the two
  // characters of a line end. The default keeps the usage chunk, which kChatChunks contains.
  expect_wherever_split(kAnthropicStream, kChatChunks,
                        [](const std::vector<std::string_view>& pieces) { return to_chat(pieces); });
}

TEST(MessagesToChatStream, UsageChunkOnlyWhenAskedAndErrorsEndTheStream) {
  const std::string without = to_chat({kAnthropicStream}, false);
  // Leaving out the usage chunk must not leave a usage key in any other chunk either, so the whole
  // output is searched.
  EXPECT_EQ(without.find("\"usage\""), std::string::npos);
  EXPECT_TRUE(without.ends_with("data: [DONE]\n\n"));

  MessagesToChatStream t(77, true);
  std::string out;
  // The message_stop arrives in the same call, right behind the error. On a healthy stream it
  // would produce [DONE].
  t.feed(ev("error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})") +
             ev("message_stop", R"({"type":"message_stop"})"),
         out);
  // Comparing the whole output shows that the error chunk is the last thing written and that no
  // [DONE] follows to make the answer look complete. The type is passed through as the upstream
  // named it.
  EXPECT_EQ(out, chunk(R"({"error":{"message":"Overloaded","type":"overloaded_error","code":null}})"));
  EXPECT_TRUE(t.failed());
}

}  // namespace
}  // namespace kestorin
