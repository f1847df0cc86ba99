/*
 * Turns a chat request into a plan in a fixed order: request facts, classification, path, then
 * upstream. The upstream is looked up whatever the path, so a fallback has one ready.
 */
#include "policy/route_plan.h"

#include <utility>

#include "policy/fast_classifier.h"
#include "policy/routing.h"

namespace kestorin {

namespace {

using Path = RoutePlan::Path;

// Explicit local, then a fast-local intent whose kept messages are not empty, else remote.
void choose_path(const Config& config, const ChatCompletionRequest& request, RoutePlan& plan) {
  if (request.model == config.llm.model) {
    plan.path = Path::ExplicitLocal;
    return;
  }
  // Dereferences the classification, so the caller must have filled it in. Returning here leaves
  // the path at its default, Remote.
  if (!is_fast_local_candidate(config.routing, *plan.classification)) return;
  plan.local_messages = truncate_for_local(request.messages, local_budget(config.llm.max_context));
  plan.nothing_fits = plan.local_messages.empty();
  if (!plan.nothing_fits) plan.path = Path::FastLocal;
}

}  // namespace

RoutePlan plan_route(const Config& config, const ChatCompletionRequest& request,
                     const ClientIdentity& identity, bool bypass) {
  RoutePlan plan;
  plan.stream = request.stream.value_or(false);
  plan.received_messages = request.messages.size();
  plan.model = modified_model_name(request.model);
  // A streamed request with the bypass flag takes the other branch and is classified as usual.
  if (bypass && !plan.stream) {
    plan.path = Path::Bypass;
  } else {
    plan.classification = FastClassifier::classify_fast(request.messages);
    choose_path(config, request, plan);
  }
  const UpstreamConfig* entry = config.find_upstream(plan.model, identity.client_token);
  plan.upstream = config.selection_for(entry);
  // Without a matching entry the name stays empty, which the route explanation shows as the
  // default upstream.
  if (entry) plan.upstream_name = entry->name;
  return plan;
}

}  // namespace kestorin
