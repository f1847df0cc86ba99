#pragma once
// What happens after the local LLM's attempt at a request, in both modes, as one table:
// relay the local answer, fail, give up because the client left, or fall back to the
// remote upstream (and how the remote answer is then handled). The chat service runs
// exactly what a row says; nothing here waits or sends.

#include <span>
#include <string_view>

namespace kestorin {

enum class ChatMode { NonStream, Stream };

// Whether the client named the local model itself, or the fast route chose it.
enum class LocalAttempt { Explicit, Fast };

enum class LocalOutcome {
  NoAnswer,         // the transport failed before any answer arrived
  AnswerLost,       // an answer began but its body could not be read whole
  ContextOverflow,  // status 400 with a body that says the prompt did not fit
  Rejected,         // any other status outside 200..299 (a 400 without those words too)
  Success,          // status 200..299
  ClientGone,       // the client left while the attempt was under way
};

enum class FallbackAction {
  Relay,  // the local answer goes to the client as it came
  Fail,   // the client gets a 502 worded by the row's `local_error`
  Drop,   // nothing more is sent, asked or logged: nobody would read it
  // The remote upstream gets the client's own request, and whatever it answers, any status,
  // goes to the client: read whole when not streamed (by the remote path, with its log
  // lines), as an event stream when streamed.
  FallBack,
  // Streamed: as FallBack, but a remote answer outside 200..299 is read whole and passed
  // through as JSON instead of streamed.
  FallBackErrorsWhole,
};

struct FallbackRule {
  ChatMode mode;
  LocalAttempt attempt;
  LocalOutcome outcome;
  FallbackAction action;
  // How the local failure is worded ("{}" is the transport's text): the 502's message
  // when the row fails, the warning's when it falls back. Empty where only the log says it.
  std::string_view local_error = {};
};

// Every (mode, attempt, outcome) exactly once.
std::span<const FallbackRule> fallback_table() noexcept;

const FallbackRule& fallback_rule(ChatMode mode, LocalAttempt attempt, LocalOutcome outcome) noexcept;

// A local answer's outcome from its status and, for a 400, its body as text.
LocalOutcome classify_local_answer(unsigned status, std::string_view body_text) noexcept;

}  // namespace kestorin
