// Any body either fails to parse or is kept as it came and translates without fault: the
// chat request made of it is one the chat reader takes back unchanged, and that request's
// Messages form is one the Messages reader takes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/chat.h"
#include "apis/messages/request.h"
#include "apis/messages/translate.h"
#include "apis/messages/usage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  for (auto endpoint : {kestorin::MessagesEndpoint::Create, kestorin::MessagesEndpoint::CountTokens}) {
    auto parsed = kestorin::parse_messages_request(body, endpoint);
    if (!parsed) continue;
    if (parsed->raw != body) std::abort();
    (void)kestorin::estimate_input_tokens(*parsed);
    const kestorin::ChatCompletionRequest chat = kestorin::chat_request_from_messages(*parsed);
    const std::string chat_json = kestorin::to_json(chat);
    auto reread = kestorin::parse_chat_request(chat_json);
    if (!reread || kestorin::to_json(*reread) != chat_json) std::abort();
    if (!kestorin::parse_messages_request(kestorin::messages_body_from_chat(chat), kestorin::MessagesEndpoint::Create)) {
      std::abort();
    }
  }
  return 0;
}
