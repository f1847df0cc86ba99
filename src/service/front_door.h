#pragma once
// The API a request came in on, and the one place that carries out what apis/bridge.h derives
// for its pair with the upstream's API: the remote request for the plan's upstream (as
// received, or the chat records in the upstream's API), and every answer on its way back,
// whole or streamed, in the client's API.

#include <cstdint>
#include <optional>
#include <string>

#include "api/chat.h"
#include "apis/api_spec.h"
#include "apis/table.h"
#include "backend/client.h"
#include "config/config.h"
#include "policy/client_identity.h"
#include "transport/http_types.h"
#include "wire/headers.h"

namespace kestorin {

struct FrontDoor {
  const ApiSpec* api = &canonical_api();
  // The body exactly as received, when the door kept it, with the target's query: what an
  // upstream of the same API is sent.
  std::optional<std::string> as_received;
  std::string query;
  // The client's headers an upstream of its API is given (ApiSpec::kept_header_prefix).
  http::HeaderList client_headers;
};

// The door of `api` for `request`, which keeps `as_received`.
FrontDoor front_door(const ApiSpec& api, const transport::Request& request, std::optional<std::string> as_received);

// The client's headers an upstream of `api` is given.
http::HeaderList kept_headers(const ApiSpec& api, const http::HeaderList& headers);

// "?..." of a request target, or nothing.
std::string query_of(std::string_view target);

// The request to the plan's remote upstream, in the upstream's API.
http::OutboundRequest remote_request(const UpstreamSelection& upstream, const ClientIdentity& identity,
                                     const ChatCompletionRequest& request, const FrontDoor& door);

// The headers of an upstream's answer a client of `door` gets besides the rate-limit headers
// every answer carries (ApiSpec::answer_headers).
http::HeaderList door_headers(const FrontDoor& door, const http::HeaderList& upstream);

// A whole answer from an upstream of API `from`, in the client's API, with `extra` headers
// (door_headers(); none for the local LLM's). A 2xx body that is not an answer of `from`'s
// shape is relayed as it came.
transport::Response client_answer(const FrontDoor& door, const ApiSpec& from, transport::Response answer,
                                  http::HeaderList extra);

// An event-stream answer from an upstream of API `from` (its body already tapped), in the
// client's API, with `extra` headers as above. `model` names a translated message;
// `include_usage` asks for the usage chunk of a translated chat stream. An error status is
// translated whole, as JSON.
transport::Response client_stream(const FrontDoor& door, const ApiSpec& from, transport::Response answer,
                                  http::HeaderList extra, std::string model, bool include_usage);

}  // namespace kestorin
