/*
 * Carries a request from the client's API to the upstream's and the answer back. front_door()
 * captures what the client sent, remote_request() turns that or the parsed chat records into the
 * outbound call, and client_answer() or client_stream() returns the result in the client's API.
 * Both answer functions ask answer_bridge() about the pair of APIs first and leave the body alone
 * when it says as_is().
 */
#include "service/front_door.h"

#include <atomic>
#include <chrono>
#include <iterator>

#include "apis/bridge.h"
#include "common/ascii.h"
#include "service/translated_stream.h"

namespace kestorin {

namespace {

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// What a translated answer is stamped with: the time, and a count that makes ids unique.
AnswerContext answer_context(std::string model, bool include_usage) {
  // Shared by all threads. Relaxed order is enough, since the serials need to be distinct but
  // order no other memory.
  static std::atomic<std::uint64_t> serial{0};
  // Read once so that both times describe the same instant: 1700000000.25 s gives created
  // 1700000000 and unix_micros 1700000000250000.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  AnswerContext context;
  context.model = std::move(model);
  context.created = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  context.unix_micros =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
  context.serial = serial.fetch_add(1, std::memory_order_relaxed);
  context.include_usage = include_usage;
  return context;
}

// Turns the headers of an event stream into those of a JSON document. It rewrites a content-type
// that is present but adds none, and drops the two headers about caching and buffering.
void set_json_type(transport::Response& response) {
  for (auto& [name, value] : response.headers) {
    if (iequals_ascii(name, "content-type")) value = "application/json";
  }
  std::erase_if(response.headers, [](const http::Header& h) {
    return iequals_ascii(h.first, "cache-control") || iequals_ascii(h.first, "x-accel-buffering");
  });
}

void add_headers(transport::Response& answer, http::HeaderList extra) {
  if (extra.empty()) return;
  answer.headers.insert(answer.headers.end(), std::make_move_iterator(extra.begin()),
                        std::make_move_iterator(extra.end()));
}

}  // namespace

// The question mark is kept, so the result can be appended to a URL as it is: "/v1/x?a=1" gives
// "?a=1".
std::string query_of(std::string_view target) {
  const std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string() : std::string(target.substr(q));
}

http::HeaderList kept_headers(const ApiSpec& api, const http::HeaderList& headers) {
  http::HeaderList kept;
  // Each string starts with an empty prefix, so without this test an API that keeps nothing would
  // pass on all the client's headers.
  if (api.kept_header_prefix.empty()) return kept;
  for (const auto& h : headers) {
    if (h.first.starts_with(api.kept_header_prefix)) kept.push_back(h);
  }
  return kept;
}

FrontDoor front_door(const ApiSpec& api, const transport::Request& request, std::optional<std::string> as_received) {
  FrontDoor door;
  door.api = &api;
  // The query belongs to the raw body: remote_request() appends it only when that body is sent.
  if (as_received) door.query = query_of(request.target);
  door.as_received = std::move(as_received);
  door.client_headers = kept_headers(api, request.headers);
  return door;
}

http::OutboundRequest remote_request(const UpstreamSelection& upstream, const ClientIdentity& identity,
                                     const ChatCompletionRequest& request, const FrontDoor& door) {
  const ApiSpec& to = api_of(upstream.api);
  http::OutboundRequest outbound;
  outbound.url = to.endpoint(upstream.url);
  // APIs are compared by address, so each one must be a single ApiSpec object; a copy would count
  // as a different API.
  outbound.headers = to.upstream_headers(upstream, identity, door.api == &to, door.client_headers);
  // AsReceived dereferences as_received, so request_form() may choose it only when told that the
  // body was kept.
  switch (request_form(*door.api, to, door.as_received.has_value())) {
    case RequestForm::AsReceived:
      outbound.url += door.query;
      outbound.body = *door.as_received;
      break;
    case RequestForm::FromRecords:
      to.request_from_chat(request, outbound.body);
      break;
  }
  return outbound;
}

http::HeaderList door_headers(const FrontDoor& door, const http::HeaderList& upstream) {
  http::HeaderList kept;
  if (door.api->answer_headers) door.api->answer_headers(upstream, kept);
  return kept;
}

transport::Response client_answer(const FrontDoor& door, const ApiSpec& from, transport::Response answer,
                                  http::HeaderList extra) {
  // Added before the early return, so an answer that needs no translation carries them too.
  add_headers(answer, std::move(extra));
  const AnswerBridge bridge = answer_bridge(*door.api, from);
  if (bridge.as_is()) return answer;
  std::optional<std::string> body;
  if (!is_success(answer.status)) {
    body = bridge_error(bridge, answer.status, answer.body);
  } else {
    // A whole answer names its own model.
    body = bridge_answer(bridge, answer.body, answer_context({}, false));
  }
  // Without a translation the body stays as it came, yet the headers are still set to JSON.
  if (body) answer.body = std::move(*body);
  set_json_type(answer);
  return answer;
}

transport::Response client_stream(const FrontDoor& door, const ApiSpec& from, transport::Response answer,
                                  http::HeaderList extra, std::string model, bool include_usage) {
  add_headers(answer, std::move(extra));
  const AnswerBridge bridge = answer_bridge(*door.api, from);
  if (bridge.as_is()) {
    if (door.api->stream_errors_as_json && !is_success(answer.status)) set_json_type(answer);
    return answer;
  }
  // Checked before a translation is made: an error body is no event stream, so it goes to
  // ErrorBodySource with its status.
  if (!is_success(answer.status)) {
    answer.stream = std::make_unique<ErrorBodySource>(std::move(answer.stream), answer.status, bridge);
    set_json_type(answer);
    return answer;
  }
  auto translation = bridge_stream(bridge, answer_context(std::move(model), include_usage));
  // Both sources take over the upstream's stream and the translation; an API with a keep_alive
  // setting gets the source that is also given that setting.
  if (door.api->keep_alive) {
    answer.stream =
        std::make_unique<KeptAliveSource>(std::move(answer.stream), std::move(translation), *door.api->keep_alive);
  } else {
    answer.stream = std::make_unique<TranslatedSource>(std::move(answer.stream), std::move(translation));
  }
  return answer;
}

}  // namespace kestorin
