/*
 * Translates whole answers, error bodies and usage figures between chat-completions and Messages
 * by parsing the source body and appending the target JSON to a string. The two answer functions
 * check the outer shape before they write, so a body that does not fit gives nothing instead of a
 * partial answer. Usage goes through MessagesUsage in both directions, which keeps the arithmetic
 * on cached tokens in one place. Nothing is kept between calls, and views and pointers into a
 * parsed document are used only while that document is alive.
 */
#include "apis/messages/answer.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "api/json_value.h"
#include "apis/messages/request.h"
#include "common/json_write.h"
#include "common/limits.h"
#include "common/utf8_lossy.h"

namespace kestorin {

namespace {

namespace js = boost::json;

void str(std::string& out, std::string_view text) { json::append_valid_utf8_string(out, text); }

// Writes its own leading comma, so another member must already stand before it in the object. An
// absent value writes no key at all, which keeps "not reported" apart from a reported 0.
void optional_count(std::string& out, std::string_view name, std::optional<std::uint64_t> value) {
  if (!value) return;
  out += ",\"";
  out += name;
  out += "\":";
  json::append_uint(out, *value);
}

// The "error" object of an error body of either API ({"error":{...}}), in `doc`.
const js::object* error_object(const std::optional<js::value>& doc) noexcept {
  // The pointer leads into `doc`, so the caller must keep the document alive while using it.
  return doc && doc->is_object() ? json_object_at(doc->get_object(), "error") : nullptr;
}

// The message of that error object, else the body as text.
std::string error_message(const js::object* error, std::string_view body) {
  if (error) {
    // An empty message counts as none: {"error":{"message":""}} gives the whole body as text.
    if (std::string_view m = json_string_at(*error, "message"); !m.empty()) return std::string(m);
  }
  return utf8_lossy(body);
}

}  // namespace

// The order of the tests matters: length and content_filter come before called_tools, so an answer
// cut off during a tool call says max_tokens, while "stop" with a tool call says tool_use.
std::string_view stop_reason_from_finish(std::string_view finish_reason, bool called_tools) noexcept {
  if (finish_reason == "length") return "max_tokens";
  if (finish_reason == "content_filter") return "refusal";
  if (finish_reason == "tool_calls" || finish_reason == "function_call" || called_tools) return "tool_use";
  return "end_turn";
}

// Not an exact inverse: model_context_window_exceeded becomes length, which the other direction
// would turn into max_tokens.
std::string_view finish_reason_from_stop(std::string_view stop_reason) noexcept {
  if (stop_reason == "max_tokens" || stop_reason == "model_context_window_exceeded") return "length";
  if (stop_reason == "tool_use") return "tool_calls";
  if (stop_reason == "refusal") return "content_filter";
  return "stop";
}

// The cache figures stay optional instead of defaulting to 0, so the writers can leave them out
// when the upstream gave none.
MessagesUsage read_messages_usage(const boost::json::object* usage) noexcept {
  MessagesUsage u;
  u.input_tokens = json_count_at(usage, "input_tokens").value_or(0);
  u.output_tokens = json_count_at(usage, "output_tokens").value_or(0);
  u.cache_creation_input_tokens = json_count_at(usage, "cache_creation_input_tokens");
  u.cache_read_input_tokens = json_count_at(usage, "cache_read_input_tokens");
  return u;
}

// The cached part is capped at the prompt so that the unsigned subtraction cannot wrap. Prompt 100
// with 30 cached gives input 70 and cache read 30; prompt 100 with 150 cached gives 0 and 100.
// Either way all_input() adds up to the prompt again.
MessagesUsage messages_usage_from_chat(std::uint64_t prompt_tokens, std::uint64_t completion_tokens,
                                       std::optional<std::uint64_t> cached_tokens) noexcept {
  MessagesUsage u;
  const std::uint64_t cached = cached_tokens ? std::min(*cached_tokens, prompt_tokens) : 0;
  u.input_tokens = prompt_tokens - cached;
  u.output_tokens = completion_tokens;
  if (cached_tokens) u.cache_read_input_tokens = cached;
  return u;
}

void write_messages_usage(const MessagesUsage& usage, std::string& out) {
  out += "{\"input_tokens\":";
  json::append_uint(out, usage.input_tokens);
  optional_count(out, "cache_creation_input_tokens", usage.cache_creation_input_tokens);
  optional_count(out, "cache_read_input_tokens", usage.cache_read_input_tokens);
  out += ",\"output_tokens\":";
  json::append_uint(out, usage.output_tokens);
  out.push_back('}');
}

// Input 70, cache creation 10, cache read 30 and output 20 give prompt_tokens 110, total_tokens
// 130 and cached_tokens 30: tokens that created a cache entry count in the prompt but not as
// cached.
void write_chat_usage(const MessagesUsage& usage, std::string& out) {
  out += "{\"prompt_tokens\":";
  json::append_uint(out, usage.all_input());
  out += ",\"completion_tokens\":";
  json::append_uint(out, usage.output_tokens);
  out += ",\"total_tokens\":";
  json::append_uint(out, usage.all_input() + usage.output_tokens);
  if (usage.cache_read_input_tokens) {
    out += ",\"prompt_tokens_details\":{\"cached_tokens\":";
    json::append_uint(out, *usage.cache_read_input_tokens);
    out.push_back('}');
  }
  out.push_back('}');
}

// The arguments are parsed and written anew, not pasted in, so a cut-off text such as {"a": cannot
// break the JSON around it; it becomes {}, as does an array.
void write_tool_input(std::string_view arguments, std::string& out) {
  if (auto input = parse_json(arguments); input && input->is_object()) {
    write_json_value(*input, out);
  } else {
    out += "{}";
  }
}

// "chatcmpl-1" becomes "msg_chatcmpl-1" and an empty id "msg_kestorin"; applying it twice changes
// nothing more.
std::string messages_id_from_chat(std::string_view chat_id) {
  if (chat_id.starts_with("msg_")) return std::string(chat_id);
  return "msg_" + std::string(chat_id.empty() ? "kestorin" : chat_id);
}

// Reads only choices[0] and needs its message object; everything else may be missing. Blocks come
// out as thinking, then text, then tool calls, whatever the order of keys in the source. `model`
// is used only when the answer names no model itself.
std::optional<std::string> messages_answer_from_chat(std::string_view chat_body, std::string_view model) {
  auto doc = parse_json(chat_body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const js::object& answer = doc->get_object();
  const js::value* choices = answer.if_contains("choices");
  if (!choices || !choices->is_array() || choices->get_array().empty() || !choices->get_array()[0].is_object()) {
    return std::nullopt;
  }
  const js::object& choice = choices->get_array()[0].get_object();
  const js::object* message = json_object_at(choice, "message");
  if (!message) return std::nullopt;

  std::string out = "{\"id\":";
  str(out, messages_id_from_chat(json_string_at(answer, "id")));
  out += ",\"type\":\"message\",\"role\":\"assistant\",\"model\":";
  const std::string_view answered_by = json_string_at(answer, "model");
  str(out, answered_by.empty() ? model : answered_by);
  out += ",\"content\":[";
  bool first = true;
  // Must run once before each block: it writes the comma for every block but the first, whichever
  // kinds turn out to be present.
  auto next = [&] {
    if (!first) out.push_back(',');
    first = false;
  };
  std::string_view reasoning = json_string_at(*message, "reasoning_content");
  // The second key is read only when the first gave nothing, so reasoning sent under both names is
  // not doubled.
  if (reasoning.empty()) reasoning = json_string_at(*message, "reasoning");
  if (!reasoning.empty()) {
    next();
    out += "{\"type\":\"thinking\",\"thinking\":";
    str(out, reasoning);
    out += ",\"signature\":\"\"}";
  }
  if (std::string_view text = json_string_at(*message, "content"); !text.empty()) {
    next();
    out += "{\"type\":\"text\",\"text\":";
    str(out, text);
    out.push_back('}');
  }
  bool called_tools = false;
  if (const js::value* calls = message->if_contains("tool_calls"); calls && calls->is_array()) {
    for (const auto& item : calls->get_array()) {
      if (!item.is_object()) continue;
      const js::object* function = json_object_at(item.get_object(), "function");
      // Set for every object in the list, even one without a function, since each of them yields a
      // tool_use block; the stop reason then agrees with the content. Entries that are not objects
      // count for nothing.
      called_tools = true;
      next();
      out += "{\"type\":\"tool_use\",\"id\":";
      str(out, json_string_at(item.get_object(), "id"));
      out += ",\"name\":";
      str(out, function ? json_string_at(*function, "name") : std::string_view{});
      out += ",\"input\":";
      write_tool_input(function ? json_string_at(*function, "arguments") : std::string_view{}, out);
      out.push_back('}');
    }
  }
  out += "],\"stop_reason\":";
  str(out, stop_reason_from_finish(json_string_at(choice, "finish_reason"), called_tools));
  out += ",\"stop_sequence\":null,\"usage\":";
  const js::object* usage = json_object_at(answer, "usage");
  const js::object* details = usage ? json_object_at(*usage, "prompt_tokens_details") : nullptr;
  write_messages_usage(messages_usage_from_chat(json_count_at(usage, "prompt_tokens").value_or(0),
                                                json_count_at(usage, "completion_tokens").value_or(0),
                                                json_count_at(details, "cached_tokens")),
                       out);
  out.push_back('}');
  return out;
}

// A Messages answer may mix its blocks, while a chat message has one content, one reasoning text
// and one list of calls, so the blocks are first sorted into three buffers. Blocks of a kind are
// joined with nothing between them ("Hel" and "lo" give "Hello"), the order between kinds is lost,
// and other block types are dropped.
std::optional<std::string> chat_answer_from_messages(std::string_view messages_body, std::uint64_t created) {
  auto doc = parse_json(messages_body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const js::object& answer = doc->get_object();
  const js::value* content = answer.if_contains("content");
  if (!content || !content->is_array()) return std::nullopt;

  std::string text;
  std::string thinking;
  std::string calls;
  for (const auto& item : content->get_array()) {
    if (!item.is_object()) continue;
    const js::object& block = item.get_object();
    const std::string_view type = json_string_at(block, "type");
    if (type == "text") {
      text += json_string_at(block, "text");
    } else if (type == "thinking") {
      thinking += json_string_at(block, "thinking");
    } else if (type == "tool_use") {
      if (!calls.empty()) calls.push_back(',');
      calls += "{\"id\":";
      str(calls, json_string_at(block, "id"));
      calls += ",\"type\":\"function\",\"function\":{\"name\":";
      str(calls, json_string_at(block, "name"));
      calls += ",\"arguments\":";
      const js::value* input = block.if_contains("input");
      // In chat-completions the arguments are JSON text inside a string, so the input is turned
      // into text and then escaped: {"a":1} is written as "{\"a\":1}".
      str(calls, input ? json_value_text(*input) : std::string("{}"));
      calls += "}}";
    }
  }
  std::string out = "{\"id\":";
  str(out, json_string_at(answer, "id"));
  out += ",\"object\":\"chat.completion\",\"created\":";
  json::append_uint(out, created);
  out += ",\"model\":";
  str(out, json_string_at(answer, "model"));
  out += ",\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":";
  // Null content is written only when tool calls take its place; an answer with neither text nor
  // calls gets an empty string.
  if (text.empty() && !calls.empty()) {
    out += "null";
  } else {
    str(out, text);
  }
  if (!thinking.empty()) {
    out += ",\"reasoning_content\":";
    str(out, thinking);
  }
  if (!calls.empty()) {
    out += ",\"tool_calls\":[";
    out += calls;
    out.push_back(']');
  }
  out += "},\"finish_reason\":";
  str(out, finish_reason_from_stop(json_string_at(answer, "stop_reason")));
  out += "}]";
  const MessagesUsage u = read_messages_usage(json_object_at(answer, "usage"));
  out += ",\"usage\":";
  write_chat_usage(u, out);
  out.push_back('}');
  return out;
}

std::string messages_error_from_chat(unsigned status, std::string_view chat_body) {
  // The parsed document is a temporary that lives to the end of this expression, long enough for
  // error_message to copy the text out of it. The type comes from the status alone; the chat
  // body's own type is not carried over.
  return messages_error_body(messages_error_type(status), error_message(error_object(parse_json(chat_body)), chat_body));
}

std::string chat_error_from_messages(unsigned status, std::string_view messages_body) {
  const auto doc = parse_json(messages_body);
  const js::object* error = error_object(doc);
  // A JSON body names its own type or none; any other body gets the status's.
  std::string_view type = error ? json_string_at(*error, "type") : std::string_view{};
  // With status 404, {"error":{"message":"x"}} gives api_error, while an HTML page gives
  // not_found_error.
  if (type.empty()) type = doc && doc->is_object() ? std::string_view("api_error") : messages_error_type(status);
  return chat_error_body(error_message(error, messages_body), type);
}

std::string chat_error_body(std::string_view message, std::string_view type) {
  std::string out = "{\"error\":{\"message\":";
  str(out, message);
  out += ",\"type\":";
  str(out, type);
  out += ",\"code\":null}}";
  return out;
}

}  // namespace kestorin
