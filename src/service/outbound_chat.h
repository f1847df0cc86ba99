#pragma once
// The chat-completions request this service sends to the local LLM: target, headers and the
// JSON body. Remote requests are front_door.h's: their API is the upstream's.

#include <optional>
#include <string>

#include "api/chat.h"
#include "backend/client.h"
#include "config/config.h"
#include "policy/route_plan.h"

namespace kestorin {

// To llm.endpoint, without credentials; developer messages go as system ones. On the fast
// path the body carries the plan's kept messages (taken from it) and the local model name,
// and `request` is handed back as the client sent it, for a fallback.
http::OutboundRequest local_chat_request(const Config& config, ChatCompletionRequest& request,
                                         RoutePlan& plan);

}  // namespace kestorin
