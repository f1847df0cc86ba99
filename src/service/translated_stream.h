#pragma once
// Body sources that translate a streamed answer between the two APIs on its way to the
// client, wrapping the tapped upstream body: chunks are translated as they come, and a
// broken upstream ends a Messages stream with an error event.

#include <memory>
#include <string>

#include "policy/messages_stream.h"
#include "wire/body_source.h"

namespace kestorin {

class ChatToMessagesSource final : public BodySource {
 public:
  ChatToMessagesSource(BodySourcePtr inner, std::string id, std::string model);
  boost::asio::awaitable<BodyItem> next() override;

 private:
  BodySourcePtr inner_;
  ChatToMessagesStream translator_;
  bool started_ = false;
  bool ended_ = false;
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
