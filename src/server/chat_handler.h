#pragma once
// The single entry point of chat-completion requests: authentication, counting, the
// bypass header, the request log line and dispatch to exactly one forwarding path.

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "error/error.h"
#include "http/headers.h"
#include "server/app_state.h"
#include "server/http_types.h"
#include "types/chat.h"

namespace kestorin {

boost::asio::awaitable<Result<server::Response, Error>> chat_completions_handler(
    AppStatePtr state, http::HeaderList headers, ChatCompletionRequest request);

}  // namespace kestorin
