#pragma once
// Non-streaming forwarding to the remote upstream: the normal remote path and the
// bypass path share one core; they differ only in logging, statistics and the
// request-id header.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "api/error.h"
#include "service/app_state.h"
#include "policy/client_identity.h"
#include "transport/http_types.h"
#include "api/chat.h"

namespace kestorin {

// Remote path: logs failures and completions, records remote usage.
boost::asio::awaitable<Result<transport::Response, Error>> non_stream_chat_completions(
    AppStatePtr state, ChatCompletionRequest request, std::optional<std::string> client_auth);

// Bypass path: no log lines, records bypass usage, no "x-kestorin-request-id".
boost::asio::awaitable<Result<transport::Response, Error>> upstream_passthrough(
    AppStatePtr state, ChatCompletionRequest request, std::optional<std::string> client_auth);

// The same two with an identity the caller has already derived (token and profile
// follow from client_auth exactly as derive_client_identity computes them).
boost::asio::awaitable<Result<transport::Response, Error>> non_stream_chat_completions(
    AppStatePtr state, ChatCompletionRequest request, ClientIdentity identity);
boost::asio::awaitable<Result<transport::Response, Error>> upstream_passthrough(
    AppStatePtr state, ChatCompletionRequest request, ClientIdentity identity);

}  // namespace kestorin
