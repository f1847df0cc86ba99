#pragma once
// Non-streaming answers from the local LLM server at llm.endpoint: no credentials
// leave the machine's boundary, the answer is relayed whole.

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "error/error.h"
#include "server/app_state.h"
#include "server/http_types.h"
#include "types/chat.h"

namespace kestorin {

boost::asio::awaitable<Result<server::Response, Error>> local_llm_passthrough(
    AppStatePtr state, ChatCompletionRequest request);

}  // namespace kestorin
