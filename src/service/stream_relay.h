#pragma once
// The two shapes of a streamed request's answer: the upstream's event stream relayed
// through the usage tap, and an answer read whole that is passed through as JSON.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "backend/client.h"
#include "policy/chat_route.h"
#include "policy/sse_scanner.h"
#include "policy/stats.h"
#include "transport/http_types.h"

namespace kestorin {

// The upstream's status, the event-stream headers with its rate-limit headers, and its body
// through the tap, which records usage under `tap_model` (and `profile`) and `route` from
// events of `shape`, and a break against `upstream` (a metric label).
transport::Response relay_event_stream(http::BackendResponse response, std::shared_ptr<SharedStats> stats,
                                       std::string tap_model, ChatRoute route, std::string_view upstream,
                                       std::optional<std::string> profile,
                                       UsageShape shape = UsageShape::ChatCompletions);

// The status and the body as read, typed as JSON; no other header.
transport::Response pass_through(unsigned status, std::string body);

// A body that cannot be read counts as empty: the status alone still says enough.
boost::asio::awaitable<std::string> read_body_or_empty(http::BackendResponse& response);

}  // namespace kestorin
