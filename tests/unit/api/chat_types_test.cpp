/*
 * Pins down, byte for byte, how a chat completion request is read from JSON and written back,
 * which bodies are refused and with what text, and what the parsed records report about their
 * text. Tables of literal bodies feed loops that run parse_chat_request, then compare either the
 * output of to_json or the error's kind and message. Bodies too large or irregular for a literal
 * are built in the tests: deep nesting, thousands of keys, randomly escaped strings. The closing
 * tests work on records made directly in code. The tests share only constant tables, so their
 * order does not matter.
 */
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "api/chat.h"
#include "common/limits.h"

namespace kestorin {
namespace {

using Kind = RequestParseError::Kind;

// Turns a refusal into text that starts with "ERROR: ", so a case that fails to parse shows its
// message in the string comparison instead of reading a value that is not there. Written requests
// begin with a brace, so the two results cannot be confused.
std::string parse_and_write(std::string_view body) {
  auto parsed = parse_chat_request(body);
  if (!parsed) return "ERROR: " + parsed.error().message;
  return to_json(*parsed);
}

// Message of an error without its " at line L column C" suffix.
std::string bare_message(const RequestParseError& e) {
  const auto at = e.message.rfind(" at line ");
  return at == std::string::npos ? e.message : e.message.substr(0, at);
}

// One body and the exact text it must be written back as. The views point at string literals,
// which last for the whole run; a view of a temporary string put here would dangle.
struct RoundTrip {
  const char* name;
  std::string_view input;
  std::string_view output;
};

// Modelled keys are written in the records' order and unknown keys follow in order of first
// appearance, so an output may differ from its input. Values the records convert take a new form:
// temperature 1 becomes 1.0, and top_p 1e-50 is below the smallest float and becomes 0.0. Unknown
// values keep their spelling, so 1e400 and 2.50 survive. For x:1, y:2, x:3 the later x replaces
// the value in the first one's place, giving x:3, y:2. max_tokens 4294967295 is the largest
// unsigned 32-bit value.
const RoundTrip kRoundTrips[] = {
    {"minimal", R"({"model":"m","messages":[]})", R"({"model":"m","messages":[]})"},
    {"unknown keys kept after modelled ones, message keys too",
     R"({"user":"u1","model":"m","messages":[{"x_meta":{"a": [1, 2.50, 1E0]},"role":"user","content":"hi"}],"response_format":{"type":"json_object"},"temperature":0.7})",
     R"({"model":"m","messages":[{"role":"user","content":"hi","x_meta":{"a":[1,2.50,1E0]}}],"temperature":0.7,"user":"u1","response_format":{"type":"json_object"}})"},
    {"null optionals dropped",
     R"({"model":"m","messages":[{"role":"user","content":"x","name":null,"tool_call_id":null,"tool_calls":null}],"temperature":null,"top_p":null,"max_tokens":null,"stream":null,"stream_options":null,"tools":null,"tool_choice":null,"stop":null})",
     R"({"model":"m","messages":[{"role":"user","content":"x"}]})"},
    {"all modelled keys in declaration order",
     R"({"stop":["a","b"],"tool_choice":"auto","tools":[{"function":{"parameters":{"type":"object"},"description":"d","name":"f"},"type":"function"}],"stream_options":{"include_usage":true},"stream":true,"max_tokens":4294967295,"top_p":0.95,"temperature":1,"messages":[{"tool_calls":[{"function":{"arguments":"{\"a\":1}","name":"f"},"type":"function","id":"c1"}],"tool_call_id":"t","name":"n","content":"c","role":"assistant"}],"model":"m"})",
     R"({"model":"m","messages":[{"role":"assistant","content":"c","name":"n","tool_call_id":"t","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]}],"temperature":1.0,"top_p":0.95,"max_tokens":4294967295,"stream":true,"stream_options":{"include_usage":true},"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object"}}}],"tool_choice":"auto","stop":["a","b"]})"},
    {"numbers in extra kept exactly as written",
     R"({"model":"m","messages":[],"seed":1.0,"big":123456789012345678901234567890,"huge":1e400,"neg":-0.0,"e":1E+2})",
     R"({"model":"m","messages":[],"seed":1.0,"big":123456789012345678901234567890,"huge":1e400,"neg":-0.0,"e":1E+2})"},
    {"float fields in shortest form",
     R"({"model":"m","messages":[],"temperature":0.7,"top_p":1e-50})",
     R"({"model":"m","messages":[],"temperature":0.7,"top_p":0.0})"},
    {"tool choice object, unknown keys of records without extra dropped",
     R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"f","x":1},"y":2},"stream_options":{"include_usage":false,"z":3}})",
     R"({"model":"m","messages":[],"stream_options":{"include_usage":false},"tool_choice":{"type":"function","function":{"name":"f"}}})"},
    {"content parts: text part extra key dropped, tag after its value, image detail",
     R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a","cache":"x"},{"text":"b","type":"text"},{"image_url":{"url":"u","detail":"high","q":1},"type":"image_url","text":5},{"type":"image_url","image_url":{"url":"v","detail":null}}],"keep":true}]})",
     R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"},{"type":"image_url","image_url":{"url":"u","detail":"high"}},{"type":"image_url","image_url":{"url":"v"}}],"keep":true}]})"},
    {"tool-calling assistant turn with null content stays null",
     R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":"{}"}}]}]})",
     R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":"{}"}}]}]})"},
    {"tool-calling assistant turn without content stays without",
     R"({"model":"m","messages":[{"tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":"{}"}}],"role":"assistant"}]})",
     R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":"{}"}}]}]})"},
    {"string escapes decoded and written canonically",
     R"({"model":"a\u00e9\/\"\\\b\f\n\r\t\u0001\u001f\ud83d\ude00","messages":[],"x":"\u00e9\/"})",
     "{\"model\":\"a\xC3\xA9/\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\xF0\x9F\x98\x80\",\"messages\":[],\"x\":\"\\u00e9\\/\"}"},
    {"non-ASCII written as is, DEL not escaped",
     "{\"model\":\"\xE2\x84\xAA\xE4\xB8\xAD\x7F\",\"messages\":[]}",
     "{\"model\":\"\xE2\x84\xAA\xE4\xB8\xAD\x7F\",\"messages\":[]}"},
    {"whitespace everywhere compacted; inside strings kept",
     " {\n \"model\" : \"m\" ,\r\n\t\"messages\" : [ ] , \"x\" : { \"a b\" : [ 1 , \" c \" ] } }\n ",
     R"({"model":"m","messages":[],"x":{"a b":[1," c "]}})"},
    {"parameters null written as null, any value kept compact",
     R"({"model":"m","messages":[],"tools":[{"type":"t","function":{"name":"a","description":"","parameters":null}},{"type":"t","function":{"name":"b","description":"","parameters":[ 1.10 , true ]}}]})",
     R"({"model":"m","messages":[],"tools":[{"type":"t","function":{"name":"a","description":"","parameters":null}},{"type":"t","function":{"name":"b","description":"","parameters":[1.10,true]}}]})"},
    {"a tool function's unknown keys (strict) kept after its modelled ones",
     R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"strict":true,"name":"f","x":[ 1 ],"description":"d","parameters":{}}}]})",
     R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{},"strict":true,"x":[1]}}]})"},
    {"repeated unknown key keeps its last value in place",
     R"({"model":"m","x":1,"messages":[],"y":2,"x":3})", R"({"model":"m","messages":[],"x":3,"y":2})"},
    {"escaped key names a modelled key", R"({"mod\u0065l":"m","messages":[]})", R"({"model":"m","messages":[]})"},
    {"max_tokens minus zero", R"({"model":"m","messages":[],"max_tokens":-0})",
     R"({"model":"m","messages":[],"max_tokens":0})"},
    {"exponents up to nine digits kept as written", R"({"model":"m","messages":[],"x":[1e999999999,1E-0000000000999999999]})",
     R"({"model":"m","messages":[],"x":[1e999999999,1E-0000000000999999999]})"},
};

