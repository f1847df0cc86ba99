#pragma once
// Runs a chat request's plan, streamed or not: the local attempt, then what the fallback
// table says to do with its outcome, or the remote upstream (with or without bypass).

#include <boost/asio/awaitable.hpp>

#include "api/chat.h"
#include "api/error.h"
#include "common/result.h"
#include "policy/client_identity.h"
#include "policy/route_plan.h"
#include "service/app_state.h"
#include "service/chat_trace.h"
#include "service/front_door.h"
#include "transport/http_types.h"

namespace kestorin {

// Not a coroutine: the path's own coroutine is handed back to be awaited in its place.
// `request` is what the plan was made on; `door` says which API the client speaks, and
// every request and answer crosses it (front_door.h). Each upstream exchange and its
// outcome is told to `trace`, which must outlive the await (the front door holds it and
// finishes it on the answer), as must `state` (the route table holds it; a streamed answer
// takes its own count).
boost::asio::awaitable<Result<transport::Response, Error>> run_chat(const AppStatePtr& state,
                                                                    ChatCompletionRequest request,
                                                                    ClientIdentity identity, RoutePlan plan,
                                                                    ChatTrace& trace, FrontDoor door);

}  // namespace kestorin
