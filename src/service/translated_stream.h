#pragma once
// Body sources that translate a streamed answer between the two APIs on its way to the
// client, wrapping the tapped upstream body: chunks are translated as they come, and a
// broken upstream ends a Messages stream with an error event.

#include <chrono>
#include <memory>
#include <string>

#include "common/limits.h"
#include "policy/messages_stream.h"
#include "service/outstanding_read.h"
#include "wire/body_source.h"

namespace kestorin {

// A Messages stream from a chat-completions one. Whenever the client has had nothing for
// `ping_interval` (the upstream still loading its model or thinking), a ping goes out and
// the upstream read in flight goes on.
class ChatToMessagesSource final : public BodySource {
 public:
  ChatToMessagesSource(BodySourcePtr inner, std::string id, std::string model,
                       std::chrono::steady_clock::duration ping_interval = limits::messages_ping_interval);
  boost::asio::awaitable<BodyItem> next() override;
  std::optional<BodyItem> ready() override;

 private:
  // message_start, once, before anything else.
  std::optional<BodyItem> start();
  // Translates one upstream item into `out`.
  void take(const BodyItem& item, std::string& out);
  BodyItem sent(std::string out);

  OutstandingRead read_;
  ChatToMessagesStream translator_;
  std::chrono::steady_clock::duration ping_interval_;
  std::chrono::steady_clock::time_point last_sent_;
  bool started_ = false;
  bool ended_ = false;  // nothing is left to give but the end
};

class MessagesToChatSource final : public BodySource {
 public:
  MessagesToChatSource(BodySourcePtr inner, std::uint64_t created, bool include_usage);
  boost::asio::awaitable<BodyItem> next() override;

 private:
  BodySourcePtr inner_;
  MessagesToChatStream translator_;
  bool ended_ = false;
};

// An error answer read whole (up to limits::upstream_answer_body) and given as one chunk,
// turned by `translate(status, body)` into the client's error shape.
class ErrorBodySource final : public BodySource {
 public:
  using Translate = std::string (*)(unsigned status, std::string_view body);
  ErrorBodySource(BodySourcePtr inner, unsigned status, Translate translate);
  boost::asio::awaitable<BodyItem> next() override;

 private:
  BodySourcePtr inner_;
  unsigned status_;
  Translate translate_;
  bool ended_ = false;
};

}  // namespace kestorin