TEST(ChatRequestJson, RoundTripsByteExact) {
  for (const auto& c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    const std::string once = parse_and_write(c.input);
    EXPECT_EQ(once, c.output);
    // Writing is a fixed point: what we forward reads back to the same records.
    EXPECT_EQ(parse_and_write(once), once);
  }
}

// A body that must be refused, with the kind and the bare message expected. Syntax means the text
// is not JSON the reader takes, Data that it is JSON whose values do not fit the records.
struct Rejected {
  const char* name;
  std::string_view input;
  Kind kind;
  std::string_view message;  // without the position suffix
};

// Puts one message into an otherwise valid request by joining adjacent string literals. The
// argument must be a complete message object, since the array and the outer object are closed
// here. Commas inside it do not split the macro argument, being within string literals.
#define MSG(content) R"({"model":"m","messages":[)" content "]}"
#define CALL R"([{"id":"1","type":"function","function":{"name":"f","arguments":"{}"}}])"

// A syntax error wins over a data error found earlier: {"model":5,"messages":[} is reported for
// the missing value, not for the number, so a data error cannot be returned before the rest of the
// body is checked. Numbers are refused at the edge of their type: 4294967296 is one past the
// largest u32; 3.40282357e38 lies just above the midpoint between the largest float and the next
// step, so it rounds to infinity; 0.00001e405 is 1e400, beyond a double. In 01 the zero is a whole
// number, and the 1 stands where a comma or brace belongs.
const Rejected kRejected[] = {
    // Records
    {"missing model", R"({"messages":[]})", Kind::Data, "missing field `model`"},
    {"missing messages", R"({"model":"m"})", Kind::Data, "missing field `messages`"},
    {"duplicate model", R"({"model":"a","model":"b","messages":[]})", Kind::Data, "duplicate field `model`"},
    {"duplicate optional even if null", R"({"model":"a","messages":[],"stream":null,"stream":true})", Kind::Data,
     "duplicate field `stream`"},
    {"duplicate message key", MSG(R"({"role":"user","content":"a","content":"b"})"), Kind::Data,
     "duplicate field `content`"},
    {"body is an array", "[1,2]", Kind::Data, "invalid type: sequence, expected struct ChatCompletionRequest"},
    {"model is a number", R"({"model":5,"messages":[]})", Kind::Data, "invalid type: integer `5`, expected a string"},
    {"messages null", R"({"model":"m","messages":null})", Kind::Data, "invalid type: null, expected a sequence"},
    {"unknown role", MSG(R"({"role":"robot","content":"x"})"), Kind::Data,
     "unknown variant `robot`, expected one of `system`, `user`, `assistant`, `tool`, `developer`"},
    {"missing role", MSG(R"({"content":"x"})"), Kind::Data, "missing field `role`"},
    {"content a number", MSG(R"({"role":"user","content":5})"), Kind::Data,
     "data did not match any variant of untagged enum MessageContent"},
    {"text part without text", MSG(R"({"role":"user","content":[{"type":"text"}]})"), Kind::Data,
     "data did not match any variant of untagged enum MessageContent"},
    {"part without type", MSG(R"({"role":"user","content":[{"text":"a"}]})"), Kind::Data,
     "data did not match any variant of untagged enum MessageContent"},
    {"text part with a non-string text before its tag", MSG(R"({"role":"user","content":[{"text":1,"type":"text"}]})"),
     Kind::Data, "data did not match any variant of untagged enum MessageContent"},
    {"part that is not an object", MSG(R"({"role":"user","content":["a"]})"), Kind::Data,
     "data did not match any variant of untagged enum MessageContent"},
    // Content null or absent: only a tool-calling assistant turn may do that.
    {"user content null", MSG(R"({"role":"user","content":null})"), Kind::Data,
     "data did not match any variant of untagged enum MessageContent"},
    {"user content absent", MSG(R"({"role":"user"})"), Kind::Data, "missing field `content`"},
    {"assistant without tool calls, content null", MSG(R"({"role":"assistant","content":null})"), Kind::Data,
     "data did not match any variant of untagged enum MessageContent"},
    {"assistant with empty tool calls, content absent", MSG(R"({"role":"assistant","tool_calls":[]})"), Kind::Data,
     "missing field `content`"},
    {"assistant with null tool calls, content null", MSG(R"({"role":"assistant","content":null,"tool_calls":null})"),
     Kind::Data, "data did not match any variant of untagged enum MessageContent"},
    {"tool role with tool calls, content absent", MSG(R"({"role":"tool","tool_calls":)" CALL "}"), Kind::Data,
     "missing field `content`"},
    {"user with tool calls, content null", MSG(R"({"content":null,"role":"user","tool_calls":)" CALL "}"), Kind::Data,
     "data did not match any variant of untagged enum MessageContent"},
    {"tool call without id", MSG(R"({"role":"assistant","content":"","tool_calls":[{"type":"f","function":{"name":"f","arguments":""}}]})"),
     Kind::Data, "missing field `id`"},
    // Tools and tool choice
    {"tool choice a number", R"({"model":"m","messages":[],"tool_choice":5})", Kind::Data,
     "data did not match any variant of untagged enum ToolChoice"},
    {"tool choice object without function", R"({"model":"m","messages":[],"tool_choice":{"type":"function"}})",
     Kind::Data, "data did not match any variant of untagged enum ToolChoice"},
    {"stream options without include_usage", R"({"model":"m","messages":[],"stream_options":{}})", Kind::Data,
     "missing field `include_usage`"},
    // Scalars
    {"stop with a number", R"({"model":"m","messages":[],"stop":[1]})", Kind::Data,
     "invalid type: integer `1`, expected a string"},
    {"stream as a string", R"({"model":"m","messages":[],"stream":"yes"})", Kind::Data,
     "invalid type: string \"yes\", expected a boolean"},
    {"max_tokens negative", R"({"model":"m","messages":[],"max_tokens":-1})", Kind::Data,
     "invalid value: integer `-1`, expected u32"},
    {"max_tokens above u32", R"({"model":"m","messages":[],"max_tokens":4294967296})", Kind::Data,
     "invalid value: integer `4294967296`, expected u32"},
    {"max_tokens far above u64", R"({"model":"m","messages":[],"max_tokens":123456789012345678901234567890})",
     Kind::Data, "invalid value: integer `123456789012345678901234567890`, expected u32"},
    {"max_tokens fractional", R"({"model":"m","messages":[],"max_tokens":1.0})", Kind::Data,
     "invalid type: floating point `1.0`, expected u32"},
    {"max_tokens as a string", R"({"model":"m","messages":[],"max_tokens":"x"})", Kind::Data,
     "invalid type: string \"x\", expected u32"},
    {"temperature beyond f32", R"({"model":"m","messages":[],"temperature":1e39})", Kind::Data,
     "invalid value: floating point `1e39`, expected f32"},
    {"temperature where f32 rounds to infinity", R"({"model":"m","messages":[],"temperature":3.40282357e38})",
     Kind::Data, "invalid value: floating point `3.40282357e38`, expected f32"},
    {"temperature beyond f64", R"({"model":"m","messages":[],"temperature":-1e400})", Kind::Data,
     "invalid value: floating point `-1e400`, expected f32"},
    {"top_p beyond f64 by its fraction", R"({"model":"m","messages":[],"top_p":0.00001e405})", Kind::Data,
     "invalid value: floating point `0.00001e405`, expected f32"},
    {"temperature as a string", R"({"model":"m","messages":[],"temperature":"0.5"})", Kind::Data,
     "invalid type: string \"0.5\", expected f32"},
    {"temperature as a boolean", R"({"model":"m","messages":[],"temperature":true})", Kind::Data,
     "invalid type: boolean `true`, expected f32"},
    // Not JSON at all
    {"empty body", "", Kind::Syntax, "EOF while parsing a value"},
    {"only whitespace", "  \n", Kind::Syntax, "EOF while parsing a value"},
    {"trailing comma in object", R"({"model":"m","messages":[],})", Kind::Syntax, "trailing comma"},
    {"trailing comma in array", R"({"model":"m","messages":[],"x":[1,]})", Kind::Syntax, "trailing comma"},
    {"missing comma", R"({"model":"m" "messages":[]})", Kind::Syntax, "expected `,` or `}`"},
    {"missing colon", R"({"model" "m","messages":[]})", Kind::Syntax, "expected `:`"},
    {"unquoted key", R"({model:"m","messages":[]})", Kind::Syntax, "key must be a string"},
    {"unterminated", R"({"model":"m","messages":[)", Kind::Syntax, "EOF while parsing a list"},
    {"unterminated string", R"({"model":"m)", Kind::Syntax, "EOF while parsing a string"},
    {"trailing characters", R"({"model":"m","messages":[]} x)", Kind::Syntax, "trailing characters"},
    {"two documents", R"({"model":"m","messages":[]}{})", Kind::Syntax, "trailing characters"},
    {"syntax error after a record error", R"({"model":5,"messages":[})", Kind::Syntax, "expected value"},
    {"syntax error after a missing field", R"({"messages":[]} ])", Kind::Syntax, "trailing characters"},
    {"literal typo", R"({"model":"m","messages":[],"x":tru})", Kind::Syntax, "expected value"},
    {"leading zero", R"({"model":"m","messages":[],"x":01})", Kind::Syntax, "expected `,` or `}`"},
    {"bare point", R"({"model":"m","messages":[],"x":1.})", Kind::Syntax, "invalid number"},
    {"plus sign", R"({"model":"m","messages":[],"x":+1})", Kind::Syntax, "expected value"},
    {"lone minus", R"({"model":"m","messages":[],"x":-})", Kind::Syntax, "invalid number"},
    {"empty exponent", R"({"model":"m","messages":[],"x":1e})", Kind::Syntax, "invalid number"},
    {"NaN", R"({"model":"m","messages":[],"x":NaN})", Kind::Syntax, "expected value"},
    {"Infinity", R"({"model":"m","messages":[],"temperature":Infinity})", Kind::Syntax, "expected value"},
    {"exponent of ten digits", R"({"model":"m","messages":[],"x":1e1000000000})", Kind::Syntax, "number out of range"},
    {"exponent past a 32-bit int", R"({"model":"m","messages":[],"temperature":-2.5E+99999999999})", Kind::Syntax,
     "number out of range"},
    {"exponent out of range after a record error", R"({"model":5,"messages":[],"x":1e1000000000})", Kind::Syntax,
     "number out of range"},
    // Strings: UTF-8 and escapes
    {"invalid byte", "{\"model\":\"\xFF\",\"messages\":[]}", Kind::Syntax, "invalid unicode code point"},
    {"overlong slash", "{\"model\":\"\xC0\xAF\",\"messages\":[]}", Kind::Syntax, "invalid unicode code point"},
    {"overlong three bytes", "{\"model\":\"\xE0\x80\xAF\",\"messages\":[]}", Kind::Syntax,
     "invalid unicode code point"},
    {"encoded surrogate", "{\"model\":\"\xED\xA0\x80\",\"messages\":[]}", Kind::Syntax, "invalid unicode code point"},
    {"above U+10FFFF", "{\"model\":\"\xF4\x90\x80\x80\",\"messages\":[]}", Kind::Syntax,
     "invalid unicode code point"},
    {"truncated sequence", "{\"model\":\"\xE2\x82\",\"messages\":[]}", Kind::Syntax, "invalid unicode code point"},
    {"stray continuation byte in extra", "{\"model\":\"m\",\"messages\":[],\"x\":[\"\x80\"]}", Kind::Syntax,
     "invalid unicode code point"},
    {"invalid UTF-8 in a key", "{\"\xC3\":1,\"model\":\"m\",\"messages\":[]}", Kind::Syntax,
     "invalid unicode code point"},
    {"unknown escape", R"({"model":"\x","messages":[]})", Kind::Syntax, "invalid escape"},
    {"bad hex digit", R"({"model":"\u12G4","messages":[]})", Kind::Syntax, "invalid escape"},
    {"short hex escape", R"({"model":"\u12"})", Kind::Syntax, "invalid escape"},
    {"lone high surrogate", R"({"model":"\ud800","messages":[]})", Kind::Syntax,
     "lone leading surrogate in hex escape"},
    {"high surrogate then letter", R"({"model":"\ud800\u0041","messages":[]})", Kind::Syntax,
     "lone leading surrogate in hex escape"},
    {"lone low surrogate", R"({"model":"\udc00","messages":[]})", Kind::Syntax,
     "lone trailing surrogate in hex escape"},
    {"raw control character", "{\"model\":\"a\nb\",\"messages\":[]}", Kind::Syntax,
     "control character (\\u0000-\\u001F) found while parsing a string"},
    {"raw control character in extra", "{\"model\":\"m\",\"messages\":[],\"x\":\"\t\"}", Kind::Syntax,
     "control character (\\u0000-\\u001F) found while parsing a string"},
};

