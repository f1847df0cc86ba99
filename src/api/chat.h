#pragma once
// Chat-completions request records, parsed from a client body and written again when the
// request is forwarded. Keys a request or message does not model are kept as raw JSON text
// and written back unchanged, so a client's extra parameters reach the upstream.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"

namespace kestorin {

// One JSON value kept as compact, validated JSON text: numbers exactly as the client wrote
// them, strings with their original escapes, no whitespace outside strings.
struct RawJson {
  std::string text;

  bool operator==(const RawJson&) const = default;
};

// Unrecognised keys of an object, in input order. A key given twice keeps its last value.
class ExtraFields {
 public:
  using Entry = std::pair<std::string, RawJson>;

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

  const RawJson* find(std::string_view key) const noexcept;
  // Replaces the value of an existing key in place, else appends.
  void set(std::string key, RawJson value);
  // Appends without looking for an existing key; the caller knows the key is new.
  void append_unchecked(std::string key, RawJson value) {
    entries_.emplace_back(std::move(key), std::move(value));
  }
  std::vector<Entry>& entries() noexcept { return entries_; }

  bool operator==(const ExtraFields&) const = default;

 private:
  std::vector<Entry> entries_;
};

// Developer is the newer clients' name for a system prompt; it is forwarded under its own name.
enum class MessageRole : std::uint8_t { System, User, Assistant, Tool, Developer };

std::string_view role_name(MessageRole role) noexcept;

struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;

  bool operator==(const ImageUrl&) const = default;
};

// Tagged by "type": "text" or "image_url"; a part of any other type (a file, audio, whatever
// comes next) is kept whole as raw JSON and forwarded as it came.
struct ContentPart {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Image {
    ImageUrl image_url;
    bool operator==(const Image&) const = default;
  };

  struct Other {
    RawJson json;  // the whole part object
    bool operator==(const Other&) const = default;
  };

  std::variant<Text, Image, Other> value;

  static ContentPart text(std::string t) { return ContentPart{Text{std::move(t)}}; }
  static ContentPart image(ImageUrl u) { return ContentPart{Image{std::move(u)}}; }
  static ContentPart other(RawJson json) { return ContentPart{Other{std::move(json)}}; }
  // The text of a text part, nullptr for any other part.
  const std::string* text_if() const noexcept { return std::get_if<Text>(&value) ? &std::get<Text>(value).text : nullptr; }

  bool operator==(const ContentPart&) const = default;
};

// A message's "content": a string or an array of parts. Null and Absent exist only for an
// assistant message that carries tool calls, and are forwarded exactly as they came.
struct MessageContent {
  enum class Kind : std::uint8_t { Text, Parts, Null, Absent };

  Kind kind = Kind::Text;
  std::vector<ContentPart> parts;  // Kind::Parts

  // Kind::Text. The text changes only as a whole, so that what is known of it stays true.
  const std::string& text() const noexcept { return text_; }
  void set_text(std::string t) {
    text_ = std::move(t);
    plain_ = false;
  }
  // Whether the text is known to need no escaping in JSON (no quote, backslash or control
  // character): the request reader knows it of a string that came without escapes, and the
  // writer then copies it as it stands.
  bool plain_text() const noexcept { return plain_; }

  static MessageContent from_text(std::string t) {
    MessageContent c;
    c.set_text(std::move(t));
    return c;
  }
  // For text already checked to need no escaping.
  static MessageContent from_plain_text(std::string t);
  static MessageContent from_parts(std::vector<ContentPart> p) {
    MessageContent c;
    c.kind = Kind::Parts;
    c.parts = std::move(p);
    return c;
  }
  static MessageContent null() {
    MessageContent c;
    c.kind = Kind::Null;
    return c;
  }
  static MessageContent absent() {
    MessageContent c;
    c.kind = Kind::Absent;
    return c;
  }

