#pragma once
// Who answered a chat request, and why a local attempt gave way: the names the metrics'
// labels and the route header use for them.

#include <cstddef>
#include <string_view>

namespace kestorin {

enum class ChatRoute {
  Local,     // the local LLM: named by the client, or chosen by the fast route
  Remote,    // the remote upstream chosen by model and profile
  Bypass,    // the remote upstream, asked without classification (bypass header)
  Fallback,  // the remote upstream, after a local attempt gave way
};
inline constexpr std::size_t kChatRoutes = 4;

// By enumerator order.
inline constexpr std::string_view kChatRouteNames[kChatRoutes] = {"local", "remote", "bypass", "fallback"};

constexpr std::string_view route_name(ChatRoute route) noexcept {
  return kChatRouteNames[static_cast<std::size_t>(route)];
}

// Why a fast-local attempt was replaced by the remote upstream.
enum class FallbackReason {
  LocalFailed,    // no answer, or an answer whose body could not be read
  LocalOverflow,  // the local LLM said the prompt does not fit its context
};
inline constexpr std::size_t kFallbackReasons = 2;

constexpr std::string_view fallback_reason_name(FallbackReason reason) noexcept {
  return reason == FallbackReason::LocalOverflow ? "local-overflow" : "local-failed";
}

}  // namespace kestorin