#undef MSG
#undef CALL

TEST(ChatRequestJson, RejectsWithExactMessages) {
  for (const auto& c : kRejected) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_chat_request(c.input);
    // Ends the test at the first body that is accepted, because the error read next exists only
    // after a refusal.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, c.kind) << parsed.error().message;
    // Only the bare text is compared; positions have a test of their own,
    // ErrorsCarryLineAndColumn, so an edit to a body in the table does not mean recounting
    // columns.
    EXPECT_EQ(bare_message(parsed.error()), c.message) << parsed.error().message;
  }
}

// What today's client libraries send (developer messages, bare tools, file and audio parts, a
// single stop string), each beside the neighbouring shapes that are still refused. Accepted
// shapes are forwarded byte for byte in the keys concerned.
struct ClientShape {
  const char* name;
  std::string_view input;
  std::string_view forwarded;  // empty: refused with `error`
  std::string_view error;      // a data error, without the position suffix
};

// Leaves the message array open, so the argument has to close it. An argument of ],"stop":5 gives
// {"model":"m","messages":[],"stop":5}, and a case about messages ends its argument with the
// bracket.
#define REQ(rest) R"({"model":"m","messages":[)" rest "}"
// Makes a user message out of a list of content parts and also closes the message array, so the
// result fits directly into REQ, which adds only the last brace.
#define USER_PARTS(parts) R"({"role":"user","content":[)" parts "]}]"
#define TOOL(fn) R"({"model":"m","messages":[],"tools":[{"type":"function","function":)" fn "}]}"

