#pragma once
// Requests translated between the two APIs, both ways, as pure functions on the records.
//
// Messages -> chat-completions (the local LLM, chat-completions upstreams):
//   system string or text blocks      -> one system message (blocks joined by blank lines)
//   text / image blocks               -> text / image_url parts (base64 as a data: URL)
//   tool_use blocks                   -> the assistant message's tool_calls (input as JSON text)
//   tool_result blocks                -> tool messages before the rest of their user turn;
//                                        content arrays give their text, is_error an "Error: " prefix
//   thinking / redacted_thinking      -> dropped
//   tools (input_schema)              -> function tools; tools of a server type are dropped
//   tool_choice auto/any/tool/none    -> "auto" / "required" / the function / "none";
//                                        disable_parallel_tool_use -> parallel_tool_calls false
//   stop_sequences, max_tokens, temperature, top_p, top_k, metadata.user_id
//                                     -> stop, max_tokens, temperature, top_p, top_k, user
//   cache_control, thinking and other keys of the API -> dropped
//
// chat-completions -> Messages (chat clients whose model a Messages upstream serves): the
// same table read backwards; system and developer messages become "system", tool messages
// tool_result blocks, consecutive turns of one role one turn; a missing max_tokens becomes
// kDefaultMessagesMaxTokens (the Messages API requires one); keys it does not know are
// dropped (the Messages API refuses them).

#include <cstdint>
#include <string>

#include "api/chat.h"
#include "apis/messages/request.h"

namespace kestorin {

inline constexpr std::uint32_t kDefaultMessagesMaxTokens = 4096;

ChatCompletionRequest chat_request_from_messages(const MessagesRequest& request);

std::string messages_body_from_chat(const ChatCompletionRequest& request);

}  // namespace kestorin
