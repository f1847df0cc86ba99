// The Messages request reader: Boost.JSON parses, then the shape is checked against the
// document. Paths in messages follow the API's own style ("messages.0.content.1.text").

#include <cmath>
#include <limits>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include "apis/messages/request.h"
#include "common/json_write.h"
#include "common/limits.h"

namespace kestorin {

namespace {

namespace js = boost::json;

using Check = Result<Ok, MessagesParseError>;

Check fail(const std::string& path, std::string_view what) {
  return Unexpected(MessagesParseError{path + ": " + std::string(what)});
}

// With an empty path the result starts with a dot, as in ".model"; with "messages.0.content" and
// index 1 it is "messages.0.content.1".
std::string at(const std::string& path, std::string_view key) { return path + "." + std::string(key); }
std::string at(const std::string& path, std::size_t index) { return path + "." + std::to_string(index); }

// A present key must have the type; `required` says whether it may be missing. Null counts
// as missing, as the API treats it.
const js::value* field(const js::object& o, std::string_view key) {
  const js::value* v = o.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

// With `required` set, success means the caller may take the string without another test. Without
// it, success may also mean that the key is absent or null, so a caller that wants the value has
// to look again with field().
Check need_string(const js::object& o, std::string_view key, const std::string& path, bool required) {
  const js::value* v = field(o, key);
  if (!v) return required ? fail(at(path, key), "Field required") : Check(Ok{});
  if (!v->is_string()) return fail(at(path, key), "Input should be a valid string");
  return Ok{};
}

// The same contract as need_string: after a required check the object can be taken directly, as
// check_block does with an image's source.
Check need_object(const js::object& o, std::string_view key, const std::string& path, bool required) {
  const js::value* v = field(o, key);
  if (!v) return required ? fail(at(path, key), "Field required") : Check(Ok{});
  if (!v->is_object()) return fail(at(path, key), "Input should be a valid dictionary");
  return Ok{};
}

// A number a 32-bit float holds: what the chat records keep of temperature and top_p (a
// larger one would reach chat-completions upstreams as null, which their own door refuses).
Check need_f32(const js::object& o, std::string_view key, const std::string& path) {
  const js::value* v = field(o, key);
  if (!v) return Ok{};
  if (!v->is_number()) return fail(at(path, key), "Input should be a valid number");
  // Compared as a double, before anything is narrowed: 1e39 is finite as a double but beyond the
  // largest float, about 3.4e38, and is refused. The absolute value covers large negative numbers
  // as well.
  if (std::abs(v->to_number<double>()) > std::numeric_limits<float>::max()) {
    return fail(at(path, key), "Input should be a finite number");
  }
  return Ok{};
}

// There is no `required` flag: absent and null both pass, and the strings "true" and "false" do
// not.
Check need_bool(const js::object& o, std::string_view key, const std::string& path) {
  const js::value* v = field(o, key);
  if (v && !v->is_bool()) return fail(at(path, key), "Input should be a valid boolean");
  return Ok{};
}

// A positive integer that fits 32 bits; written with a fraction or exponent too (10.0, 1e1),
// as the Messages API takes it.
Check need_count(const js::object& o, std::string_view key, const std::string& path, bool required) {
  const js::value* v = field(o, key);
  if (!v) return required ? fail(at(path, key), "Field required") : Check(Ok{});
  // 4294967295 is exact in a double, so the comparison below has no rounding at its edge.
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  bool fits = false;
  // Boost.JSON stores a number as int64, uint64 or double depending on its spelling and size, so
  // each kind has its own test: 10 arrives as int64, 10.0 and 1e1 as double. 0, -5, 1.5 and
  // 4294967296 leave `fits` false, and so does a value that is no number.
  if (v->is_int64()) fits = v->get_int64() >= 1 && v->get_int64() <= std::numeric_limits<std::uint32_t>::max();
  if (v->is_uint64()) fits = v->get_uint64() >= 1 && v->get_uint64() <= std::numeric_limits<std::uint32_t>::max();
  if (v->is_double()) fits = v->get_double() >= 1 && v->get_double() <= kMax && std::trunc(v->get_double()) == v->get_double();
  if (!fits) return fail(at(path, key), "Input should be a positive integer");
  return Ok{};
}

// Returns the first failed check from the enclosing function, so the order of the checks decides
// which fault the client is told of. The do-while makes it a single statement, usable as the body
// of a for or if without braces.
#define KESTORIN_TRY(expr)                  \
  do {                                      \
    if (auto r_ = (expr); !r_) return r_;   \
  } while (false)

// Declared ahead because the two checks call each other: a tool_result block holds content, and
// content holds blocks. The depth limit given to the parser also bounds this recursion.
Check check_content(const js::value& v, const std::string& path);

// A block of a type this proxy reads; any other type passes as it came.
Check check_block(const js::value& v, const std::string& path) {
  if (!v.is_object()) return fail(path, "Input should be a valid dictionary");
  const js::object& b = v.get_object();
  // Has to come before the next line: at() throws when the key is missing, and get_string()
  // requires that the value is a string. The same pairing of check and access recurs below.
  KESTORIN_TRY(need_string(b, "type", path, true));
  const std::string_view type = b.at("type").get_string();
  if (type == "text") return need_string(b, "text", path, true);
  if (type == "image") {
    KESTORIN_TRY(need_object(b, "source", path, true));
    const js::object& source = b.at("source").get_object();
    const std::string src = at(path, "source");
    KESTORIN_TRY(need_string(source, "type", src, true));
    const std::string_view kind = source.at("type").get_string();
    if (kind == "base64") {
      KESTORIN_TRY(need_string(source, "media_type", src, true));
      return need_string(source, "data", src, true);
    }
    // A source of any other kind passes with only its type checked, like a block of an unknown
    // type.
    if (kind == "url") return need_string(source, "url", src, true);
    return Ok{};
  }
  if (type == "tool_use") {
    KESTORIN_TRY(need_string(b, "id", path, true));
    KESTORIN_TRY(need_string(b, "name", path, true));
    return need_object(b, "input", path, true);
  }
  if (type == "tool_result") {
    KESTORIN_TRY(need_string(b, "tool_use_id", path, true));
    KESTORIN_TRY(need_bool(b, "is_error", path));
    // Content that is absent, null or a string is accepted here. Anything else goes to
    // check_content with a longer path, so a fault in a nested block reads like
    // "messages.0.content.1.content.0.text: Field required".
    if (const js::value* content = field(b, "content"); content && !content->is_string()) {
      return check_content(*content, at(path, "content"));
    }
    return Ok{};
  }
  if (type == "thinking") return need_string(b, "thinking", path, true);
  return Ok{};
}

// A string or an array of blocks.
Check check_content(const js::value& v, const std::string& path) {
  if (v.is_string()) return Ok{};
  if (!v.is_array()) return fail(path, "Input should be a valid string or a list of content blocks");
  const js::array& blocks = v.get_array();
  for (std::size_t i = 0; i < blocks.size(); ++i) KESTORIN_TRY(check_block(blocks[i], at(path, i)));
  return Ok{};
}

// An empty list passes, and so does any order of roles; only the shape of each turn is checked.
// "system" is not accepted as a role, since system text has its own top-level key.
Check check_messages(const js::object& o) {
  const js::value* v = field(o, "messages");
  if (!v) return fail("messages", "Field required");
  if (!v->is_array()) return fail("messages", "Input should be a valid list");
  const js::array& turns = v->get_array();
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const std::string path = at("messages", i);
    if (!turns[i].is_object()) return fail(path, "Input should be a valid dictionary");
    const js::object& turn = turns[i].get_object();
    KESTORIN_TRY(need_string(turn, "role", path, true));
    const std::string_view role = turn.at("role").get_string();
    if (role != "user" && role != "assistant") {
      return fail(at(path, "role"), "Input should be 'user' or 'assistant'");
    }
    const js::value* content = field(turn, "content");
    if (!content) return fail(at(path, "content"), "Field required");
    KESTORIN_TRY(check_content(*content, at(path, "content")));
  }
  return Ok{};
}

// A tool needs only a name. Its description and input_schema are checked when present, so a tool
// declared without a schema passes.
Check check_tools(const js::object& o) {
  const js::value* v = field(o, "tools");
  if (!v) return Ok{};
  if (!v->is_array()) return fail("tools", "Input should be a valid list");
  const js::array& tools = v->get_array();
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const std::string path = at("tools", i);
    if (!tools[i].is_object()) return fail(path, "Input should be a valid dictionary");
    const js::object& tool = tools[i].get_object();
    KESTORIN_TRY(need_string(tool, "name", path, true));
    KESTORIN_TRY(need_string(tool, "description", path, false));
    KESTORIN_TRY(need_object(tool, "input_schema", path, false));
  }
  return Ok{};
}

Check check_tool_choice(const js::object& o) {
  KESTORIN_TRY(need_object(o, "tool_choice", "", false));
  // need_object also succeeds for an absent key, so this second lookup tells absent from present
  // before the object is opened.
  const js::value* v = field(o, "tool_choice");
  if (!v) return Ok{};
  const js::object& choice = v->get_object();
  KESTORIN_TRY(need_string(choice, "type", "tool_choice", true));
  const std::string_view type = choice.at("type").get_string();
  if (type == "tool") return need_string(choice, "name", "tool_choice", true);
  if (type != "auto" && type != "any" && type != "none") {
    return fail("tool_choice.type", "Input should be 'auto', 'any', 'tool' or 'none'");
  }
  return need_bool(choice, "disable_parallel_tool_use", "tool_choice");
}

// Reports one fault at a time, in this order: a body with neither model nor messages is answered
// with "model: Field required". Only Create demands max_tokens; a token count may leave it out,
// but a value that is present must still be valid. Keys not named here are not examined.
Check check_shape(const js::object& o, MessagesEndpoint endpoint) {
  KESTORIN_TRY(need_string(o, "model", "", true));
  KESTORIN_TRY(check_messages(o));
  KESTORIN_TRY(need_count(o, "max_tokens", "", endpoint == MessagesEndpoint::Create));
  if (const js::value* system = field(o, "system")) KESTORIN_TRY(check_content(*system, "system"));
  KESTORIN_TRY(need_bool(o, "stream", ""));
  KESTORIN_TRY(need_f32(o, "temperature", ""));
  KESTORIN_TRY(need_f32(o, "top_p", ""));
  KESTORIN_TRY(need_count(o, "top_k", "", false));
  if (const js::value* stops = field(o, "stop_sequences")) {
    if (!stops->is_array()) return fail("stop_sequences", "Input should be a valid list");
    for (std::size_t i = 0; i < stops->get_array().size(); ++i) {
      if (!stops->get_array()[i].is_string()) return fail(at("stop_sequences", i), "Input should be a valid string");
    }
  }
  KESTORIN_TRY(check_tools(o));
  KESTORIN_TRY(check_tool_choice(o));
  KESTORIN_TRY(need_object(o, "metadata", "", false));
  // The line before has shown that a present metadata is an object, so get_object() holds here.
  if (const js::value* meta = field(o, "metadata")) KESTORIN_TRY(need_string(meta->get_object(), "user_id", "metadata", false));
  return Ok{};
}

#undef KESTORIN_TRY

}  // namespace