// Null does not mean the same everywhere: description null is dropped like an absent key, while
// parameters null is a value and is written back. A content part of an unmodelled type is kept
// whole, its keys in their own order and its numbers and escapes as written, but it still needs
// exactly one type key whose value is a string. Under content, errors lose their detail and become
// the untagged enum message; stop has no such wrapper and says what it expected.
const ClientShape kClientShapes[] = {
    // Developer messages
    {"developer message forwarded under its own name",
     REQ(R"({"role":"developer","content":"Answer in French."},{"role":"user","content":"hi"}])"),
     REQ(R"({"role":"developer","content":"Answer in French."},{"role":"user","content":"hi"}])"), ""},
    {"developer message with parts, a name and an extra key",
     REQ(R"({"name":"n","content":[{"type":"text","text":"a"}],"role":"developer","x":1}])"),
     REQ(R"({"role":"developer","content":[{"type":"text","text":"a"}],"name":"n","x":1}])"), ""},
    {"role name is case-sensitive", REQ(R"({"role":"Developer","content":"x"}])"), "",
     "unknown variant `Developer`, expected one of `system`, `user`, `assistant`, `tool`, `developer`"},
    {"developer message without content", REQ(R"({"role":"developer"}])"), "", "missing field `content`"},
    {"developer content null", REQ(R"({"role":"developer","content":null}])"), "",
     "data did not match any variant of untagged enum MessageContent"},
    {"developer with tool calls still needs content",
     REQ(R"({"role":"developer","tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":"{}"}}]}])"),
     "", "missing field `content`"},
    {"role a number", REQ(R"({"role":4,"content":"x"}])"), "", "invalid type: integer `4`, expected enum MessageRole"},
    // Tools without description or parameters
    {"tool without description", TOOL(R"({"name":"f","parameters":{"type":"object","properties":{}}})"),
     TOOL(R"({"name":"f","parameters":{"type":"object","properties":{}}})"), ""},
    {"tool without parameters", TOOL(R"({"description":"Current time","name":"now"})"),
     TOOL(R"({"name":"now","description":"Current time"})"), ""},
    {"tool with neither, unmodelled keys kept", TOOL(R"({"strict":true,"name":"f","x":{"a":[1]}})"),
     TOOL(R"({"name":"f","strict":true,"x":{"a":[1]}})"), ""},
    {"description null means absent; parameters null is a value",
     TOOL(R"({"name":"f","description":null,"parameters":null})"), TOOL(R"({"name":"f","parameters":null})"), ""},
    {"tool function without name", TOOL(R"({"description":"d","parameters":{}})"), "", "missing field `name`"},
    {"description a number", TOOL(R"({"name":"f","description":1})"), "",
     "invalid type: integer `1`, expected a string"},
    {"description given twice", TOOL(R"({"name":"f","description":"a","description":"b"})"), "",
     "duplicate field `description`"},
    {"tool without function", R"({"model":"m","messages":[],"tools":[{"type":"function"}]})", "",
     "missing field `function`"},
    // Content parts of types the records do not model
    {"file part kept whole between text parts, its own key order and escapes",
     REQ(USER_PARTS(R"({"type":"text","text":"Summarise"},{"file":{"filename":"r\u00e9sum\u00e9.pdf","file_data":"data:application/pdf;base64,JVBERi0xLjQK"},"type":"file"},{"type":"text","text":"briefly"})")),
     REQ(USER_PARTS(R"({"type":"text","text":"Summarise"},{"file":{"filename":"r\u00e9sum\u00e9.pdf","file_data":"data:application/pdf;base64,JVBERi0xLjQK"},"type":"file"},{"type":"text","text":"briefly"})")),
     ""},
    {"input_audio part", REQ(USER_PARTS(R"({"type":"input_audio","input_audio":{"data":"UklGRg==","format":"wav"}})")),
     REQ(USER_PARTS(R"({"type":"input_audio","input_audio":{"data":"UklGRg==","format":"wav"}})")), ""},
    {"unknown type with keys that look like other variants' kept as they are",
     REQ(USER_PARTS(R"({"text":5,"type":"video","image_url":null,"n":1.50})")),
     REQ(USER_PARTS(R"({"text":5,"type":"video","image_url":null,"n":1.50})")), ""},
    {"whitespace around a kept part dropped as for every kept value",
     REQ(USER_PARTS(" { \"type\" : \"file\" ,\n \"file\" : { \"file_id\" : \"file 1\" } } ")),
     REQ(USER_PARTS(R"({"type":"file","file":{"file_id":"file 1"}})")), ""},
    {"part without type", REQ(USER_PARTS(R"({"file":{"file_id":"f"}})")), "",
     "data did not match any variant of untagged enum MessageContent"},
    {"part type not a string", REQ(USER_PARTS(R"({"type":["file"],"file":{}})")), "",
     "data did not match any variant of untagged enum MessageContent"},
    {"part type given twice", REQ(USER_PARTS(R"({"type":"file","type":"file"})")), "",
     "data did not match any variant of untagged enum MessageContent"},
    {"image part without its url", REQ(USER_PARTS(R"({"type":"image_url","image_url":{}})")), "",
     "data did not match any variant of untagged enum MessageContent"},
    // Stop as a string or an array
    {"stop as one string", REQ(R"(],"stop":"\n\nUser:")"), REQ(R"(],"stop":"\n\nUser:")"), ""},
    {"stop as an array of one", REQ(R"(],"stop":["END"])"), REQ(R"(],"stop":["END"])"), ""},
    {"stop as an empty array", REQ(R"(],"stop":[])"), REQ(R"(],"stop":[])"), ""},
    {"stop a number", REQ(R"(],"stop":5)"), "", "invalid type: integer `5`, expected a string or a sequence"},
    {"stop an object", REQ(R"(],"stop":{"a":"b"})"), "", "invalid type: map, expected a string or a sequence"},
    {"stop array with a number", REQ(R"(],"stop":["a",1])"), "", "invalid type: integer `1`, expected a string"},
    // Unchanged neighbours
    {"model a number beside a developer message", R"({"model":1,"messages":[{"role":"developer","content":"x"}]})",
     "", "invalid type: integer `1`, expected a string"},
};

