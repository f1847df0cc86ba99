#pragma once
// The API a request came in on, and the one place that turns the chat service's traffic into
// that API: the remote request for the plan's upstream (native, translated or as planned),
// and every answer on its way back, whole or streamed. The rows are policy/api_bridge's.

#include <cstdint>
#include <string>

#include "api/chat.h"
#include "backend/client.h"
#include "config/config.h"
#include "policy/client_identity.h"
#include "transport/http_types.h"
#include "wire/headers.h"

namespace kestorin {

struct FrontDoor {
  WireApi api = WireApi::ChatCompletions;
  // Messages: the body and query exactly as received, for an upstream of the same API, and
  // the client's headers (anthropic-version and anthropic-beta are passed on).
  std::string native_body;
  std::string query;
  http::HeaderList client_headers;
};

// The request to the plan's remote upstream, in the upstream's API.
http::OutboundRequest remote_request(const UpstreamSelection& upstream, const ClientIdentity& identity,
                                     const ChatCompletionRequest& request, const FrontDoor& door);

// The headers of an upstream's answer a client of `door` gets besides the rate-limit headers
// every answer carries: a Messages client those its SDK reads (retry-after, that API's own
// rate limits and request id); a chat client none, as on the chat route.
http::HeaderList door_headers(const FrontDoor& door, const http::HeaderList& upstream);

// A whole answer from an upstream of API `from`, in the client's API, with `extra` headers
// (door_headers(); none for the local LLM's). A 2xx body that is not an answer of `from`'s
// shape is relayed as it came.
transport::Response client_answer(const FrontDoor& door, WireApi from, transport::Response answer,
                                  http::HeaderList extra);

// An event-stream answer from an upstream of API `from` (its body already tapped), in the
// client's API, with `extra` headers as above. `model` names a translated message;
// `include_usage` asks for the usage chunk of a translated chat stream. An error status is
// translated whole, as JSON.
transport::Response client_stream(const FrontDoor& door, WireApi from, transport::Response answer,
                                  http::HeaderList extra, std::string model, bool include_usage);

}  // namespace kestorin
