/*
 * Translates whole requests between the Messages API and chat-completions.
 * chat_request_from_messages walks the parsed body and fills a ChatCompletionRequest, splitting a
 * turn into several messages where tool results need their own. messages_body_from_chat goes the
 * other way and writes JSON text straight into a string, merging neighbouring messages of one role
 * into a turn. Settings that ChatCompletionRequest has no field for travel in its `extra` as raw
 * JSON. The first direction reads arrays and objects without testing them, so it depends on a body
 * that parse_messages_request has accepted.
 */
#include "apis/messages/translate.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "api/json_value.h"
#include "apis/messages/answer.h"
#include "common/json_write.h"
#include "common/limits.h"

namespace kestorin {

namespace {

namespace js = boost::json;

// ---- Messages -> chat-completions ----------------------------------------------------------

const js::value* present(const js::object& o, std::string_view key) {
  // An explicit null counts as absent, so optional fields need one test instead of two.
  const js::value* v = o.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

RawJson raw(const js::value& v) { return RawJson{json_value_text(v)}; }

// Values in `extra` are JSON text, so a plain string has to be quoted and escaped before it is
// stored there.
RawJson raw_string(std::string_view s) {
  std::string text;
  json::append_valid_utf8_string(text, s);
  return RawJson{std::move(text)};
}

// The texts of a string or of the text blocks of an array, joined by `separator`.
std::string joined_text(const js::value& content, std::string_view separator) {
  if (content.is_string()) return std::string(content.get_string());
  std::string out;
  bool first = true;
  if (!content.is_array()) return out;
  for (const auto& block : content.get_array()) {
    if (!block.is_object() || json_string_at(block.get_object(), "type") != "text") continue;
    // A flag rather than out.empty(), so an empty first text still counts: "" and "a" joined by a
    // newline give a newline and then "a".
    if (!first) out += separator;
    first = false;
    out += json_string_at(block.get_object(), "text");
  }
  return out;
}

// Chat-completions has a single URL field for images, so inline data becomes a data URL: media
// type image/png with data AAAA gives data:image/png;base64,AAAA. image_block does the reverse.
// Any other kind of source yields nothing, and the caller drops the image.
std::optional<ImageUrl> image_url_of(const js::object& block) {
  const js::value* source = present(block, "source");
  if (!source || !source->is_object()) return std::nullopt;
  const js::object& s = source->get_object();
  const std::string_view kind = json_string_at(s, "type");
  if (kind == "base64") {
    std::string url = "data:";
    url += json_string_at(s, "media_type");
    url += ";base64,";
    url += json_string_at(s, "data");
    return ImageUrl{std::move(url), std::nullopt};
  }
  if (kind == "url") return ImageUrl{std::string(json_string_at(s, "url")), std::nullopt};
  return std::nullopt;
}

ChatMessage message(MessageRole role, MessageContent content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// One text part alone reads as a plain string, which every local server takes.
MessageContent content_of(std::vector<ContentPart> parts) {
  if (parts.size() == 1 && parts.front().text_if()) return MessageContent::from_text(*parts.front().text_if());
  return MessageContent::from_parts(std::move(parts));
}

// A user turn: its tool results first (each answers a call of the turn before), then the rest.
void add_user_turn(const js::value& content, std::vector<ChatMessage>& out) {
  if (content.is_string()) {
    out.push_back(message(MessageRole::User, MessageContent::from_text(std::string(content.get_string()))));
    return;
  }
  // Tool results go to `out` as they are met, while all else waits in `parts` until the loop ends.
  // A turn of text, result A, result B therefore becomes tool A, tool B, then the user's text,
  // which keeps the results right behind the assistant message that made the calls.
  std::vector<ContentPart> parts;
  for (const auto& item : content.get_array()) {
    if (!item.is_object()) continue;
    const js::object& block = item.get_object();
    const std::string_view type = json_string_at(block, "type");
    if (type == "text") {
      parts.push_back(ContentPart::text(std::string(json_string_at(block, "text"))));
    } else if (type == "image") {
      if (auto url = image_url_of(block)) parts.push_back(ContentPart::image(std::move(*url)));
    } else if (type == "tool_result") {
      std::string text;
      if (const js::value* is_error = present(block, "is_error"); is_error && is_error->is_bool() && is_error->get_bool()) {
        // A chat tool message has no error flag, so the failure is told to the model in the text
        // itself.
        text = "Error: ";
      }
      // Only the text blocks of a result survive; an image inside it is left out. A result without
      // content still gives a tool message, since the call has to be answered.
      if (const js::value* result = present(block, "content")) text += joined_text(*result, "\n");
      ChatMessage tool = message(MessageRole::Tool, MessageContent::from_text(std::move(text)));
      tool.tool_call_id = std::string(json_string_at(block, "tool_use_id"));
      out.push_back(std::move(tool));
    } else if (type == "document") {
      // A plain-text document is text to a chat model; other sources have no chat form.
      const js::value* source = present(block, "source");
      if (source && source->is_object() && json_string_at(source->get_object(), "type") == "text") {
        parts.push_back(ContentPart::text(std::string(json_string_at(source->get_object(), "data"))));
      }
    }
  }
  // A turn made only of tool results adds no user message after them.
  if (!parts.empty()) out.push_back(message(MessageRole::User, content_of(std::move(parts))));
}

// Folds the whole turn into one message, as chat-completions keeps text and tool calls side by
// side: the text blocks are joined by newlines and each tool_use becomes an entry in tool_calls.
void add_assistant_turn(const js::value& content, std::vector<ChatMessage>& out) {
  if (content.is_string()) {
    out.push_back(message(MessageRole::Assistant, MessageContent::from_text(std::string(content.get_string()))));
    return;
  }
  std::string text;
  bool has_text = false;
  std::vector<ToolCall> calls;
  for (const auto& item : content.get_array()) {
    if (!item.is_object()) continue;
    const js::object& block = item.get_object();
    const std::string_view type = json_string_at(block, "type");
    if (type == "text") {
      if (has_text) text += "\n";
      text += json_string_at(block, "text");
      has_text = true;
    } else if (type == "tool_use") {
      const js::value* input = present(block, "input");
      calls.push_back(ToolCall{std::string(json_string_at(block, "id")), "function",
                               ToolCallFunction{std::string(json_string_at(block, "name")),
                                                input ? json_value_text(*input) : std::string("{}")}});
    }
    // thinking and redacted_thinking have no chat-completions form: dropped.
  }
  // A turn of nothing but thinking would leave an empty assistant message, so it is left out
  // altogether. With calls but no text the content is null, not an empty string.
  if (!has_text && calls.empty()) return;
  ChatMessage m = message(MessageRole::Assistant,
                          has_text ? MessageContent::from_text(std::move(text)) : MessageContent::null());
  if (!calls.empty()) m.tool_calls = std::move(calls);
  out.push_back(std::move(m));
}

// Absent tools give no list at all, while a list holding only server tools gives an empty one.
std::optional<std::vector<Tool>> tools_of(const js::object& body) {
  const js::value* v = present(body, "tools");
  if (!v) return std::nullopt;
  std::vector<Tool> tools;
  for (const auto& item : v->get_array()) {
    const js::object& t = item.get_object();
    const std::string_view type = json_string_at(t, "type");
    const js::value* schema = present(t, "input_schema");
    // Server tools (typed, without a schema) run at the Messages API's end only.
    if (!schema && !type.empty() && type != "custom") continue;
    Tool tool;
    tool.type = "function";
    tool.function.name = std::string(json_string_at(t, "name"));
    if (const js::value* d = present(t, "description"); d && d->is_string()) {
      tool.function.description = std::string(d->get_string());
    }
    // A custom tool may come without a schema; it then gets one for an object with no declared
    // properties.
    tool.function.parameters = schema ? raw(*schema) : RawJson{"{\"type\":\"object\",\"properties\":{}}"};
    tools.push_back(std::move(tool));
  }
  return tools;
}

void apply_tool_choice(const js::object& body, ChatCompletionRequest& chat) {
  const js::value* v = present(body, "tool_choice");
  if (!v) return;
  const js::object& choice = v->get_object();
  const std::string_view type = json_string_at(choice, "type");
  if (type == "tool") {
    chat.tool_choice = ToolChoice{ToolChoiceObject{"function", ToolChoiceFunction{std::string(json_string_at(choice, "name"))}}};
  } else {
    // Only "any" has another name in chat-completions; the other modes, such as auto and none,
    // pass through unchanged.
    chat.tool_choice = ToolChoice{std::string(type == "any" ? "required" : type)};
  }
  // The flag sits inside tool_choice in the Messages API but is a separate top-level key in
  // chat-completions, with the opposite sense: disable true becomes parallel_tool_calls false.
  if (const js::value* d = present(choice, "disable_parallel_tool_use"); d && d->is_bool() && d->get_bool()) {
    chat.extra.set("parallel_tool_calls", RawJson{"false"});
  }
}

}  // namespace

// Builds the chat request from the top down: the system text as the first message, then the turns
// in order, then the settings. Fields absent from the body stay unset rather than getting a
// default.
ChatCompletionRequest chat_request_from_messages(const MessagesRequest& request) {
  const js::object& body = request.body;
  ChatCompletionRequest chat;
  chat.model = request.model;
  if (const js::value* system = present(body, "system")) {
    // Several system blocks become one message with blank lines between them; if no text comes
    // out, no system message is added.
    std::string text = joined_text(*system, "\n\n");
    if (!text.empty()) chat.messages.push_back(message(MessageRole::System, MessageContent::from_text(std::move(text))));
  }
  for (const auto& turn : body.at("messages").get_array()) {
    const js::object& t = turn.get_object();
    if (json_string_at(t, "role") == "assistant") {
      add_assistant_turn(t.at("content"), chat.messages);
    } else {
      add_user_turn(t.at("content"), chat.messages);
    }
  }
  // to_number<double> takes integers and floating-point numbers alike, so 1024 and 1024.0 give the
  // same limit.
  if (const js::value* v = present(body, "max_tokens")) chat.max_tokens = static_cast<std::uint32_t>(v->to_number<double>());
  if (const js::value* v = present(body, "temperature")) chat.temperature = static_cast<float>(v->to_number<double>());
  if (const js::value* v = present(body, "top_p")) chat.top_p = static_cast<float>(v->to_number<double>());
  if (request.stream) chat.stream = true;
  if (const js::value* v = present(body, "stop_sequences")) {
    std::vector<std::string> stops;
    for (const auto& s : v->get_array()) stops.emplace_back(s.get_string());
    chat.stop = StopSequences{std::move(stops)};
  }
  // A body without tools leaves this unset, and tool_choice is then carried over all the same.
  chat.tools = tools_of(body);
  apply_tool_choice(body, chat);
  // top_k is no standard chat-completions key, but several local servers read it, so it goes along
  // with its value unchanged.
  if (const js::value* v = present(body, "top_k")) chat.extra.set("top_k", raw(*v));
  if (const js::value* meta = present(body, "metadata")) {
    if (const js::value* user = present(meta->get_object(), "user_id"); user && user->is_string()) {
      chat.extra.set("user", raw_string(user->get_string()));
    }
  }
  return chat;
}

// ---- chat-completions -> Messages ----------------------------------------------------------

namespace {

// Writes the comma before the name, so at least one member must already be in the object;
// messages_body_from_chat opens with "model" for that reason. Names are not escaped and must be
// plain literals.
void key(std::string& out, std::string_view name) {
  out.push_back(',');
  out.push_back('"');
  out += name;
  out += "\":";
}

void str(std::string& out, std::string_view text) { json::append_valid_utf8_string(out, text); }

void image_block(const ImageUrl& image, std::string& out) {
  constexpr std::string_view data = "data:";
  constexpr std::string_view base64 = ";base64,";
  const std::string_view url = image.url;
  if (url.starts_with(data)) {
    // `comma` is where the ;base64, marker starts, not the comma itself. In
    // data:image/png;base64,AAAA it is 14: the media type is the 9 characters from 5, and the data
    // starts at 14 + 8 = 22. A URL without the marker falls through and is sent as a url source.
    if (auto comma = url.find(base64); comma != std::string_view::npos) {
      out += "{\"type\":\"image\",\"source\":{\"type\":\"base64\",\"media_type\":";
      str(out, url.substr(data.size(), comma - data.size()));
      out += ",\"data\":";
      str(out, url.substr(comma + base64.size()));
      out += "}}";
      return;
    }
  }
  out += "{\"type\":\"image\",\"source\":{\"type\":\"url\",\"url\":";
  str(out, url);
  out += "}}";
}

// Blocks of one turn, gathered so that consecutive messages of a role make one turn.
struct Turn {
  std::string role;
  std::string blocks;  // comma-separated block objects
  // Takes one finished block object. `blocks` holds no brackets, so an empty string means a turn
  // without blocks, which write_turns relies on to skip it.
  void add(std::string_view block) {
    if (!blocks.empty()) blocks.push_back(',');
    blocks += block;
  }
};

void text_block(std::string_view text, std::string& out) {
  out += "{\"type\":\"text\",\"text\":";
  str(out, text);
  out.push_back('}');
}

// Appends to a turn that may already hold blocks from earlier messages. `block` is a scratch
// string, cleared for each part so that one part's JSON does not run into the next.
void content_blocks(const MessageContent& content, Turn& turn) {
  std::string block;
  if (content.kind == MessageContent::Kind::Text) {
    if (content.text().empty()) return;  // the Messages API refuses empty text blocks
    text_block(content.text(), block);
    turn.add(block);
    return;
  }
  for (const auto& part : content.parts) {
    block.clear();
    if (const std::string* t = part.text_if()) {
      if (t->empty()) continue;
      text_block(*t, block);
    } else if (const auto* image = std::get_if<ContentPart::Image>(&part.value)) {
      image_block(image->image_url, block);
    } else {
      continue;  // a part of a type only chat-completions knows
    }
    turn.add(block);
  }
}

void tool_use_block(const ToolCall& call, std::string& out) {
  out += "{\"type\":\"tool_use\",\"id\":";
  str(out, call.id);
  out += ",\"name\":";
  str(out, call.function.name);
  out += ",\"input\":";
  // `arguments` is a string of JSON in chat-completions, but input must be a JSON value, so it
  // goes through write_tool_input and not str, which would quote it.
  write_tool_input(call.function.arguments, out);
  out.push_back('}');
}

// The content goes out as one string, and no is_error is set: a failure is known only from the
// tool message's own text.
void tool_result_block(const ChatMessage& m, std::string& out) {
  out += "{\"type\":\"tool_result\",\"tool_use_id\":";
  str(out, m.tool_call_id.value_or(""));
  out += ",\"content\":";
  str(out, m.content.text_content());
  out.push_back('}');
}

// The Messages API takes the system prompt as a field of its own, so system and developer messages
// are collected from anywhere in the conversation, in order, and write_turns passes over them.
std::string system_text(const ChatCompletionRequest& request) {
  std::string text;
  for (const auto& m : request.messages) {
    if (m.role != MessageRole::System && m.role != MessageRole::Developer) continue;
    if (!text.empty()) text += "\n\n";
    text += m.content.text_content();
  }
  return text;
}

// Gathers the turns first and writes them afterwards, since a turn's blocks can come from several
// messages. Tool messages count as user turns: assistant, tool, tool, user gives one assistant
// turn and one user turn holding two tool_result blocks followed by the user's text.
void write_turns(const ChatCompletionRequest& request, std::string& out) {
  std::vector<Turn> turns;
  auto turn_for = [&](std::string_view role) -> Turn& {
    // The reference returned points into `turns` and is good only until the next call, which may
    // grow the vector; each case below asks for its turn afresh.
    if (turns.empty() || turns.back().role != role) turns.push_back(Turn{std::string(role), {}});
    return turns.back();
  };
  std::string block;
  for (const auto& m : request.messages) {
    switch (m.role) {
      case MessageRole::System:
      case MessageRole::Developer:
        // Moves to the next message without touching `turns`, so a system message between two user
        // messages does not split their turn.
        continue;
      case MessageRole::User:
        content_blocks(m.content, turn_for("user"));
        break;
      case MessageRole::Tool:
        block.clear();
        tool_result_block(m, block);
        turn_for("user").add(block);
        break;
      case MessageRole::Assistant: {
        Turn& turn = turn_for("assistant");
        content_blocks(m.content, turn);
        // Calls come after the text of the same message, the order in which add_assistant_turn
        // would read them back.
        if (m.tool_calls) {
          for (const auto& call : *m.tool_calls) {
            block.clear();
            tool_use_block(call, block);
            turn.add(block);
          }
        }
        break;
      }
    }
  }
  out += "[";
  bool first = true;
  for (const auto& turn : turns) {
    // An empty message without tool calls leaves a turn with no blocks; writing it would send an
    // empty content array.
    if (turn.blocks.empty()) continue;
    if (!first) out.push_back(',');
    first = false;
    out += "{\"role\":\"";
    out += turn.role;
    out += "\",\"content\":[";
    out += turn.blocks;
    out += "]}";
  }
  out += "]";
}

void write_tools(const std::vector<Tool>& tools, std::string& out) {
  out.push_back('[');
  bool first = true;
  for (const auto& tool : tools) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"name\":";
    str(out, tool.function.name);
    if (tool.function.description) {
      out += ",\"description\":";
      str(out, *tool.function.description);
    }
    out += ",\"input_schema\":";
    const RawJson* schema = tool.function.parameters ? &*tool.function.parameters : nullptr;
    // input_schema has to be an object, so parameters that are missing, null or of another type
    // are replaced by an empty object schema; an object is copied through as it came.
    if (schema && schema->text.starts_with('{')) {
      out += schema->text;
    } else {
      out += "{\"type\":\"object\",\"properties\":{}}";
    }
    out.push_back('}');
  }
  out.push_back(']');
}

// Chat-completions gives either an object naming a function or a mode string. "required" becomes
// any and "none" stays; every other string is written as auto. The parallel flag is added inside
// the same object.
void write_tool_choice(const ToolChoice& choice, bool no_parallel, std::string& out) {
  if (const auto* object = std::get_if<ToolChoiceObject>(&choice.value)) {
    out += "{\"type\":\"tool\",\"name\":";
    str(out, object->function.name);
  } else {
    const std::string& mode = std::get<std::string>(choice.value);
    out += "{\"type\":";
    str(out, mode == "required" ? "any" : mode == "none" ? "none" : "auto");
  }
  if (no_parallel) out += ",\"disable_parallel_tool_use\":true";
  out.push_back('}');
}

// An unmodelled key's value when it holds what the Messages API wants there.
std::optional<js::value> extra_value(const ChatCompletionRequest& request, std::string_view name) {
  const RawJson* v = request.extra.find(name);
  if (!v) return std::nullopt;
  // Nothing is checked here about the value's type; each caller tests for the number, boolean or
  // string it needs and otherwise goes on as if the key were absent.
  return parse_json(v->text);
}

}  // namespace

// Writes the body in one pass, member by member. Of the keys in `extra` only
// max_completion_tokens, top_k, parallel_tool_calls and user are read; the others do not reach the
// Messages API.
std::string messages_body_from_chat(const ChatCompletionRequest& request) {
  std::string out = "{\"model\":";
  str(out, request.model);
  key(out, "messages");
  write_turns(request, out);
  if (std::string system = system_text(request); !system.empty()) {
    key(out, "system");
    str(out, system);
  }
  // The Messages API requires max_tokens, so one is written in any case: the request's max_tokens
  // if set, else a positive max_completion_tokens, else the default. A count too big for 32 bits
  // is capped, so 5000000000 becomes 4294967295 instead of wrapping round.
  std::uint32_t max_tokens = kDefaultMessagesMaxTokens;
  if (request.max_tokens) {
    max_tokens = *request.max_tokens;
  } else if (auto v = extra_value(request, "max_completion_tokens")) {
    if (auto count = json_count(*v); count && *count > 0) {
      max_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(*count, UINT32_MAX));
    }
  }
  key(out, "max_tokens");
  json::append_uint(out, max_tokens);
  if (request.temperature) {
    key(out, "temperature");
    write_json_f32(*request.temperature, out);
  }
  if (request.top_p) {
    key(out, "top_p");
    write_json_f32(*request.top_p, out);
  }
  if (auto top_k = extra_value(request, "top_k"); top_k && top_k->is_number()) {
    key(out, "top_k");
    write_json_value(*top_k, out);
  }
  if (request.stop) {
    key(out, "stop_sequences");
    out.push_back('[');
    // Chat-completions allows a single string or a list, but the Messages API takes only a list,
    // so "END" becomes ["END"].
    if (const auto* one = std::get_if<std::string>(&request.stop->value)) {
      str(out, *one);
    } else {
      bool first = true;
      for (const auto& s : std::get<std::vector<std::string>>(request.stop->value)) {
        if (!first) out.push_back(',');
        first = false;
        str(out, s);
      }
    }
    out.push_back(']');
  }
  if (request.stream.value_or(false)) {
    key(out, "stream");
    out += "true";
  }
  // tool_choice and the parallel flag are written only together with tools, as a choice has no
  // meaning without any.
  if (request.tools && !request.tools->empty()) {
    key(out, "tools");
    write_tools(*request.tools, out);
    auto parallel = extra_value(request, "parallel_tool_calls");
    // Only an explicit false counts; a missing key or a value of another type leaves parallel
    // calls allowed.
    const bool no_parallel = parallel && parallel->is_bool() && !parallel->get_bool();
    if (request.tool_choice || no_parallel) {
      key(out, "tool_choice");
      // The parallel flag needs a tool_choice object to sit in. If the client gave no choice, auto
      // is written, which is the default with tools anyway:
      // {"type":"auto","disable_parallel_tool_use":true}.
      write_tool_choice(request.tool_choice.value_or(ToolChoice{std::string("auto")}), no_parallel, out);
    }
  }
  // The reverse of the mapping in chat_request_from_messages, where metadata.user_id becomes user.
  if (auto user = extra_value(request, "user"); user && user->is_string()) {
    key(out, "metadata");
    out += "{\"user_id\":";
    str(out, user->get_string());
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

}  // namespace kestorin