#undef REQ
#undef USER_PARTS
#undef TOOL

TEST(ChatRequestJson, CurrentClientShapes) {
  for (const auto& c : kClientShapes) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_chat_request(c.input);
    // An empty forwarded text marks a refused shape; no accepted request is written as an empty
    // string, so the marker cannot clash with a real one.
    if (c.forwarded.empty()) {
      // The streamed text is evaluated only when the assertion fails, which is when a request is
      // there to be written.
      ASSERT_FALSE(parsed) << to_json(*parsed);
      EXPECT_EQ(parsed.error().kind, Kind::Data) << parsed.error().message;
      EXPECT_EQ(bare_message(parsed.error()), c.error);
      continue;
    }
    if (!parsed) {
      // Unlike an ASSERT, which would return from the test, this records the failure and goes on
      // with the next shape.
      ADD_FAILURE() << parsed.error().message;
      continue;
    }
    const std::string once = to_json(*parsed);
    EXPECT_EQ(once, c.forwarded);
    // The written form is read once more, so that a kept part or a reordered tool function is
    // shown to survive a second pass unchanged.
    EXPECT_EQ(parse_and_write(once), once);
  }
}

// The records behind the new shapes: what the rest of the proxy reads from them.
TEST(ChatRequestJson, CurrentClientShapesAsRecords) {
  // Compact already, so the very same string serves as the expected raw part and as the measure of
  // its size further down.
  const std::string file_part = R"({"type":"file","file":{"file_data":"data:application/pdf;base64,JVBERi0x"}})";
  auto parsed = parse_chat_request(
      R"({"model":"m","messages":[{"role":"developer","content":"be brief"},)"
      R"({"role":"user","content":[{"type":"text","text":"ab"},)" + file_part + R"(,{"type":"text","text":"c"}]}],)"
      R"("tools":[{"type":"function","function":{"name":"f"}}],"stop":"x"})");
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->messages[0].role, MessageRole::Developer);
  EXPECT_EQ(role_name(MessageRole::Developer), "developer");
  const MessageContent& content = parsed->messages[1].content;
  ASSERT_EQ(content.parts.size(), 3u);
  EXPECT_EQ(content.parts[1], ContentPart::other(RawJson{file_part}));
  EXPECT_EQ(content.parts[1].text_if(), nullptr);
  // The file adds no text and no separator; against a budget it weighs its JSON size.
  EXPECT_EQ(content.text_content(), "ab\nc");
  // The letters pdf do occur in the part, in its media type, but the search covers message text
  // only.
  EXPECT_FALSE(content.contains("pdf"));
  // The 4 is the length of "ab\nc": two letters, the line feed between the text parts, one letter.
  EXPECT_EQ(content.budget_size(), 4 + file_part.size());
  // 8 bytes of "be brief" and the 4 above. The file's size is left out here, unlike in
  // budget_size, so the two measures must not be swapped.
  EXPECT_EQ(text_body_bytes(parsed->messages), 8u + 4u);
  const ToolFunction& fn = (*parsed->tools)[0].function;
  // Neither key was given, so both stay empty; had parameters been null, it would count as given
  // and be written back as null.
  EXPECT_EQ(fn.description, std::nullopt);
  EXPECT_EQ(fn.parameters, std::nullopt);
  // A lone string stays a string and is not turned into a list of one, which would change what is
  // written back.
  EXPECT_EQ(parsed->stop, StopSequences{std::string("x")});
}

TEST(ChatRequestJson, ErrorsCarryLineAndColumn) {
  struct Case {
    std::string_view input;
    std::string_view message;
  };
  const Case cases[] = {
      {"{\n  \"model\": \"m\",\n  \"messages\": [],\n  \"max_tokens\": -1\n}",
       "invalid value: integer `-1`, expected u32 at line 4 column 17"},
      {"{\"messages\":[]}", "missing field `model` at line 1 column 15"},
      {"{\"model\":\"m\",\n\"messages\":[],\n\"x\":tru}", "expected value at line 3 column 8"},
      {"", "EOF while parsing a value at line 1 column 0"},
      // An empty object's missing field stands at its own closing brace.
      {R"({"model":"m","messages":[],"stream_options":{}})", "missing field `include_usage` at line 1 column 46"},
      {"{\"model\":\"m\",\"messages\":[],\"x\":[1,\n  2e0000000001000000000]}", "number out of range at line 2 column 3"},
      {"{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\n\"content\":\"\\u00e9\\n\",\"role\":\"user\"}]}",
       "duplicate field `role` at line 2 column 22"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_chat_request(c.input);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, c.message);
  }
}

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ChatRequestJson, NestingDepthIsBounded) {
  // The request object is one level, so an extra value may nest 127 more.
  const std::string ok = R"({"model":"m","messages":[],"x":)" + nested_arrays(127) + "}";
  auto parsed = parse_chat_request(ok);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(to_json(*parsed), ok);

  // 128 arrays inside the request object make 129 levels, the first depth refused; 100000 checks
  // that the refusal comes before the nesting can use up the stack.
  for (std::size_t depth : {128u, 100000u}) {
    const std::string deep = R"({"model":"m","messages":[],"x":)" + nested_arrays(depth) + "}";
    auto rejected = parse_chat_request(deep);
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().kind, Kind::Syntax);
    EXPECT_EQ(bare_message(rejected.error()), "recursion limit exceeded");
  }
  // Unclosed deep nesting must not recurse without bound either.
  auto unclosed = parse_chat_request(std::string(1000000, '{'));
  ASSERT_FALSE(unclosed);
  EXPECT_EQ(unclosed.error().kind, Kind::Syntax);
}

