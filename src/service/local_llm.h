#pragma once
// Non-streaming answers from the local LLM server at llm.endpoint: no credentials
// leave the machine's boundary, the answer is relayed whole.

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "api/error.h"
#include "service/app_state.h"
#include "transport/http_types.h"
#include "api/chat.h"

namespace kestorin {

boost::asio::awaitable<Result<transport::Response, Error>> local_llm_passthrough(
    AppStatePtr state, ChatCompletionRequest request);

}  // namespace kestorin
