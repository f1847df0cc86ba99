#pragma once
// The chat-completions front door, and the intake every front door shares once its body is
// a chat-completions request: authentication, the origin guard, counting, the bypass header,
// the request log line, the request's plan, and the chat service that runs it.

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "api/error.h"
#include "wire/headers.h"
#include "policy/client_identity.h"
#include "service/app_state.h"
#include "service/chat_trace.h"
#include "service/front_door.h"
#include "transport/http_types.h"
#include "api/chat.h"

namespace kestorin {

// An accepted request's plan and its run are told to `trace`, which the caller holds across
// the await and then finishes on the answer.
boost::asio::awaitable<Result<transport::Response, Error>> chat_completions_handler(
    AppStatePtr state, http::HeaderList headers, ChatCompletionRequest request, ChatTrace& trace);

// `request` is the client's, or its translation; `identity` as the door reads keys.
boost::asio::awaitable<Result<transport::Response, Error>> run_front_door(
    AppStatePtr state, const http::HeaderList& headers, ChatCompletionRequest request, ClientIdentity identity,
    FrontDoor door, ChatTrace& trace);

}  // namespace kestorin