// The records nest limits::chat_record_depth deep at their deepest (a content part's image, a
// tool call's function); a value one level further into them is no record: refused by its type,
// or passed over where the key is not modelled, never a level past the reader's stack.
TEST(ChatRequestJson, RecordsAtTheirDeepestAndOneLevelPast) {
  // Both prefixes stop just before the value of the sixth level: request, message list, message,
  // part or call list, part or call, and then the image or function. Each case supplies that value
  // and closes the five levels around it.
  const std::string image = R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":)";
  const std::string call =
      R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":)";
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> error;  // a data error's message, or none: accepted
  } cases[] = {
      {"an image at the bound", image + R"({"url":"u","detail":"low"}}]}]})", std::nullopt},
      {"a tool call's function at the bound", call + R"({"name":"f","arguments":"{}"}}]}]})", std::nullopt},
      {"an image's url one past", image + R"({"url":{"u":1}}}]}]})",
       "data did not match any variant of untagged enum MessageContent"},
      {"a function's arguments one past", call + R"({"name":"f","arguments":{"a":1}}}]}]})",
       "invalid type: map, expected a string"},
      {"an unmodelled key of an image, nested far past", image + R"({"url":"u","x":)" + nested_arrays(100) + "}}]}]}",
       std::nullopt},
  };
  // When the limit changes this stops the build, because the prefixes would no longer reach the
  // deepest record and the cases would test some other depth.
  static_assert(limits::chat_record_depth == 6, "the cases above open six records at their deepest");
  for (const auto& c : cases) {
    auto parsed = parse_chat_request(c.body);
    // The nested unmodelled key is accepted because 6 levels of records and 100 arrays make 106,
    // under the 128 that NestingDepthIsBounded allows; the key is passed over.
    if (!c.error) {
      EXPECT_TRUE(parsed) << c.name << ": " << parsed.error().message;
      continue;
    }
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().kind, Kind::Data) << c.name;
    // The two refusals differ in wording since the image sits under content, where a mismatch is
    // reported for the whole untagged enum, while a tool call's arguments are reported by their
    // own type.
    EXPECT_EQ(bare_message(parsed.error()), *c.error) << c.name;
  }
  // cases[0] and cases[1] are used by position, so the two cases at the bound must stay first in
  // the list, in this order.
  auto image_part = parse_chat_request(cases[0].body);
  ASSERT_TRUE(image_part);
  const auto& parts = image_part->messages.at(0).content.parts;
  ASSERT_EQ(parts.size(), 1u);
  const auto* part = std::get_if<ContentPart::Image>(&parts[0].value);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->image_url.url, "u");
  auto function = parse_chat_request(cases[1].body);
  ASSERT_TRUE(function);
  EXPECT_EQ(function->messages.at(0).tool_calls->at(0).function.name, "f");
}

TEST(ChatRequestJson, ParsedValues) {
  auto parsed = parse_chat_request(
      R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"tool","content":"t","tool_call_id":"c"}],)"
      R"("temperature":0.7,"top_p":3.4028235e38,"max_tokens":0,"tool_choice":{"type":"function","function":{"name":"f"}}})");
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->model, "m");
  ASSERT_EQ(parsed->messages.size(), 2u);
  EXPECT_EQ(parsed->messages[0].role, MessageRole::System);
  EXPECT_EQ(parsed->messages[1].role, MessageRole::Tool);
  EXPECT_EQ(parsed->messages[1].tool_call_id, "c");
  // The decimal is rounded to float just as the literal 0.7f is; an empty field would not compare
  // equal, so this also shows that the key was read.
  EXPECT_EQ(parsed->temperature, 0.7f);
  // The largest finite float, and still accepted; the table of refusals has 3.40282357e38, which
  // already rounds to infinity.
  EXPECT_EQ(parsed->top_p, 3.4028235e38f);
  EXPECT_EQ(parsed->max_tokens, 0u);
  ASSERT_TRUE(parsed->tool_choice);
  EXPECT_EQ(std::get<ToolChoiceObject>(parsed->tool_choice->value).function.name, "f");
  EXPECT_EQ(parsed->messages[0].content.kind, MessageContent::Kind::Text);
}

TEST(ChatRequestJson, ToolCallingAssistantTurnStates) {
  const std::string calls = R"([{"id":"1","type":"function","function":{"name":"f","arguments":"{}"}}])";
  auto null_content = parse_chat_request(R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":)" +
                                         calls + "}]}");
  ASSERT_TRUE(null_content) << null_content.error().message;
  // Null and Absent read alike as empty text but are separate kinds, because a turn is forwarded
  // with "content":null or without the key, just as it came.
  EXPECT_EQ(null_content->messages[0].content.kind, MessageContent::Kind::Null);
  EXPECT_EQ(null_content->messages[0].content.text_content(), "");

  auto absent = parse_chat_request(R"({"model":"m","messages":[{"role":"assistant","tool_calls":)" + calls + "}]}");
  ASSERT_TRUE(absent) << absent.error().message;
  EXPECT_EQ(absent->messages[0].content.kind, MessageContent::Kind::Absent);
  EXPECT_EQ(absent->messages[0].content.text_content(), "");
  EXPECT_TRUE(absent->messages[0].content.contains(""));
  EXPECT_FALSE(absent->messages[0].content.contains("a"));
}

