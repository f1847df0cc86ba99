#pragma once
// The Messages API front door: POST /v1/messages and /v1/messages/count_tokens. Intake in
// the chat route's order (413, 415, then the JSON), errors in the Messages error shape with
// the statuses that API uses; keys from x-api-key or authorization. A request is translated
// into chat-completions records and planned and run like a chat request (chat_handler.h),
// its answers coming back through the front door in the Messages API's shape.

#include <boost/asio/awaitable.hpp>

#include "service/app_state.h"
#include "transport/http_types.h"

namespace kestorin {

boost::asio::awaitable<transport::Response> messages_route(AppStatePtr state, transport::Request request);

// Forwarded to an upstream that speaks the Messages API; otherwise answered here with an
// estimate (policy/messages_usage.h), never sent to a chat-completions upstream.
boost::asio::awaitable<transport::Response> count_tokens_route(AppStatePtr state, transport::Request request);

}  // namespace kestorin
