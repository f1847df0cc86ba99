#include "service/front_door.h"

#include <atomic>
#include <chrono>
#include <iterator>

#include <fmt/format.h>

#include "api/messages.h"
#include "common/ascii.h"
#include "common/unix_time.h"
#include "policy/api_bridge.h"
#include "policy/messages_answer.h"
#include "policy/messages_translate.h"
#include "policy/upstream_request.h"
#include "service/translated_stream.h"

namespace kestorin {

namespace {

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// Unique within the process and across restarts, which is all a message id needs.
std::string new_message_id() {
  static std::atomic<std::uint64_t> counter{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return fmt::format("msg_kst{:012x}{:06x}", std::chrono::duration_cast<std::chrono::microseconds>(now).count(),
                     counter.fetch_add(1, std::memory_order_relaxed) & 0xFFFFFF);
}

void set_json_type(transport::Response& response) {
  for (auto& [name, value] : response.headers) {
    if (iequals_ascii(name, "content-type")) value = "application/json";
  }
  std::erase_if(response.headers, [](const http::Header& h) {
    return iequals_ascii(h.first, "cache-control") || iequals_ascii(h.first, "x-accel-buffering");
  });
}

}  // namespace

http::OutboundRequest remote_request(const UpstreamSelection& upstream, const ClientIdentity& identity,
                                     const ChatCompletionRequest& request, const FrontDoor& door) {
  const ApiBridge& bridge = api_bridge(door.api, upstream.api);
  http::OutboundRequest outbound;
  outbound.url = upstream_endpoint_url(upstream.url, upstream.api);
  if (upstream.api == WireApi::Messages) {
    outbound.headers = messages_upstream_headers(upstream, identity, door.api == WireApi::Messages, door.client_headers);
  } else {
    outbound.headers = upstream_headers(upstream, identity.client_auth);
  }
  switch (bridge.request) {
    case RequestForm::ChatRecords:
      write_chat_request(request, outbound.body);
      break;
    case RequestForm::MessagesFromChat:
      outbound.body = messages_body_from_chat(request);
      break;
    case RequestForm::AsReceived:
      outbound.url += door.query;
      outbound.body = door.native_body;
      break;
  }
  return outbound;
}

http::HeaderList door_headers(const FrontDoor& door, const http::HeaderList& upstream) {
  http::HeaderList kept;
  if (door.api == WireApi::Messages) append_messages_client_headers(upstream, kept);
  return kept;
}

namespace {

void add_headers(transport::Response& answer, http::HeaderList extra) {
  if (extra.empty()) return;
  answer.headers.insert(answer.headers.end(), std::make_move_iterator(extra.begin()),
                        std::make_move_iterator(extra.end()));
}

}  // namespace

transport::Response client_answer(const FrontDoor& door, WireApi from, transport::Response answer,
                                  http::HeaderList extra) {
  add_headers(answer, std::move(extra));
  const AnswerForm form = api_bridge(door.api, from).answer;
  if (form == AnswerForm::AsIs) return answer;
  std::optional<std::string> body;
  if (!is_success(answer.status)) {
    body = form == AnswerForm::ChatToMessages ? messages_error_from_chat(answer.status, answer.body)
                                              : chat_error_from_messages(answer.status, answer.body);
  } else if (form == AnswerForm::ChatToMessages) {
    body = messages_answer_from_chat(answer.body, "");
  } else {
    body = chat_answer_from_messages(answer.body, unix_seconds_now());
  }
  if (body) answer.body = std::move(*body);
  set_json_type(answer);
  return answer;
}

transport::Response client_stream(const FrontDoor& door, WireApi from, transport::Response answer,
                                  http::HeaderList extra, std::string model, bool include_usage) {
  add_headers(answer, std::move(extra));
  const AnswerForm form = api_bridge(door.api, from).answer;
  if (form == AnswerForm::AsIs) {
    // A Messages upstream's error is JSON, whatever the chat route's rule would call it.
    if (door.api == WireApi::Messages && !is_success(answer.status)) set_json_type(answer);
    return answer;
  }
  if (!is_success(answer.status)) {
    answer.stream = std::make_unique<ErrorBodySource>(
        std::move(answer.stream), answer.status,
        form == AnswerForm::ChatToMessages ? &messages_error_from_chat : &chat_error_from_messages);
    set_json_type(answer);
    return answer;
  }
  if (form == AnswerForm::ChatToMessages) {
    answer.stream = std::make_unique<ChatToMessagesSource>(std::move(answer.stream), new_message_id(), std::move(model));
  } else {
    answer.stream = std::make_unique<MessagesToChatSource>(std::move(answer.stream), unix_seconds_now(), include_usage);
  }
  return answer;
}

}  // namespace kestorin