// Works in three stages: parse, check the shape, then take the fields. The last stage reads model
// and stream without tests of its own and so depends on check_shape having passed; dropping either
// check there would break the reads here.
Result<MessagesRequest, MessagesParseError> parse_messages_request(std::string body, MessagesEndpoint endpoint) {
  js::parse_options options;
  options.max_depth = limits::max_json_depth;
  boost::system::error_code ec;
  // With an error code passed in, malformed or too deeply nested text is reported through `ec`
  // instead of by an exception.
  js::value doc = js::parse(body, ec, {}, options);
  if (ec) return Unexpected(MessagesParseError{"The request body is not valid JSON: " + ec.message()});
  if (!doc.is_object()) return Unexpected(MessagesParseError{"The request body must be a JSON object"});
  if (auto shaped = check_shape(doc.get_object(), endpoint); !shaped) {
    // Top-level keys have no leading path; drop the separator the helpers put before them.
    const std::string& message = shaped.error().message;
    return Unexpected(MessagesParseError{message.substr(message.starts_with('.') ? 1 : 0)});
  }
  MessagesRequest request;
  // The object is moved out of `doc`, so from here on keys are looked up in request.body.
  request.body = std::move(doc.get_object());
  request.model = std::string(request.body.at("model").get_string());
  if (const js::value* stream = field(request.body, "stream")) request.stream = stream->get_bool();
  // The text is moved only now that the parser is done with it; raw keeps exactly the bytes the
  // client sent.
  request.raw = std::move(body);
  return request;
}

std::string_view messages_error_type(unsigned status) noexcept {
  switch (status) {
    case 400: return "invalid_request_error";
    case 401: return "authentication_error";
    case 402: return "billing_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 413: return "request_too_large";
    case 429: return "rate_limit_error";
    case 504: return "timeout_error";
    case 529: return "overloaded_error";
    default: break;
  }
  // Statuses without an entry go by their class: 422 gives invalid_request_error, 500 and 503 give
  // api_error, and so does anything outside the 4xx range.
  return status >= 400 && status < 500 ? "invalid_request_error" : "api_error";
}

std::string messages_error_body(std::string_view type, std::string_view message) {
  std::string out = "{\"type\":\"error\",\"error\":{\"type\":";
  json::append_string(out, type);
  out += ",\"message\":";
  json::append_string(out, message);
  out += "}}";
  return out;
}

}  // namespace kestorin
