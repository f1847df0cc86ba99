#pragma once
// Streamed answers translated between the Messages API and chat-completions: the two
// StreamTranslations of this API, state machines fed the upstream's bytes in pieces of any
// size, each appending the client's events to `out`. Pure: the service wraps them as a body
// source.
//
// chat-completions chunks -> Messages events:
//   (at once)            message_start (usage 0 so far), ping: the client sees the answer begin
//                        while the model is still reading the prompt
//   (while it waits)     ping, written by the caller whenever the upstream is silent for long
//   delta.reasoning_content / reasoning -> a thinking block, thinking_delta
//   delta.content        -> a text block, text_delta
//   delta.tool_calls[i]  -> a tool_use block per tool-call index (id and name from its first
//                           fragment), input_json_delta with each arguments fragment exactly as
//                           streamed; a fragment for a call whose block is closed still goes
//                           to that block's index, never dropped
//   a new kind of block closes the open one (content_block_stop)
//   finish_reason        -> the stop_reason of message_delta (tool_use once a tool call came,
//                           unless the answer was cut short or filtered)
//   usage (the include_usage chunk) -> the usage of message_delta
//   [DONE], or the end after a finish_reason -> content_block_stop, message_delta, message_stop
//   {"error":...} data, an end before any finish_reason, an event past the size limit, or a
//   broken upstream (fail) -> an `error` event, and nothing after it
//
// Messages events -> chat-completions chunks:
//   message_start        -> the role chunk (id and model from it)
//   tool_use block start -> a tool_calls chunk with its id and name, by tool-call index
//   text_delta / thinking_delta / input_json_delta -> content / reasoning_content / arguments
//   message_delta        -> the finish_reason chunk
//   message_stop         -> the usage chunk (when asked for), then [DONE]
//   error event          -> a {"error":...} chunk, and nothing after it
//   ping, signature_delta, content_block_stop -> nothing

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>

#include "apis/messages/answer.h"
#include "apis/stream_translation.h"
#include "policy/sse_events.h"

namespace kestorin {

// One event's JSON at a time, parsed into memory reused from event to event.
class EventJson {
 public:
  EventJson();
  EventJson(const EventJson&) = delete;
  EventJson& operator=(const EventJson&) = delete;
  // Nothing when `data` is not one JSON value; the value lives until the next call.
  const boost::json::value* parse(std::string_view data);

 private:
  unsigned char scratch_[4096];
  boost::json::monotonic_resource storage_;
  boost::json::parser parser_;
  std::optional<boost::json::value> value_;
};

class ChatToMessagesStream final : public StreamTranslation {
 public:
  // `id` and `model` name the message in message_start.
  ChatToMessagesStream(std::string id, std::string model);

  // message_start and the first ping; call once, before anything else.
  void start(std::string& out) override;
  // A ping event, between any two events before the end: the client is told the answer
  // is still coming.
  void ping(std::string& out) const override;
  void feed(std::string_view bytes, std::string& out) override;
  // The upstream's body ended.
  void finish(std::string& out) override;
  // The upstream's body broke off; `message` says how.
  void fail(std::string_view message, std::string& out) override;
  // message_stop or an error event has been written: nothing more will be.
  bool done() const noexcept override { return done_; }
  // It was an error event.
  bool failed() const noexcept override { return failed_; }

 private:
  enum class Block { None, Text, Thinking, Tool };

  void on_data(std::string_view data, std::string& out);
  void open_block(Block kind, std::string_view start_json, std::string& out);
  void close_block(std::string& out);
  void delta(std::size_t index, std::string_view type, std::string_view field, std::string_view value,
             std::string& out);
  void end(std::string& out);
  void error(std::string_view type, std::string_view message, std::string& out);

  std::string id_;
  std::string model_;
  SseEventSplitter events_;
  EventJson json_;
  Block open_ = Block::None;
  std::size_t open_index_ = 0;
  std::size_t blocks_ = 0;
  std::vector<std::pair<std::uint64_t, std::size_t>> tool_blocks_;  // tool-call index -> block index
  std::optional<std::string> stop_reason_;
  MessagesUsage usage_;
  bool done_ = false;
  bool failed_ = false;
};

class MessagesToChatStream final : public StreamTranslation {
 public:
  // `created` stamps every chunk; `include_usage` adds the usage chunk before [DONE].
  MessagesToChatStream(std::uint64_t created, bool include_usage);

  void feed(std::string_view bytes, std::string& out) override;
  // [DONE] or an error chunk has been written: nothing more will be.
  bool done() const noexcept override { return done_; }
  bool failed() const noexcept override { return failed_; }
  // A chat stream starts with its first chunk, has no pings, and ends as its upstream's
  // did: these write nothing.
  void start(std::string&) override {}
  void ping(std::string&) const override {}
  void finish(std::string&) override {}
  void fail(std::string_view, std::string&) override {}

 private:
  void on_event(std::string_view data, std::string& out);
  void chunk_head(std::string& out);
  void error_chunk(std::string_view message, std::string_view type, std::string& out);

  std::uint64_t created_;
  bool include_usage_;
  SseEventSplitter events_;
  EventJson json_;
  std::string id_;
  std::string model_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> tool_index_;  // block index -> tool-call index
  MessagesUsage usage_;
  bool done_ = false;
  bool failed_ = false;
};

}  // namespace kestorin