  // The string, or the texts of the text parts joined by "\n" (image parts add nothing,
  // not even a separator); "" for Null and Absent.
  std::string text_content() const;
  // text_content().size(), without building the string.
  std::size_t text_size() const;
  // What the content weighs against a byte budget: its text, plus the JSON size of every part
  // of a type we do not model (an attached file costs what it would cost to send).
  std::size_t budget_size() const;
  // Whether `needle` occurs as bytes in text_content(); exact, no case folding.
  bool contains(std::string_view needle) const;

  // Equal contents read the same, however they were made.
  friend bool operator==(const MessageContent& a, const MessageContent& b) {
    return a.kind == b.kind && a.text_ == b.text_ && a.parts == b.parts;
  }

 private:
  std::string text_;
  bool plain_ = false;
};

struct ToolCallFunction {
  std::string name;
  std::string arguments;  // unparsed JSON text, as the model produced it

  bool operator==(const ToolCallFunction&) const = default;
};

struct ToolCall {
  std::string id;
  std::string type;
  ToolCallFunction function;

  bool operator==(const ToolCall&) const = default;
};

struct ChatMessage {
  MessageRole role = MessageRole::User;
  MessageContent content;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ToolCall>> tool_calls;
  ExtraFields extra;

  bool operator==(const ChatMessage&) const = default;
};

struct StreamOptions {
  bool include_usage = false;

  bool operator==(const StreamOptions&) const = default;
};

struct ToolFunction {
  std::string name;
  // Both may be left out (SDKs omit them for a bare tool or one without arguments); absent
  // stays absent when forwarded.
  std::optional<std::string> description;
  std::optional<RawJson> parameters;  // any JSON value, null included
  // Unmodelled keys ("strict" and whatever comes next), passed on like a message's.
  ExtraFields extra;

  bool operator==(const ToolFunction&) const = default;
};

struct Tool {
  std::string type;
  ToolFunction function;

  bool operator==(const Tool&) const = default;
};

struct ToolChoiceFunction {
  std::string name;

  bool operator==(const ToolChoiceFunction&) const = default;
};

struct ToolChoiceObject {
  std::string type;
  ToolChoiceFunction function;

  bool operator==(const ToolChoiceObject&) const = default;
};

// A mode string such as "auto", or an object naming one function.
struct ToolChoice {
  std::variant<std::string, ToolChoiceObject> value;

  bool operator==(const ToolChoice&) const = default;
};

// "stop": one string or an array of them, written back in the form it came.
struct StopSequences {
  std::variant<std::string, std::vector<std::string>> value;

  bool operator==(const StopSequences&) const = default;
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<StreamOptions> stream_options;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<StopSequences> stop;
  ExtraFields extra;

  bool operator==(const ChatCompletionRequest&) const = default;
};

struct RequestParseError {
  enum class Kind {
    Syntax,  // not valid JSON (answered 400)
    Data,    // valid JSON that does not fit the records (answered 422)
  };
  Kind kind = Kind::Syntax;
  std::string message;

  bool operator==(const RequestParseError&) const = default;
};

Result<ChatCompletionRequest, RequestParseError> parse_chat_request(std::string_view body);

// Appends the JSON form: keys in declaration order, absent optionals omitted, extra last.
void write_chat_request(const ChatCompletionRequest& request, std::string& out);
std::string to_json(const ChatCompletionRequest& request);

// Sum of the messages' text_size(): the conversation's size as logs report it.
std::size_t text_body_bytes(std::span<const ChatMessage> messages);

// JSON forms of the parts, for callers that build bodies of their own.
void write_chat_message(const ChatMessage& message, std::string& out);
// The string as a JSON literal, escaped like every document we write; record strings are
// valid UTF-8 (the reader refuses anything else), so it is not checked again.
void write_json_string(std::string_view text, std::string& out);
// Shortest round-trip form; an integral value gets ".0"; a non-finite one is written as null.
void write_json_f32(float value, std::string& out);
// The same for a double.
void write_json_f64(double value, std::string& out);

}  // namespace kestorin
