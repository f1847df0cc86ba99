#pragma once
// Whole answers translated between the two APIs, both ways, and the tables they share with
// the stream translation: stop reasons and usage.
//
// chat-completions -> Messages: the first choice's reasoning text (reasoning_content or
// reasoning) becomes a thinking block, its content a text block, each tool call a tool_use
// block (arguments parsed; text that is not a JSON object becomes {}); finish_reason gives
// stop_reason; usage gives input_tokens (prompt tokens less cached ones), output_tokens and
// cache_read_input_tokens (prompt_tokens_details.cached_tokens, where given).
// Messages -> chat-completions: the same read backwards; prompt_tokens is the sum of the
// three input figures, cached_tokens the cache reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace kestorin {

// finish_reason -> stop_reason: stop -> end_turn, length -> max_tokens, tool_calls (and the
// older function_call) -> tool_use, content_filter -> refusal; anything else end_turn. An
// answer that `called_tools` stopped to have them run, whatever end_turn reason its server
// gave (some local servers say stop): agents loop on tool_use.
std::string_view stop_reason_from_finish(std::string_view finish_reason, bool called_tools = false) noexcept;
// stop_reason -> finish_reason: the table above read backwards; stop_sequence, pause_turn ->
// stop; model_context_window_exceeded -> length.
std::string_view finish_reason_from_stop(std::string_view stop_reason) noexcept;

// Usage in the Messages API's terms.
struct MessagesUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> cache_creation_input_tokens;
  std::optional<std::uint64_t> cache_read_input_tokens;

  // Every input token, cached or not: what the statistics count as input.
  std::uint64_t all_input() const noexcept {
    return input_tokens + cache_creation_input_tokens.value_or(0) + cache_read_input_tokens.value_or(0);
  }
  friend bool operator==(const MessagesUsage&, const MessagesUsage&) = default;
};

// A Messages usage object's figures (nullptr or missing ones 0, cache figures absent).
MessagesUsage read_messages_usage(const boost::json::object* usage) noexcept;

// From chat-completions prompt and completion tokens and the cached part of the prompt.
MessagesUsage messages_usage_from_chat(std::uint64_t prompt_tokens, std::uint64_t completion_tokens,
                                       std::optional<std::uint64_t> cached_tokens) noexcept;

// Appends {"input_tokens":...,"output_tokens":...[,cache figures]}.
void write_messages_usage(const MessagesUsage& usage, std::string& out);

// Appends a chat-completions usage object: prompt_tokens every input figure, completion_tokens,
// total_tokens, and prompt_tokens_details.cached_tokens for the cache reads where given.
void write_chat_usage(const MessagesUsage& usage, std::string& out);

// A tool call's arguments as a tool_use block's input: the JSON object they spell, else {}.
void write_tool_input(std::string_view arguments, std::string& out);

// A Messages id for a chat-completions one ("msg_" put before it unless it has it).
std::string messages_id_from_chat(std::string_view chat_id);

// Nothing when the body is not a JSON object of the expected shape.
std::optional<std::string> messages_answer_from_chat(std::string_view chat_body, std::string_view model);
// `created` is the unix time the chat answer is stamped with.
std::optional<std::string> chat_answer_from_messages(std::string_view messages_body, std::uint64_t created);

// An error answer (any status outside 2xx) in the other API's error shape; the message is
// the upstream's own where its body has one, else its body as text.
std::string messages_error_from_chat(unsigned status, std::string_view chat_body);
std::string chat_error_from_messages(unsigned status, std::string_view messages_body);

// {"error":{"message":...,"type":...,"code":null}}, compact: a chat-completions error body.
std::string chat_error_body(std::string_view message, std::string_view type);

}  // namespace kestorin
