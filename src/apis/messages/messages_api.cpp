/*
 * Adapts the Messages reader, translators and header code to the function signatures of the API
 * table. A request body is parsed once: chat records are made from the parse and the original text
 * is moved out beside them, so both forms are at hand when the upstream is known. Answers and
 * streams pass through small wrappers that take what they need from AnswerContext. The adapters
 * share no state; a token count carries its own parse along in a closure.
 */
#include "apis/messages/messages_api.h"

#include <utility>

#include <fmt/format.h>

#include "apis/messages/answer.h"
#include "apis/messages/headers.h"
#include "apis/messages/request.h"
#include "apis/messages/stream.h"
#include "apis/messages/translate.h"
#include "apis/messages/usage.h"
#include "common/json_write.h"
#include "common/limits.h"

namespace kestorin {

namespace {

// Any fault of the body is this API's 400.
Result<MessagesRequest, ReadFault> parse(std::string body, MessagesEndpoint endpoint) {
  auto parsed = parse_messages_request(std::move(body), endpoint);
  if (!parsed) return Unexpected(ReadFault{Refusal::Shape, std::move(parsed.error().message)});
  return std::move(*parsed);
}

Result<DoorRequest, ReadFault> read(std::string body) {
  auto parsed = parse(std::move(body), MessagesEndpoint::Create);
  if (!parsed) return Unexpected(std::move(parsed.error()));
  // The records are made before raw is moved out, so the translation sees the parse whole.
  ChatCompletionRequest chat = chat_request_from_messages(*parsed);
  return DoorRequest{std::move(chat), std::move(parsed->raw)};
}

Result<SideRequest, ReadFault> read_count_tokens(std::string body) {
  auto parsed = parse(std::move(body), MessagesEndpoint::CountTokens);
  if (!parsed) return Unexpected(std::move(parsed.error()));
  ChatCompletionRequest chat = chat_request_from_messages(*parsed);
  // Moved out before the closure captures the parse, so the body is not held twice. The estimate
  // therefore has to work from the other fields of the request, not from raw.
  std::string raw = std::move(parsed->raw);
  // The parse is kept for the estimate, which a forwarded request never needs.
  auto estimate = [parsed = std::move(*parsed)] {
    std::string answer = "{\"input_tokens\":";
    json::append_uint(answer, estimate_input_tokens(parsed));
    answer.push_back('}');
    return answer;
  };
  return SideRequest{DoorRequest{std::move(chat), std::move(raw)}, std::move(estimate)};
}

// Answered here with an estimate (usage.h) unless a Messages upstream serves the model:
// never sent to a chat-completions upstream.
constexpr SideRoute kSideRoutes[] = {
    {"/v1/messages/count_tokens", "count_tokens", "/count_tokens", &read_count_tokens},
};

// Both refusals and later errors end here, so the type always follows from the status: 413 gives
// request_too_large, and 415, which has no entry of its own, gives invalid_request_error.
ErrorHttpResponse error(unsigned status, std::string_view message) {
  return ErrorHttpResponse{status, "application/json", messages_error_body(messages_error_type(status), message)};
}

// The first two cases have fixed texts and ignore `message`; the two body faults leave the switch
// and share the 400 with the reader's message.
ErrorHttpResponse refuse(Refusal why, std::string_view message) {
  switch (why) {
    case Refusal::TooLarge:
      return error(413, "Request exceeds the maximum allowed number of bytes");
    case Refusal::NotJson:
      return error(415, "Expected request with `Content-Type: application/json`");
    case Refusal::Syntax:
    case Refusal::Shape:
      break;
  }
  return error(400, message);
}

ErrorHttpResponse error_answer(const Error& e) { return error(e.status(), e.display()); }

std::optional<std::string> answer_from_chat(std::string_view body, const AnswerContext& context) {
  return messages_answer_from_chat(body, context.model);
}

std::optional<std::string> answer_to_chat(std::string_view body, const AnswerContext& context) {
  return chat_answer_from_messages(body, context.created);
}

// Unique within the process and across restarts, which is all a message id needs.
std::string message_id(const AnswerContext& context) {
  // Twelve digits is a minimum width for the time, while the mask holds the serial to exactly six:
  // serial 0x1000001 is written as 000001. Two ids are equal only when the microsecond and the low
  // 24 bits of the serial both match.
  return fmt::format("msg_kst{:012x}{:06x}", context.unix_micros, context.serial & 0xFFFFFF);
}

// A stream gets a newly made id, whereas a whole answer derives its id from the chat answer's.
std::unique_ptr<StreamTranslation> stream_from_chat(const AnswerContext& context) {
  return std::make_unique<ChatToMessagesStream>(message_id(context), context.model);
}

std::unique_ptr<StreamTranslation> stream_to_chat(const AnswerContext& context) {
  return std::make_unique<MessagesToChatStream>(context.created, context.include_usage);
}

// The path is simply appended, so the base should carry the version and no trailing slash: a base
// ending in /v1 gives /v1/messages.
std::string endpoint(std::string_view base_url) {
  std::string url(base_url);
  url += "/messages";
  return url;
}

// Appends, so anything already in `body` stays in front.
void request_from_chat(const ChatCompletionRequest& request, std::string& body) {
  body += messages_body_from_chat(request);
}

}  // namespace

// The kept prefix covers both headers that messages_upstream_headers looks up among the client's,
// anthropic-version and anthropic-beta, so the two have to change together.
const ApiSpec messages_api{
    .name = "messages",
    .log_name = "Messages request",
    .path = "/v1/messages",
    .side_routes = kSideRoutes,
    .read = &read,
    .key_header = kApiKeyHeader,
    .kept_header_prefix = "anthropic-",
    .refuse = &refuse,
    .error_answer = &error_answer,
    .answer_headers = &append_messages_client_headers,
    .stream_errors_as_json = true,
    .keep_alive = limits::messages_ping_interval,
    .answer_from_chat = &answer_from_chat,
    .error_from_chat = &messages_error_from_chat,
    .stream_from_chat = &stream_from_chat,
    .endpoint = &endpoint,
    .upstream_headers = &messages_upstream_headers,
    .request_from_chat = &request_from_chat,
    .answer_to_chat = &answer_to_chat,
    .error_to_chat = &chat_error_from_messages,
    .stream_to_chat = &stream_to_chat,
    .answer_usage = &usage_from_messages_body,
    .stream_usage = kMessagesUsageShape,
};

}  // namespace kestorin
