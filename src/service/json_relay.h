#pragma once
// Non-streamed chat answers, each read whole and relayed as JSON: the remote upstream's,
// on the remote path and on the bypass path, and the local LLM's.

#include <boost/asio/awaitable.hpp>

#include "api/chat.h"
#include "api/error.h"
#include "backend/client.h"
#include "common/result.h"
#include "policy/client_identity.h"
#include "policy/fallback.h"
#include "policy/route_plan.h"
#include "service/app_state.h"
#include "service/chat_trace.h"
#include "service/front_door.h"
#include "transport/http_types.h"
#include "wire/http_error.h"

namespace kestorin {

// The remote path logs failures and completions, records remote usage and adds
// "x-kestorin-request-id"; the bypass path logs only its failures and records bypass usage.
enum class RemoteJsonPath { Remote, Bypass };

// Sends the request to the plan's upstream and relays its answer, whatever the status, in
// the API of `door`. The exchange is told to `trace`, whose route names what the usage
// counts under.
boost::asio::awaitable<Result<transport::Response, Error>> relay_remote_json(
    const AppStatePtr& state, ChatCompletionRequest request, ClientIdentity identity, RoutePlan plan,
    RemoteJsonPath path, ChatTrace& trace, FrontDoor door);

struct LocalJsonAnswer {
  LocalOutcome outcome = LocalOutcome::NoAnswer;
  http::HttpError error;         // NoAnswer, AnswerLost
  transport::Response response;  // an answer, ready to relay: none of the local headers
};

// Posts `outbound` to the local LLM and reads its answer whole; usage and logs go under
// the local model's name.
boost::asio::awaitable<LocalJsonAnswer> ask_local_json(const AppStatePtr& state,
                                                       http::OutboundRequest outbound, ChatTrace& trace);

}  // namespace kestorin
