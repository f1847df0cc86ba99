#include "service/outbound_chat.h"

#include <utility>
#include <vector>

#include "policy/routing.h"
#include "policy/upstream_request.h"

namespace kestorin {

http::OutboundRequest local_chat_request(const Config& config, ChatCompletionRequest& request,
                                         RoutePlan& plan) {
  // llm.endpoint is the full chat-completions URL: nothing is appended.
  http::OutboundRequest outbound;
  outbound.url = config.llm.endpoint;
  outbound.headers = local_llm_headers();
  if (plan.path != RoutePlan::Path::FastLocal) {
    // An explicit local request never falls back: its own messages are renamed in place.
    developer_as_system(request.messages);
    write_chat_request(request, outbound.body);
    return outbound;
  }
  // The kept messages and the local model stand in for the client's only while the body is
  // written; everything else, unknown fields included, is the client's.
  std::vector<ChatMessage> received = std::exchange(request.messages, std::move(plan.local_messages));
  std::string model = std::exchange(request.model, config.llm.model);
  developer_as_system(request.messages);
  write_chat_request(request, outbound.body);
  plan.local_messages = std::exchange(request.messages, std::move(received));
  request.model = std::move(model);
  return outbound;
}

}  // namespace kestorin
