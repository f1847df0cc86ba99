#pragma once
// The chat-completions requests this service sends, to a remote upstream and to the local
// LLM: target, headers and the JSON body. The one place that writes a chat request.

#include <optional>
#include <string>

#include "api/chat.h"
#include "backend/client.h"
#include "config/config.h"
#include "policy/route_plan.h"

namespace kestorin {

// To the selected upstream's chat-completions URL, with its credentials rule.
http::OutboundRequest remote_chat_request(const UpstreamSelection& upstream,
                                          const std::optional<std::string>& client_auth,
                                          const ChatCompletionRequest& request);

// To llm.endpoint, without credentials; developer messages go as system ones. On the fast
// path the body carries the plan's kept messages (taken from it) and the local model name,
// and `request` is handed back as the client sent it, for a fallback.
http::OutboundRequest local_chat_request(const Config& config, ChatCompletionRequest& request,
                                         RoutePlan& plan);

}  // namespace kestorin
