/*
 * Appends chat records to a caller's string as compact JSON, and answers questions about message
 * text: its joined form, its size, whether it holds a substring. write_chat_request writes the
 * members in a fixed order and hands messages, tools and content to helpers that each append one
 * complete value. Unset optional members leave no trace, and the key and raw-JSON pairs held in
 * `extra` close the object they belong to. The writers do not clear the output, so bytes already
 * in it stay in front.
 */
#include "api/chat.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>

#include "common/json_write.h"

namespace kestorin {

// A linear scan, returning a pointer into entries_ rather than a copy: a later set of the same key
// changes the value seen through it.
const RawJson* ExtraFields::find(std::string_view key) const noexcept {
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// An existing key is overwritten where it stands, so it keeps its place in the output. write_extra
// writes every entry, so appending a second one would repeat the key in the JSON object.
void ExtraFields::set(std::string key, RawJson value) {
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

std::string_view role_name(MessageRole role) noexcept {
  switch (role) {
    case MessageRole::System: return "system";
    case MessageRole::User: return "user";
    case MessageRole::Assistant: return "assistant";
    case MessageRole::Tool: return "tool";
    case MessageRole::Developer: return "developer";
  }
  // Reached only by a value outside the enumerators. With no default case above, the compiler can
  // still warn when a new role lacks its name.
  return "user";
}

MessageContent MessageContent::from_plain_text(std::string t) {
  // write_content puts plain text between quotes without escaping, so a quote, backslash or
  // control byte here would break the JSON. The check vanishes under NDEBUG, which leaves the
  // promise to the caller. The cast matters where char is signed: UTF-8 bytes from 0x80 up would
  // be negative and count as below 0x20.
  assert(std::none_of(t.begin(), t.end(), [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }));
  MessageContent c;
  c.text_ = std::move(t);
  c.plain_ = true;
  return c;
}

// The texts of the parts joined by line feeds, skipping parts without text: "a", an image, "b"
// gives "a\nb". Null and absent content both give an empty string. text_size repeats this rule, so
// the two must change together.
std::string MessageContent::text_content() const {
  switch (kind) {
    case Kind::Text:
      return text_;
    case Kind::Parts: {
      std::string joined;
      bool first = true;
      for (const auto& part : parts) {
        const std::string* t = part.text_if();
        if (t == nullptr) continue;
        // `first` follows the texts, not the parts, so a leading image adds no line feed. An empty
        // text still counts as one: "" then "b" gives "\nb".
        if (!first) joined.push_back('\n');
        joined += *t;
        first = false;
      }
      return joined;
    }
    case Kind::Null:
    case Kind::Absent:
      break;
  }
  return {};
}

// The length of text_content without building it: texts of 3 and 4 bytes give 7 plus one line
// feed, 8.
std::size_t MessageContent::text_size() const {
  if (kind == Kind::Text) return text_.size();
  if (kind != Kind::Parts) return 0;
  std::size_t size = 0, texts = 0;
  for (const auto& part : parts) {
    if (const std::string* t = part.text_if()) {
      size += t->size();
      ++texts;
    }
  }
  // Without the zero case, 0 + 0 - 1 would wrap round to the largest size_t.
  return texts == 0 ? 0 : size + texts - 1;  // the line feeds between them
}

// An estimate for the reserve in write_chat_request: raw parts are written out verbatim, so their
// JSON is added to the text.
std::size_t MessageContent::budget_size() const {
  std::size_t size = text_size();
  if (kind != Kind::Parts) return size;
  for (const auto& part : parts) {
    if (const auto* other = std::get_if<ContentPart::Other>(&part.value)) size += other->json.text.size();
  }
  return size;
}

std::size_t text_body_bytes(std::span<const ChatMessage> messages) {
  std::size_t total = 0;
  for (const auto& m : messages) total += m.content.text_size();
  return total;
}

// Plain text is searched in place; parts are joined first, so a needle holding a line feed can
// match across two of them. An empty needle is found in every kind of content, null and absent
// included.
bool MessageContent::contains(std::string_view needle) const {
  if (kind == Kind::Text) return std::string_view(text_).find(needle) != std::string_view::npos;
  return std::string_view(text_content()).find(needle) != std::string_view::npos;
}

// ---------------------------------------------------------------------------------------------
// Writing

void write_json_string(std::string_view text, std::string& out) { json::append_valid_utf8_string(out, text); }

namespace {

// Shortest round-trip form, with a fraction or an exponent even when integral (1 -> 1.0) so it
// reads back as a floating-point number; a value that is not finite has no JSON form: null.
template <class Float>
void write_json_float(Float value, std::string& out) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest form of a double takes at most 24 characters, as in -1.7976931348623157e+308, so
  // to_chars cannot run out of room and its error code needs no check.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  const std::string_view written(buf, static_cast<std::size_t>(res.ptr - buf));
  out += written;
  // 3 becomes 3.0, while 0.5 and 1e+30 already show what they are.
  if (written.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace

// Kept as a float down to to_chars: 0.7f is written 0.7, where widening it to double first would
// give 0.699999988079071.
void write_json_f32(float value, std::string& out) { write_json_float(value, out); }
void write_json_f64(double value, std::string& out) { write_json_float(value, out); }

namespace {

void write_u32(std::uint32_t value, std::string& out) {
  // The largest value, 4294967295, has ten digits.
  char buf[16];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// An empty text would leave a key with no value behind it, so null stands in. Other text goes out
// byte for byte and must already be one valid JSON value.
void write_raw(const RawJson& raw, std::string& out) {
  if (raw.text.empty()) {
    out += "null";
  } else {
    out += raw.text;
  }
}

// Each pair starts with a comma, so the object must already have a member; the callers have
// written a role, a model or a function name by then. Keys are escaped, values are not.
void write_extra(const ExtraFields& extra, std::string& out) {
  for (const auto& [key, value] : extra) {
    out.push_back(',');
    write_json_string(key, out);
    out.push_back(':');
    write_raw(value, out);
  }
}

// Nothing is escaped, so this is for literals. They may also open the value, as "tool_calls":[
// does, and the caller then closes it.
void write_key(std::string_view quoted_key_with_colon, std::string& out) {
  out.push_back(',');
  out += quoted_key_with_colon;
}

void write_content(const MessageContent& content, std::string& out) {
  switch (content.kind) {
    case MessageContent::Kind::Text:
      // from_plain_text requires text that needs no escaping, which saves the escaping pass here.
      if (content.plain_text()) {
        out.push_back('"');
        out += content.text();
        out.push_back('"');
      } else {
        write_json_string(content.text(), out);
      }
      return;
    case MessageContent::Kind::Null:
      out += "null";
      return;
    // Nothing is written, so the caller must leave out the key as well, as write_chat_message
    // does.
    case MessageContent::Kind::Absent:
      return;
    case MessageContent::Kind::Parts:
      break;
  }
  out.push_back('[');
  bool first = true;
  for (const auto& part : content.parts) {
    if (!first) out.push_back(',');
    first = false;
    if (const auto* t = std::get_if<ContentPart::Text>(&part.value)) {
      out += "{\"type\":\"text\",\"text\":";
      write_json_string(t->text, out);
      out.push_back('}');
    } else if (const auto* other = std::get_if<ContentPart::Other>(&part.value)) {
      write_raw(other->json, out);
    } else {
      // std::get throws on anything but an Image, so a new kind of part needs its own branch
      // above.
      const auto& img = std::get<ContentPart::Image>(part.value).image_url;
      out += "{\"type\":\"image_url\",\"image_url\":{\"url\":";
      write_json_string(img.url, out);
      if (img.detail) {
        out += ",\"detail\":";
        write_json_string(*img.detail, out);
      }
      out += "}}";
    }
  }
  out.push_back(']');
}

void write_tool_call(const ToolCall& call, std::string& out) {
  out += "{\"id\":";
  write_json_string(call.id, out);
  out += ",\"type\":";
  write_json_string(call.type, out);
  out += ",\"function\":{\"name\":";
  write_json_string(call.function.name, out);
  out += ",\"arguments\":";
  // The arguments are a string in the output even when they hold JSON, so their quotes come out
  // escaped.
  write_json_string(call.function.arguments, out);
  out += "}}";
}

void write_tool(const Tool& tool, std::string& out) {
  out += "{\"type\":";
  write_json_string(tool.type, out);
  out += ",\"function\":{\"name\":";
  write_json_string(tool.function.name, out);
  if (tool.function.description) {
    out += ",\"description\":";
    write_json_string(*tool.function.description, out);
  }
  // Unset parameters are left out, while set ones with an empty raw text are written as null.
  if (tool.function.parameters) {
    out += ",\"parameters\":";
    write_raw(*tool.function.parameters, out);
  }
  // These belong to the function object, so they go in before the first of the two closing braces.
  write_extra(tool.function.extra, out);
  out += "}}";
}

void write_tool_choice(const ToolChoice& choice, std::string& out) {
  if (const auto* mode = std::get_if<std::string>(&choice.value)) {
    write_json_string(*mode, out);
    return;
  }
  const auto& obj = std::get<ToolChoiceObject>(choice.value);
  out += "{\"type\":";
  write_json_string(obj.type, out);
  out += ",\"function\":{\"name\":";
  write_json_string(obj.function.name, out);
  out += "}}";
}

}  // namespace

void write_chat_message(const ChatMessage& message, std::string& out) {
  out += "{\"role\":\"";
  // role_name returns fixed lowercase words, so they can stand between the quotes unescaped.
  out += role_name(message.role);
  out.push_back('"');
  // Absent content has no member at all, while Null content is written as "content":null.
  if (message.content.kind != MessageContent::Kind::Absent) {
    write_key("\"content\":", out);
    write_content(message.content, out);
  }
  if (message.name) {
    write_key("\"name\":", out);
    write_json_string(*message.name, out);
  }
  if (message.tool_call_id) {
    write_key("\"tool_call_id\":", out);
    write_json_string(*message.tool_call_id, out);
  }
  // A list that is set but empty is still written, as "tool_calls":[].
  if (message.tool_calls) {
    write_key("\"tool_calls\":[", out);
    bool first = true;
    for (const auto& call : *message.tool_calls) {
      if (!first) out.push_back(',');
      first = false;
      write_tool_call(call, out);
    }
    out.push_back(']');
  }
  write_extra(message.extra, out);
  out.push_back('}');
}

void write_chat_request(const ChatCompletionRequest& request, std::string& out) {
  // Room for the texts (and attachments), their keys and the usual parameters up front: grown
  // piece by piece, a 2 KB body would be copied to a larger buffer several times.
  std::size_t content_bytes = 0;
  for (const auto& m : request.messages) content_bytes += m.content.budget_size();
  // Two messages with 1000 bytes of content ask for 1000 + 128 + 1024 = 2152 bytes beyond what
  // `out` already holds. Escapes, long tool definitions or extra fields can exceed that; the
  // string then simply grows.
  out.reserve(out.size() + content_bytes + 64 * request.messages.size() + 1024);
  out += "{\"model\":";
  write_json_string(request.model, out);
  out += ",\"messages\":[";
  bool first = true;
  for (const auto& message : request.messages) {
    if (!first) out.push_back(',');
    first = false;
    write_chat_message(message, out);
  }
  out.push_back(']');
  if (request.temperature) {
    write_key("\"temperature\":", out);
    write_json_f32(*request.temperature, out);
  }
  if (request.top_p) {
    write_key("\"top_p\":", out);
    write_json_f32(*request.top_p, out);
  }
  if (request.max_tokens) {
    write_key("\"max_tokens\":", out);
    write_u32(*request.max_tokens, out);
  }
  // An explicit false is written too, so the reader can tell it from a request that did not say.
  if (request.stream) {
    write_key("\"stream\":", out);
    out += *request.stream ? "true" : "false";
  }
  if (request.stream_options) {
    write_key("\"stream_options\":{\"include_usage\":", out);
    out += request.stream_options->include_usage ? "true}" : "false}";
  }
  if (request.tools) {
    write_key("\"tools\":[", out);
    first = true;
    for (const auto& tool : *request.tools) {
      if (!first) out.push_back(',');
      first = false;
      write_tool(tool, out);
    }
    out.push_back(']');
  }
  if (request.tool_choice) {
    write_key("\"tool_choice\":", out);
    write_tool_choice(*request.tool_choice, out);
  }
  if (request.stop) {
    write_key("\"stop\":", out);
    // A single stop string stays a string instead of becoming a list of one, so the request keeps
    // the form it had.
    if (const auto* one = std::get_if<std::string>(&request.stop->value)) {
      write_json_string(*one, out);
    } else {
      out.push_back('[');
      first = true;
      for (const auto& s : std::get<std::vector<std::string>>(request.stop->value)) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(s, out);
      }
      out.push_back(']');
    }
  }
  write_extra(request.extra, out);
  out.push_back('}');
}

std::string to_json(const ChatCompletionRequest& request) {
  std::string out;
  write_chat_request(request, out);
  return out;
}

}  // namespace kestorin
