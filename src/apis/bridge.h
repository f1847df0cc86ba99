#pragma once
// Between the API a client speaks and the one its upstream speaks, derived from their two rows
// instead of listed per pair. One API passes as it came: the request as received when its door
// kept it, every answer as is. Two APIs meet in the canonical form, chat-completions: the
// request goes as the chat records, written in the upstream's API; an answer is translated up
// into chat-completions by the upstream's API and down into the client's by the client's (no
// step where either is chat-completions). Pure.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apis/api_spec.h"

namespace kestorin {

enum class RequestForm {
  AsReceived,   // the client's own body, untouched
  FromRecords,  // the chat records in the upstream's API (upstream.request_from_chat)
};

// `kept_as_received`: the client's door kept its body.
RequestForm request_form(const ApiSpec& client, const ApiSpec& upstream, bool kept_as_received) noexcept;

// How an answer comes back: the upstream's API up to chat-completions, then down to the
// client's; a step is null where there is nothing to translate.
struct AnswerBridge {
  const ApiSpec* up = nullptr;    // answer_to_chat and its kin of this API
  const ApiSpec* down = nullptr;  // answer_from_chat and its kin of this API
  bool as_is() const noexcept { return !up && !down; }
  friend bool operator==(const AnswerBridge&, const AnswerBridge&) = default;
};

AnswerBridge answer_bridge(const ApiSpec& client, const ApiSpec& upstream) noexcept;

// A whole 2xx answer in the client's API; nothing when the bridge is as is, or the body is not
// an answer of the upstream's shape (it is then relayed as it came).
std::optional<std::string> bridge_answer(const AnswerBridge& bridge, std::string_view body,
                                         const AnswerContext& context);

// An error answer (any status outside 2xx) in the client's error shape.
std::string bridge_error(const AnswerBridge& bridge, unsigned status, std::string_view body);

// The translation of a 2xx event stream; nothing when the bridge is as is.
std::unique_ptr<StreamTranslation> bridge_stream(const AnswerBridge& bridge, const AnswerContext& context);

}  // namespace kestorin
