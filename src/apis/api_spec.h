#pragma once
// What a wire API is: everything the proxy does differently for one API, as the clients that
// call it and the upstreams that speak it see it. Chat-completions is the canonical API: the
// plan works on its records (api/chat.h) and the local LLM speaks it; every other API
// translates to and from it, so what a pair of APIs does is derived (apis/bridge.h), never
// listed. One ApiSpec per API, in the API's own folder; the table (apis/table.h) lists them.
// Pure: the service carries out what these say.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/chat.h"
#include "api/error.h"
#include "apis/stream_translation.h"
#include "common/result.h"
#include "config/config.h"
#include "policy/client_identity.h"
#include "policy/completion_usage.h"
#include "policy/sse_scanner.h"
#include "wire/headers.h"

namespace kestorin {

// A request as its front door read it.
struct DoorRequest {
  ChatCompletionRequest chat;              // what the plan works on: the request or its translation
  std::optional<std::string> as_received;  // the body exactly as it came, for an upstream of the same API
};

// Why a front door does not take a body, in the order the checks run: its size, its type,
// then what its reader says.
enum class Refusal { TooLarge, NotJson, Syntax, Shape };

struct ReadFault {
  Refusal why = Refusal::Shape;
  std::string message;  // the reader's own words
};

// What a translated answer is stamped with.
struct AnswerContext {
  std::string model;             // the model asked for, for an answer that names none
  std::uint64_t created = 0;     // Unix seconds
  std::uint64_t unix_micros = 0; // with `serial`, what ids unique across restarts are made of
  std::uint64_t serial = 0;      // a count within the process
  bool include_usage = false;    // the client asked for a stream's usage
};

// A request of a route answered beside the plan.
struct SideRequest {
  DoorRequest request;  // its chat form is what the origin guard reads
  // The JSON answer given here when no upstream of the API serves it, worked out only then.
  std::function<std::string()> local_answer;
};

// A route an API has beside the one that is planned (the Messages API's count_tokens):
// forwarded as it came to an upstream of the API that serves the model, answered here with
// `local_answer` otherwise.
struct SideRoute {
  std::string_view path;
  std::string_view name;             // the endpoint's name in x-kestorin-route and the log
  std::string_view upstream_suffix;  // after the API's endpoint on such an upstream
  Result<SideRequest, ReadFault> (*read)(std::string body);
};

struct ApiSpec {
  // ---- Its names.
  std::string_view name;      // what an upstream's `api:` says
  std::string_view log_name;  // what the request log calls one of its requests

  // ---- Clients call it.
  std::string_view path;                   // the route that is planned and run
  std::span<const SideRoute> side_routes;  // the routes answered beside it
  Result<DoorRequest, ReadFault> (*read)(std::string body);
  std::string_view key_header;             // where the key may come besides authorization ("": none)
  std::string_view kept_header_prefix;     // the client's headers an upstream of the API is given ("": none)
  // A refused body in its error shape (null: the transport's plain-text answers,
  // transport/intake.h), and every other failure.
  ErrorHttpResponse (*refuse)(Refusal why, std::string_view message);
  ErrorHttpResponse (*error_answer)(const Error& error);
  // The headers of a remote upstream's answer a client of it gets besides the rate-limit ones
  // (null: none).
  void (*answer_headers)(const http::HeaderList& upstream, http::HeaderList& out);
  // An error answer to a streamed request is typed JSON when relayed as it came (the chat
  // route keeps the event-stream type).
  bool stream_errors_as_json = false;
  // A translated stream tells its client at once that the answer is coming, pings it after
  // this long without an event, and ends a broken upstream with an event of its own; without
  // it a translated stream ends, or breaks, as its upstream's did.
  std::optional<std::chrono::steady_clock::duration> keep_alive;
  // Chat-completions answers translated for its clients (null on the canonical row). A whole
  // answer that is not one of chat-completions gives nothing and is relayed as it came.
  std::optional<std::string> (*answer_from_chat)(std::string_view body, const AnswerContext& context);
  std::string (*error_from_chat)(unsigned status, std::string_view body);
  std::unique_ptr<StreamTranslation> (*stream_from_chat)(const AnswerContext& context);

  // ---- Upstreams speak it.
  // The endpoint under an upstream's base URL, used as configured (a trailing slash included).
  std::string (*endpoint)(std::string_view base_url);
  // `client_speaks_it`: the client's API is this one; `client_headers` are the ones its door
  // kept.
  http::HeaderList (*upstream_headers)(const UpstreamSelection& upstream, const ClientIdentity& identity,
                                       bool client_speaks_it, const http::HeaderList& client_headers);
  // The chat records as a request of this API, appended to `body`.
  void (*request_from_chat)(const ChatCompletionRequest& request, std::string& body);
  // Its answers translated into chat-completions (null on the canonical row).
  std::optional<std::string> (*answer_to_chat)(std::string_view body, const AnswerContext& context);
  std::string (*error_to_chat)(unsigned status, std::string_view body);
  std::unique_ptr<StreamTranslation> (*stream_to_chat)(const AnswerContext& context);
  // The usage its whole answers and its streams carry, as the statistics count it.
  std::optional<CompletionUsage> (*answer_usage)(std::string_view body);
  UsageShape stream_usage;
};

}  // namespace kestorin
