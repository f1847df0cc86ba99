#pragma once
// Streaming chat completions: routing between the local LLM and the remote upstream,
// fallbacks from a failed or overflowing local attempt, and the event-stream answer.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "api/error.h"
#include "service/app_state.h"
#include "transport/http_types.h"
#include "api/chat.h"

namespace kestorin {

boost::asio::awaitable<Result<transport::Response, Error>> stream_chat_completions(
    AppStatePtr state, ChatCompletionRequest request, std::optional<std::string> client_auth);

}  // namespace kestorin