TEST(ChatRequestJson, ManyDistinctUnknownKeysStayOrderedAndLastWins) {
  std::string body = R"({"model":"m","messages":[])";
  std::string expected = body;
  for (int i = 0; i < 5000; ++i) {
    body += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  // Two repeats after 5000 distinct keys, one near the start and one the very last, so the place
  // of an old key has to be found among many.
  body += R"(,"k7":"again","k4999":null})";
  for (int i = 0; i < 5000; ++i) {
    // k7 and k4999 stay where they first appeared and show their later values, "again" and null;
    // the others keep their number. The string is given with its quotes, since the comparison is
    // of JSON text.
    expected += ",\"k" + std::to_string(i) + "\":" +
                (i == 7 ? std::string("\"again\"") : i == 4999 ? std::string("null") : std::to_string(i));
  }
  expected += "}";
  EXPECT_EQ(parse_and_write(body), expected);
}

TEST(ChatRequestJson, WritesRecordsBuiltInCode) {
  ChatCompletionRequest req;
  req.model = "q";
  ChatMessage msg;
  msg.role = MessageRole::User;
  // The quote inside a"b has to come out escaped, although this text was never read from JSON.
  msg.content = MessageContent::from_parts({ContentPart::text("a\"b"), ContentPart::image(ImageUrl{"u", {}})});
  msg.extra.set("x", RawJson{"[1]"});
  // Setting the same name again replaces its value, so the message is written with "x":2 alone.
  msg.extra.set("x", RawJson{"2"});
  req.messages.push_back(msg);
  req.temperature = std::numeric_limits<float>::infinity();  // not JSON: written as null
  req.top_p = 100.0f;
  req.tool_choice = ToolChoice{std::string("none")};
  // The parameters hold a default RawJson, which counts as given and is written as null; the empty
  // last member adds no further keys.
  req.tools = std::vector<Tool>{Tool{"function", ToolFunction{"f", "d", RawJson{}, {}}}};
  EXPECT_EQ(to_json(req),
            R"({"model":"q","messages":[{"role":"user","content":[{"type":"text","text":"a\"b"},)"
            R"({"type":"image_url","image_url":{"url":"u"}}],"x":2}],"temperature":null,"top_p":100.0,)"
            R"("tools":[{"type":"function","function":{"name":"f","description":"d","parameters":null}}],)"
            R"("tool_choice":"none"})");

  // write_chat_request appends.
  std::string out = "prefix";
  // Starting from a filled string shows that the writer neither clears nor overwrites what the
  // caller already has in it.
  write_chat_request(req, out);
  EXPECT_EQ(out, "prefix" + to_json(req));
}

// Text read without escapes is copied as it stands when written; text replaced afterwards
// is escaped again, and a copy keeps what was known of its text.
TEST(ChatRequestJson, PlainTextCopiedReplacedTextEscaped) {
  auto parsed = parse_chat_request(R"({"model":"m","messages":[{"role":"user","content":"caf\u00e9 \"x\""},)"
                                   R"({"role":"user","content":"plain text"}]})");
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->messages[0].content.plain_text());
  EXPECT_TRUE(parsed->messages[1].content.plain_text());
  // The mark has to travel with the text: were it wrong in the copy, the quotes in the first
  // message could be written unescaped, giving broken JSON.
  ChatCompletionRequest copy = *parsed;
  EXPECT_EQ(to_json(copy), R"({"model":"m","messages":[{"role":"user","content":"café \"x\""},)"
                           R"({"role":"user","content":"plain text"}]})");
  // The replacement has to drop the plain mark set when the old text was read; were it kept, the
  // quotes, the line feed and the control byte would be copied raw into the JSON string.
  copy.messages[1].content.set_text("now \"quoted\"\n\x01");
  EXPECT_FALSE(copy.messages[1].content.plain_text());
  EXPECT_EQ(to_json(copy), R"({"model":"m","messages":[{"role":"user","content":"café \"x\""},)"
                           R"({"role":"user","content":"now \"quoted\"\n\u0001"}]})");
}

// Text of every kind of character, each written in one of the forms JSON allows for it
// (as it is, a short escape, a \u escape in either case, a surrogate pair): it reads back
// to the same text wherever the escapes fall, dense or sparse, short strings or long.
TEST(ChatRequestJson, EscapesDecodeWherever) {
  // The twelve characters cover UTF-8 lengths of one to four bytes, and "a" comes first because
  // the sparse mode below falls back on index 0.
  const std::vector<std::string> characters = {"a", "Z", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\xC3\xA9",
                                               "\xE2\x86\x92", "\xF0\x9F\x98\x80"};
  // The standard fixes the output of mt19937 for a given seed, so a failing round comes back on
  // the next run; an extra draw anywhere in the loop changes the rounds that follow.
  std::mt19937 rng(11);
  for (int i = 0; i < 2000; ++i) {
    std::string text, quoted = "\"";
    const std::size_t length = rng() % 120;
    const bool dense = rng() % 2 == 0;
    for (std::size_t k = 0; k < length; ++k) {
      // Dense text picks evenly from the twelve characters. Sparse text takes "a" about seven
      // times in eight and otherwise picks from the whole list, which leaves longer runs without
      // escapes.
      const std::string& c = characters[dense ? rng() % characters.size() : (rng() % 8 == 0 ? rng() % characters.size() : 0)];
      text += c;
      const unsigned form = rng() % 3;
      if (c == "\"" || c == "\\" || c == "\n" || c == "\t" || c == "\x01" || form == 1) {
        // Escaped: short form where there is one, else \u (a pair above U+FFFF).
        if (c == "\"") quoted += "\\\"";
        else if (c == "\\") quoted += "\\\\";
        else if (c == "/" && form != 2) quoted += "\\/";
        else if (c == "\n" && form != 2) quoted += "\\n";
        else if (c == "\t" && form != 2) quoted += "\\t";
        else {
          char buf[16];
          const std::string_view cs = c;
          // Starts with the first byte, which is the whole code point for ASCII; the conversion to
          // unsigned char keeps a lead byte such as 0xC3 from turning negative.
          unsigned cp = static_cast<unsigned char>(cs[0]);
          // Takes five bits of the lead byte and six of the next: C3 A9 gives 0x03 << 6 | 0x29 =
          // 0xE9. The mask also clears the sign bits of a negative char.
          if (cs.size() == 2) cp = ((cp & 0x1F) << 6) | (cs[1] & 0x3F);
          if (cs.size() == 3) cp = ((cp & 0x0F) << 12) | ((cs[1] & 0x3F) << 6) | (cs[2] & 0x3F);
          // F0 9F 98 80 gives 0x1F000 | 0x600 = 0x1F600, too large for the four digits of one
          // escape.
          if (cs.size() == 4) cp = ((cp & 0x07) << 18) | ((cs[1] & 0x3F) << 12) | ((cs[2] & 0x3F) << 6) | (cs[3] & 0x3F);
          const char* fmt = rng() % 2 ? "\\u%04x" : "\\u%04X";
          if (cp >= 0x10000) {
            std::snprintf(buf, sizeof buf, fmt, 0xD800 + ((cp - 0x10000) >> 10));
            quoted += buf;
            std::snprintf(buf, sizeof buf, fmt, 0xDC00 + ((cp - 0x10000) & 0x3FF));
          } else {
            std::snprintf(buf, sizeof buf, fmt, cp);
          }
          quoted += buf;
        }
      } else {
        quoted += c;
      }
    }
    quoted += "\"";
    auto parsed = parse_chat_request(R"({"model":"m","messages":[{"role":"user","content":)" + quoted + "}]}");
    ASSERT_TRUE(parsed) << quoted;
    ASSERT_EQ(parsed->messages[0].content.text(), text) << quoted;
  }
}

