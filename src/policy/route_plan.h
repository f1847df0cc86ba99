#pragma once
// The one decision about a chat request, taken once when it arrives: which path answers it,
// what the classifier said, which remote upstream stands behind it, whether it is streamed,
// and what a local attempt sends. A plain value; the chat service runs it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/chat.h"
#include "config/config.h"
#include "policy/client_identity.h"
#include "policy/fallback.h"
#include "policy/intent.h"

namespace kestorin {

struct RoutePlan {
  enum class Path {
    Remote,         // the remote upstream answers
    Bypass,         // not streamed, bypass header: the remote upstream, without classification
    ExplicitLocal,  // the client named the local model: the local LLM, never falls back
    FastLocal,      // a fast-local intent: the local LLM with the kept messages, may fall back
  };

  Path path = Path::Remote;
  bool stream = false;
  // What the keyword classifier said; every path but the bypass asks it.
  std::optional<IntentClassification> classification;
  // A fast-local intent none of whose messages fits the local budget: it goes remote.
  bool nothing_fits = false;
  std::size_t received_messages = 0;
  // The requested model: the name the remote upstream is chosen by, and that logs and
  // remote statistics show.
  std::string model;
  // The remote upstream of the first attempt or of a fallback (chosen for an explicit local
  // request too, which never reaches it).
  UpstreamSelection upstream;
  // That upstream's configured name, empty for server.upstream_url. A view into the
  // configuration, which outlives every request.
  std::string_view upstream_name;
  // FastLocal: the messages the local attempt sends instead of the received ones.
  std::vector<ChatMessage> local_messages;

  bool local() const noexcept { return path == Path::ExplicitLocal || path == Path::FastLocal; }
  ChatMode mode() const noexcept { return stream ? ChatMode::Stream : ChatMode::NonStream; }
  LocalAttempt attempt() const noexcept {
    return path == Path::ExplicitLocal ? LocalAttempt::Explicit : LocalAttempt::Fast;
  }
};

// `bypass` matters only to a request that is not streamed; a streamed one is routed like
// any other.
RoutePlan plan_route(const Config& config, const ChatCompletionRequest& request,
                     const ClientIdentity& identity, bool bypass);

}  // namespace kestorin
