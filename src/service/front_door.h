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

// A whole answer from an upstream of API `from`, in the client's API. A 2xx body that is
// not an answer of `from`'s shape is relayed as it came.
transport::Response client_answer(const FrontDoor& door, WireApi from, transport::Response answer);

// An event-stream answer from an upstream of API `from` (its body already tapped), in the
// client's API. `model` names a translated message; `include_usage` asks for the usage
// chunk of a translated chat stream. An error status is translated whole, as JSON.
transport::Response client_stream(const FrontDoor& door, WireApi from, transport::Response answer,
                                  std::string model, bool include_usage);

}  // namespace kestorin