// Escaped strings longer than the parser's own buffer come in pieces: read whole wherever they
// stand, kept as written when unmodelled, shown cut short in a type error.
TEST(ChatRequestJson, LongEscapedStrings) {
  // Builds about 35 kB of text and its escaped spelling of about 44 kB side by side: line "0" and
  // its line feed are 9 characters decoded and 12 written.
  std::string text, quoted;
  for (int i = 0; i < 3000; ++i) {
    text += "line \"" + std::to_string(i) + "\"\n";
    quoted += "line \\\"" + std::to_string(i) + "\\\"\\n";
  }
  // One escape near the start and 5000 plain characters after it, so that a long escaped string is
  // tried as a key as well as a value.
  const std::string key = "k\\u00e9" + std::string(5000, 'y');
  auto parsed = parse_chat_request(R"({"model":"m","messages":[{"role":"user","content":")" + quoted +
                                   R"("},{"role":"user","content":[{"type":"text","text":")" + quoted + R"("}]}],")" +
                                   key + R"(":")" + quoted + R"("})");
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->messages[0].content.text(), text);
  EXPECT_FALSE(parsed->messages[0].content.plain_text());
  EXPECT_EQ(parsed->messages[1].content.text_content(), text);
  ASSERT_EQ(parsed->extra.size(), 1u);
  const auto& [name, value] = *parsed->extra.begin();
  // Name and value are treated differently: the key's escape is decoded to é, while the value
  // keeps its quotes and its backslashes.
  EXPECT_EQ(name, "k\xC3\xA9" + std::string(5000, 'y'));
  EXPECT_EQ(value.text, "\"" + quoted + "\"");

  auto rejected = parse_chat_request(R"({"model":"m","messages":[],"stream":")" + quoted + R"("})");
  ASSERT_FALSE(rejected);
  // The error shows the first 64 decoded characters, escaped again: seven lines of 9 make 63, and
  // the l of the eighth is the last before the dots.
  EXPECT_EQ(bare_message(rejected.error()),
            R"(invalid type: string "line \"0\"\nline \"1\"\nline \"2\"\nline \"3\"\nline \"4\"\nline \"5\"\nline \"6\"\nl...", expected a boolean)");
}

TEST(ChatRequestJson, F32Forms) {
  struct Case {
    float value;
    std::string_view text;
  };
  // Few digits suffice to give the same float: 0.7f widened to a double would print as 0.699999988
  // and more. A value without fraction or exponent gets .0; one with an exponent does not, and the
  // exponent has a sign and at least two digits. 16777216 is 2 to the 24th, above which floats
  // begin to skip whole numbers.
  const Case cases[] = {{0.7f, "0.7"}, {1.0f, "1.0"}, {0.0f, "0.0"}, {-2.0f, "-2.0"}, {0.95f, "0.95"},
                        {1e20f, "1e+20"}, {1.5e-7f, "1.5e-07"}, {16777216.0f, "16777216.0"}};
  for (const auto& c : cases) {
    std::string out;
    write_json_f32(c.value, out);
    EXPECT_EQ(out, c.text);
    // Each form reads back to the same float.
    auto parsed = parse_chat_request(R"({"model":"m","messages":[],"temperature":)" + out + "}");
    ASSERT_TRUE(parsed) << out;
    // Exact equality is meant here; a form with too few digits would read back as a neighbouring
    // float.
    EXPECT_EQ(*parsed->temperature, c.value);
  }
}

TEST(MessageContent, TextContentAndContains) {
  using P = ContentPart;
  const ImageUrl img{"data:", std::nullopt};
  struct Case {
    const char* name;
    MessageContent content;
    std::string text;
  };
  // Line feeds stand between text parts only. The parts a, image, b give "a\nb" and not two line
  // feeds, while two empty texts still give one, since a text part counts even when it is empty.
  const Case cases[] = {
      {"text", MessageContent::from_text("Hello"), "Hello"},
      {"empty text", MessageContent::from_text(""), ""},
      {"parts joined by line feeds, image adds nothing",
       MessageContent::from_parts({P::text("a"), P::image(img), P::text("b")}), "a\nb"},
      {"leading and trailing images", MessageContent::from_parts({P::image(img), P::text("x"), P::image(img)}), "x"},
      {"empty texts still separated", MessageContent::from_parts({P::text(""), P::text("")}), "\n"},
      {"empty parts", MessageContent::from_parts({}), ""},
      {"only images", MessageContent::from_parts({P::image(img), P::image(img)}), ""},
      {"unmodelled parts add nothing either",
       MessageContent::from_parts({P::other(RawJson{R"({"type":"file","file":{}})"}), P::text("a"),
                                   P::other(RawJson{R"({"type":"input_audio"})"}), P::text("b")}),
       "a\nb"},
      {"null", MessageContent::null(), ""},
      {"absent", MessageContent::absent(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.content.text_content(), c.text);
    EXPECT_EQ(c.content.text_size(), c.text.size());
    EXPECT_TRUE(c.content.contains(""));
    // The expected answer comes from searching the joined text, so a match that runs across the
    // line feed between two parts has to be found as well.
    EXPECT_EQ(c.content.contains("a\nb"), c.text.find("a\nb") != std::string::npos);
  }
  const auto parts = MessageContent::from_parts({P::text("Review"), P::image(img), P::text("this")});
  EXPECT_TRUE(parts.contains("Review\nthis"));
  EXPECT_FALSE(parts.contains("review"));  // exact, no case folding
  EXPECT_FALSE(parts.contains("Reviewthis"));
}

TEST(TextBodyBytes, SumsTextContentOfEveryKind) {
  std::vector<ChatMessage> messages(2);
  messages[0].content = MessageContent::from_text("abc");
  messages[1].content = MessageContent::from_text("");
  ChatMessage parts;
  parts.content = MessageContent::from_parts(
      {ContentPart::text("xy"), ContentPart::image(ImageUrl{"data:", std::nullopt}),
       ContentPart::text("z")});
  messages.push_back(parts);  // "xy\nz": 4 bytes
  ChatMessage null_content;
  null_content.content = MessageContent::null();
  messages.push_back(null_content);
  // 3 for "abc", 0 for the empty text, 4 for the parts with their line feed, 0 for null.
  EXPECT_EQ(text_body_bytes(messages), 3u + 4u);
  EXPECT_EQ(text_body_bytes({}), 0u);
}

}  // namespace
}  // namespace kestorin
