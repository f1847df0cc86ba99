/*
 * Turns an upstream's response into the transport's own, either with a live stream as its body or
 * with a string that is already complete. The live form hands the backend's body to an
 * SseTapStream, which the returned response then owns.
 */
#include "service/stream_relay.h"

#include <utility>

#include "transport/intake.h"
#include "policy/stream_plan.h"
#include "service/sse_tap.h"

namespace kestorin {

transport::Response relay_event_stream(http::BackendResponse response, std::shared_ptr<SharedStats> stats,
                                       std::string tap_model, ChatRoute route, std::string_view upstream,
                                       std::optional<std::string> profile, UsageShape shape) {
  transport::Response r;
  // Status and headers are read first, before into_stream takes the body out of the response.
  r.status = response.status();
  r.headers = event_stream_headers(response.head().headers);
  r.stream = std::make_unique<SseTapStream>(response.into_stream(), std::move(stats), std::move(tap_model),
                                            route, upstream, std::move(profile), shape);
  return r;
}

transport::Response pass_through(unsigned status, std::string body) {
  return transport::json_response(status, std::move(body));
}

boost::asio::awaitable<std::string> read_body_or_empty(http::BackendResponse& response) {
  auto body = co_await response.read_all();
  co_return body ? std::move(*body) : std::string();
}

}  // namespace kestorin
