// The request reader: Boost.JSON's basic_parser checks the syntax, the UTF-8, the escapes and the
// depth and decodes the strings; the handler here fills the records as the events come, sees
// duplicate keys and keeps unmodelled values as the client wrote them. The parser tells no
// positions, so the handler follows its events through the body (a cursor past the last
// token), which gives both the raw text of kept values and where an error lies.

#include <array>
#include <bitset>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

#include <boost/json/basic_parser_impl.hpp>

#include "api/chat.h"
#include "common/debug_quote.h"
#include "common/limits.h"
#include "common/utf8.h"

namespace kestorin {
namespace {

namespace json = boost::json;
using json::error_code;
using json_view = json::string_view;

constexpr std::string_view kMessageContentMismatch =
    "data did not match any variant of untagged enum MessageContent";
constexpr std::string_view kToolChoiceMismatch = "data did not match any variant of untagged enum ToolChoice";

inline bool is_ws(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Between two tokens of a valid document there is whitespace and at most one ',' or ':'.
inline const char* skip_gap(const char* p) noexcept {
  while (is_ws(*p) || *p == ',' || *p == ':') ++p;
  return p;
}

// The closing quote of a valid string whose text starts at p: the first quote that no odd run
// of backslashes escapes.
const char* string_close(const char* p, const char* end) noexcept {
  const char* const text = p;
  while (const auto* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)))) {
    const char* run = q;
    while (run > text && run[-1] == '\\') --run;
    if ((q - run) % 2 == 0) return q;
    p = q + 1;
  }
  return end;
}

RequestParseError located(RequestParseError::Kind kind, std::string message, std::string_view body,
                          const char* at) {
  const char* const begin = body.data();
  const char* const end = begin + body.size();
  std::size_t line = 1;
  const char* line_start = begin;
  for (const char* q = begin; q < at; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  const auto column = static_cast<std::size_t>(at - line_start) + (at < end ? 1 : 0);
  message += " at line " + std::to_string(line) + " column " + std::to_string(column);
  return RequestParseError{kind, std::move(message)};
}

// Compact copy of a valid JSON value: whitespace outside strings dropped.
void compact_into(const char* p, const char* end, std::string& out) {
  out.clear();
  out.reserve(static_cast<std::size_t>(end - p));
  bool in_string = false;
  for (; p < end; ++p) {
    const char c = *p;
    if (in_string) {
      out.push_back(c);
      if (c == '\\') {
        out.push_back(*++p);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (!is_ws(c)) {
      out.push_back(c);
      if (c == '"') in_string = true;
    }
  }
}

// ---- syntax errors ---------------------------------------------------------------------------
// The parser says what kind of fault it met and where it stopped, in its own words. The messages
// and positions clients get name the first fault the way a reader walking the text would: the
// string, number or literal it lies in, or what was expected at a token boundary.

struct Fault {
  std::string_view message;
  const char* at;
};

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first fault of the string opening at `quote`: first what ends or breaks the text (its end,
// a raw control character, ill-formed UTF-8), then its escapes in order.
std::optional<Fault> string_fault(const char* quote, const char* end) {
  const char* p = quote + 1;
  const char* close = nullptr;
  while (close == nullptr) {
    if (p >= end) return Fault{"EOF while parsing a string", end};
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      close = p;
    } else if (c == '\\') {
      if (end - p < 2) return Fault{"EOF while parsing a string", end};
      p += 2;
    } else if (c < 0x20) {
      return Fault{"control character (\\u0000-\\u001F) found while parsing a string", p};
    } else if (c < 0x80) {
      ++p;
    } else {
      const auto n = utf8::sequence_length(reinterpret_cast<const unsigned char*>(p),
                                           reinterpret_cast<const unsigned char*>(end));
      if (n == 0) return Fault{"invalid unicode code point", p};
      p += n;
    }
  }
  const auto hex4 = [&](const char*& r, std::uint32_t& cp) -> std::optional<Fault> {
    if (close - r < 4) return Fault{"invalid escape", r};
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(r[i]);
      if (h < 0) return Fault{"invalid escape", r + i};
      cp = (cp << 4) | static_cast<std::uint32_t>(h);
    }
    r += 4;
    return std::nullopt;
  };
  for (const char* r = quote + 1; (r = static_cast<const char*>(std::memchr(r, '\\', static_cast<std::size_t>(close - r))));) {
    const char* const bs = r++;
    const char e = *r++;
    if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') continue;
    if (e != 'u') return Fault{"invalid escape", bs};
    std::uint32_t cp = 0;
    if (auto f = hex4(r, cp)) return f;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return Fault{"lone trailing surrogate in hex escape", bs};
    if (cp < 0xD800 || cp > 0xDBFF) continue;
    if (close - r < 2 || r[0] != '\\' || r[1] != 'u') return Fault{"lone leading surrogate in hex escape", bs};
    r += 2;
    std::uint32_t low = 0;
    if (auto f = hex4(r, low)) return f;
    if (low < 0xDC00 || low > 0xDFFF) return Fault{"lone leading surrogate in hex escape", bs};
  }
  return std::nullopt;
}

// An exponent of ten or more digits (beyond leading zeros) is refused: the parser refuses those
// past a 32-bit int, and a bound that shows in the text gives every such number one answer.
bool exponent_out_of_range(std::string_view number) noexcept {
  const auto e = number.find_first_of("eE");
  if (e == std::string_view::npos) return false;
  std::size_t i = e + 1;
  if (i < number.size() && (number[i] == '+' || number[i] == '-')) ++i;
  while (i < number.size() && number[i] == '0') ++i;
  return number.size() - i > 9;
}

// A number or a literal starting at p: where it ends, or its fault.
struct Scalar {
  const char* end = nullptr;
  std::optional<Fault> fault;
};

Scalar scan_scalar(const char* const start, const char* const end) {
  const char* p = start;
  for (std::string_view word : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
    if (*p != word.front()) continue;
    for (char c : word) {
      if (p >= end) return {nullptr, Fault{"EOF while parsing a value", end}};
      if (*p != c) return {nullptr, Fault{"expected value", p}};
      ++p;
    }
    return {p, std::nullopt};
  }
  const auto digits = [&] {
    while (p < end && is_digit(*p)) ++p;
  };
  if (*p == '-') ++p;
  if (p >= end) return {nullptr, Fault{"EOF while parsing a value", end}};
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    digits();
  } else {
    return {nullptr, Fault{start == p ? "expected value" : "invalid number", p}};
  }
  if (p < end && *p == '.') {
    ++p;
    if (p >= end || !is_digit(*p)) return {nullptr, Fault{"invalid number", p}};
    digits();
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p >= end || !is_digit(*p)) return {nullptr, Fault{"invalid number", p}};
    digits();
  }
  if (exponent_out_of_range(std::string_view(start, static_cast<std::size_t>(p - start)))) {
    return {nullptr, Fault{"number out of range", start}};
  }
  return {p, std::nullopt};
}

// The parser stopped at `stop` with `ec`; everything before it is a valid start of a document.
Fault syntax_fault(std::string_view body, const char* stop, error_code ec) {
  if (ec == json::error::too_deep) return {"recursion limit exceeded", stop};
  const char* const end = body.data() + body.size();
  enum class Last { None, Open, Comma, Colon, Key, Value };
  std::bitset<limits::max_json_depth + 1> objects;
  std::size_t depth = 0;
  Last last = Last::None;
  const char* p = body.data();
  for (;;) {
    while (p < stop && is_ws(*p)) ++p;
    if (p >= stop) break;
    switch (*p) {
      case '{':
      case '[':
        objects[depth++] = *p == '{';
        last = Last::Open;
        ++p;
        continue;
      case '}':
      case ']':
        --depth;
        last = Last::Value;
        ++p;
        continue;
      case ',':
        last = Last::Comma;
        ++p;
        continue;
      case ':':
        last = Last::Colon;
        ++p;
        continue;
      case '"': {
        // Checked whole even when it closes before the stop: the parser may have stopped at its
        // end for a UTF-8 sequence that the closing quote cuts short.
        if (auto f = string_fault(p, end)) return *f;
        const char* close = string_close(p + 1, end);
        const bool key = depth > 0 && objects[depth - 1] && (last == Last::Open || last == Last::Comma);
        last = key ? Last::Key : Last::Value;
        p = close + 1;
        continue;
      }
      default: {
        const Scalar s = scan_scalar(p, end);
        if (s.fault) return *s.fault;
        last = Last::Value;
        p = s.end;
        continue;
      }
    }
  }
  const bool in_object = depth > 0 && objects[depth - 1];
  const bool in_array = depth > 0 && !objects[depth - 1];
  if (depth == 0 && last == Last::Value) return {"trailing characters", stop};
  const bool want_key = in_object && (last == Last::Open || last == Last::Comma);
  if (stop >= end) {
    if (in_object && last != Last::Colon) return {"EOF while parsing an object", end};
    if (in_array && (last == Last::Open || last == Last::Value)) return {"EOF while parsing a list", end};
    return {"EOF while parsing a value", end};
  }
  const char c = *stop;
  if (want_key) {
    if (c == '"') {
      if (auto f = string_fault(stop, end)) return *f;
    }
    return {last == Last::Comma && c == '}' ? "trailing comma" : "key must be a string", stop};
  }
  if (last == Last::Key) return {"expected `:`", stop};
  if (last == Last::Value) return {in_object ? "expected `,` or `}`" : "expected `,` or `]`", stop};
  if (in_array && last == Last::Comma && c == ']') return {"trailing comma", stop};
  if (c == '"') {
    if (auto f = string_fault(stop, end)) return *f;
  } else if (c == '-' || is_digit(c) || c == 't' || c == 'f' || c == 'n') {
    if (auto f = scan_scalar(stop, end).fault) return *f;
  }
  return {"expected value", stop};
}

// ---- records ---------------------------------------------------------------------------------

// Unmodelled keys of one object; a repeated key keeps its last value. Large objects get an index
// so that a body of many distinct keys stays linear.
class ExtraSlots {
 public:
  void reset(ExtraFields* fields) {
    fields_ = fields;
    index_.clear();
  }

  RawJson& slot(std::string_view key) {
    auto& entries = fields_->entries();
    if (index_.empty()) {
      for (auto& [k, v] : entries) {
        if (k == key) return v;
      }
      if (entries.size() >= 16) {
        for (std::size_t i = 0; i < entries.size(); ++i) index_.emplace(entries[i].first, i);
      }
    } else if (auto it = index_.find(std::string(key)); it != index_.end()) {
      return entries[it->second].second;
    }
    entries.emplace_back(std::string(key), RawJson{});
    if (!index_.empty()) index_.emplace(entries.back().first, entries.size() - 1);
    return entries.back().second;
  }

 private:
  ExtraFields* fields_ = nullptr;
  std::unordered_map<std::string, std::size_t> index_;
};

// What the next value is read into.
enum class Slot : std::uint8_t {
  Skip,
  Raw,           // RawJson
  Request,       // ChatCompletionRequest (the body)
  String,        // std::string
  OptString,     // std::optional<std::string>
  F32,           // std::optional<float>
  U32,           // std::optional<std::uint32_t>
  OptBool,       // std::optional<bool>
  Bool,          // bool
  Role,          // MessageRole
  Content,       // MessageContent
  Messages,      // std::vector<ChatMessage>
  ToolCalls,     // std::optional<std::vector<ToolCall>>
  Tools,         // std::optional<std::vector<Tool>>
  StreamOptions, // std::optional<StreamOptions>
  ToolChoice,    // std::optional<ToolChoice>
  Stop,          // std::optional<StopSequences>
  // Items of an open array and record objects.
  Message, Part, ToolCall, Tool, StopItem,
  ToolCallFunction, ToolFunction, ToolChoiceFunction,
  // A content part's own keys, read before its type may be known.
  PartType, PartText, PartImage,
};

// The records being filled, one frame each, and the arrays holding them.
enum class Frame : std::uint8_t {
  Request, Message, Part, ImageUrl, ToolCall, ToolCallFunction, Tool, ToolFunction, ToolChoice,
  ToolChoiceFunction, StreamOptions,
  Messages, Parts, ToolCalls, Tools, Stop,  // arrays
};

std::string_view expected(Slot slot) {
  switch (slot) {
    case Slot::Request: return "struct ChatCompletionRequest";
    case Slot::String: case Slot::OptString: case Slot::StopItem: case Slot::PartType: return "a string";
    case Slot::F32: return "f32";
    case Slot::U32: return "u32";
    case Slot::OptBool: case Slot::Bool: return "a boolean";
    case Slot::Role: return "enum MessageRole";
    case Slot::Messages: case Slot::ToolCalls: case Slot::Tools: return "a sequence";
    case Slot::StreamOptions: return "struct StreamOptions";
    case Slot::Stop: return "a string or a sequence";
    case Slot::Message: return "struct ChatMessage";
    case Slot::ToolCall: return "struct ToolCall";
    case Slot::Tool: return "struct Tool";
    case Slot::ToolCallFunction: return "struct ToolCallFunction";
    case Slot::ToolFunction: return "struct ToolFunction";
    case Slot::ToolChoiceFunction: return "struct ToolChoiceFunction";
    default: return "";
  }
}

std::string describe_string(std::string_view s) { return "string " + debug_quote(utf8::shortened(s, 64)); }

std::string describe_number(std::string_view text) {
  const bool integral = text.find_first_of(".eE") == std::string_view::npos;
  return (integral ? "integer `" : "floating point `") + std::string(text) + "`";
}

// Decimal exponent of a number's leading significant digit; only its sign matters, to tell an
// overflow from an underflow.
long magnitude_exponent(std::string_view text) {
  std::size_t i = text.front() == '-' ? 1 : 0;
  const std::size_t int_start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  const std::size_t int_len = i - int_start;
  long lead = 0;
  if (!(int_len == 1 && text[int_start] == '0')) {
    lead = static_cast<long>(int_len) - 1;
  } else {
    long k = 0;
    bool nonzero = false;
    if (i < text.size() && text[i] == '.') {
      for (++i; i < text.size() && is_digit(text[i]); ++i) {
        ++k;
        if (text[i] != '0') {
          nonzero = true;
          break;
        }
      }
    }
    if (!nonzero) return -1;  // zero cannot overflow
    lead = -k;
  }
  long exp10 = 0;
  const auto e_pos = text.find_first_of("eE");
  if (e_pos != std::string_view::npos) {
    std::size_t j = e_pos + 1;
    bool neg = false;
    if (text[j] == '+' || text[j] == '-') neg = text[j++] == '-';
    for (; j < text.size(); ++j) exp10 = std::min<long>(exp10 * 10 + (text[j] - '0'), 1000000000L);
    if (neg) exp10 = -exp10;
  }
  return lead + exp10;
}

struct Error {
  std::string message;
  const char* at;
};

class RequestBuilder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  RequestBuilder(std::string_view body, ChatCompletionRequest& request)
      : begin_(body.data()), at_(begin_), end_(begin_ + body.size()), request_(request) {}

  // The first data error (valid JSON that does not fit the records), and a syntax error that
  // the parser does not see (a number out of range).
  const std::optional<Error>& data_error() const noexcept { return data_error_; }
  const std::optional<Fault>& syntax_error() const noexcept { return syntax_error_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_comment_part(json_view, error_code&) { return true; }
  bool on_comment(json_view, error_code&) { return true; }

  bool on_object_begin(error_code&) { return begin(true); }
  bool on_array_begin(error_code&) { return begin(false); }
  bool on_object_end(std::size_t, error_code&) { return end(); }
  bool on_array_end(std::size_t, error_code&) { return end(); }

  bool on_key_part(json_view s, std::size_t, error_code&) { return string_part(s); }
  bool on_string_part(json_view s, std::size_t, error_code&) { return string_part(s); }
  bool on_key(json_view s, std::size_t, error_code&) {
    if (failed()) return true;
    bool escaped = false;
    const char* start = string_end(s, escaped);
    if (skip_ == 0) key(escaped ? std::string_view(str_) : std::string_view(s.data(), s.size()), start);
    return true;
  }
  bool on_string(json_view s, std::size_t, error_code&) {
    if (failed()) return true;
    bool escaped = false;
    const char* start = string_end(s, escaped);
    if (taking()) string(escaped ? std::string_view(str_) : std::string_view(s.data(), s.size()), escaped, start);
    return true;
  }

  // The body is parsed in one piece, so a number always comes whole.
  bool on_number_part(json_view, error_code&) { return true; }
  bool on_int64(std::int64_t, json_view s, error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, json_view s, error_code&) { return number(s); }
  bool on_double(double, json_view s, error_code& ec) {
    if (exponent_out_of_range(std::string_view(s.data(), s.size()))) {
      syntax_error_ = Fault{"number out of range", s.data()};
      ec = json::error::exponent_overflow;
      return false;
    }
    return number(s);
  }

  bool on_bool(bool b, error_code&) {
    if (failed()) return true;
    const char* start = token(b ? 4 : 5);
    if (!taking()) return true;
    switch (slot_) {
      case Slot::Skip: return true;
      case Slot::Raw: return raw_scalar(start);
      case Slot::OptBool: static_cast<std::optional<bool>*>(dest_)->emplace(b); return true;
      case Slot::Bool: *static_cast<bool*>(dest_) = b; return true;
      default: return reject(b ? "boolean `true`" : "boolean `false`", start, false);
    }
  }

  bool on_null(error_code&) {
    if (failed()) return true;
    const char* start = token(4);
    if (!taking()) return true;
    switch (slot_) {
      case Slot::Skip: return true;
      case Slot::Raw: return raw_scalar(start);
      case Slot::OptString: static_cast<std::optional<std::string>*>(dest_)->reset(); return true;
      case Slot::F32: static_cast<std::optional<float>*>(dest_)->reset(); return true;
      case Slot::U32: static_cast<std::optional<std::uint32_t>*>(dest_)->reset(); return true;
      case Slot::OptBool: static_cast<std::optional<bool>*>(dest_)->reset(); return true;
      case Slot::ToolCalls: static_cast<std::optional<std::vector<ToolCall>>*>(dest_)->reset(); return true;
      case Slot::Tools: static_cast<std::optional<std::vector<Tool>>*>(dest_)->reset(); return true;
      case Slot::StreamOptions: static_cast<std::optional<StreamOptions>*>(dest_)->reset(); return true;
      case Slot::ToolChoice: static_cast<std::optional<ToolChoice>*>(dest_)->reset(); return true;
      case Slot::Stop: static_cast<std::optional<StopSequences>*>(dest_)->reset(); return true;
      case Slot::Content:
        // Allowed only for a tool-calling assistant turn; decided once the message is whole.
        *static_cast<MessageContent*>(dest_) = MessageContent::null();
        top().mark = start;
        return true;
      default: return reject("null", start, false);
    }
  }

 private:
  struct Level {
    Frame frame;
    unsigned seen = 0;
    const char* open = nullptr;  // its '{' or '['
    const char* mark = nullptr;  // a message's null content
    void* target = nullptr;
    ExtraSlots extra;
  };

  // A content part's keys, kept until its type is known (it may come last). Its text and image
  // are read whatever the type; a fault in them counts only for a part of that type.
  struct PartState {
    enum class Tag : std::uint8_t { Unknown, Text, Image, Other };
    enum class Value : std::uint8_t { Absent, Good, Bad };
    Tag tag = Tag::Unknown;
    Value text = Value::Absent;
    Value image = Value::Absent;
    std::string text_value;
    ImageUrl image_value;
  };

  bool failed() const noexcept { return data_error_.has_value(); }
  Level& top() noexcept { return levels_[depth_ - 1]; }

  // ---- the cursor ----

  // Notes whitespace between the last token and the next one, at `start`.
  void gap_to(const char* start) noexcept {
    const auto gap = start - at_;
    if (gap > 1 || (gap == 1 && *at_ != ',' && *at_ != ':')) ws_seen_ = true;
  }
  // The next token, `length` bytes long; returns where it starts.
  const char* token(std::size_t length) noexcept {
    const char* start = skip_gap(at_);
    gap_to(start);
    at_ = start + length;
    return start;
  }
  bool string_part(json_view s) {
    if (failed()) return true;
    if (!in_string_) {
      in_string_ = true;
      string_start_ = skip_gap(at_);
      gap_to(string_start_);
      str_.clear();
    }
    if (skip_ == 0) str_.append(s.data(), s.size());
    return true;
  }
  // Ends a string or key; returns its opening quote. One without escapes comes whole and points
  // into the body; one with escapes comes decoded, from the parser's own buffer.
  const char* string_end(json_view s, bool& escaped) {
    const auto offset = reinterpret_cast<std::uintptr_t>(s.data()) - reinterpret_cast<std::uintptr_t>(begin_);
    if (!in_string_ && offset <= static_cast<std::uintptr_t>(end_ - begin_)) {
      const char* start = begin_ + offset - 1;
      gap_to(start);
      at_ = start + s.size() + 2;
      return start;
    }
    if (!in_string_) {
      string_start_ = skip_gap(at_);
      gap_to(string_start_);
      str_.clear();
    }
    in_string_ = false;
    escaped = true;
    if (skip_ == 0) str_.append(s.data(), s.size());
    at_ = string_close(string_start_ + 1, end_) + 1;
    return string_start_;
  }

  // A value starts: false while it lies inside one passed over. An item of an open array gets
  // its place here.
  bool taking() {
    if (skip_ > 0) return false;
    if (depth_ == 0) return true;
    Level& l = top();
    switch (l.frame) {
      case Frame::Messages: slot_ = Slot::Message; dest_ = &static_cast<std::vector<ChatMessage>*>(l.target)->emplace_back(); break;
      case Frame::Parts: slot_ = Slot::Part; dest_ = l.target; break;
      case Frame::ToolCalls: slot_ = Slot::ToolCall; dest_ = &static_cast<std::vector<ToolCall>*>(l.target)->emplace_back(); break;
      case Frame::Tools: slot_ = Slot::Tool; dest_ = &static_cast<std::vector<Tool>*>(l.target)->emplace_back(); break;
      case Frame::Stop: slot_ = Slot::StopItem; dest_ = l.target; break;
      default: break;  // an object's value: the key chose the slot
    }
    return true;
  }

  // ---- faults ----

  // `opened` containers of the faulty value are open already.
  void fail(std::string message, const char* at, std::size_t opened = 0) {
    if (image_depth_ != 0 && image_depth_ == depth_) {
      // Inside a content part's image: whether that counts is the part's to decide; the rest of
      // the image is passed over.
      part_.image = PartState::Value::Bad;
      image_depth_ = 0;
      --depth_;
      skip_ = 1 + opened;
      return;
    }
    if (wrap_depth_ != 0) {
      message = std::string(wrap_message_);
      at = levels_[wrap_depth_ - 1].open;
    }
    data_error_ = Error{std::move(message), at};
  }

  // The value at `start` is not what the slot takes.
  bool reject(std::string what, const char* start, bool container) {
    const std::size_t opened = container ? 1 : 0;
    switch (slot_) {
      case Slot::Content:
      case Slot::Part: fail(std::string(kMessageContentMismatch), start); break;
      case Slot::ToolChoice: fail(std::string(kToolChoiceMismatch), start); break;
      case Slot::PartText: part_.text = PartState::Value::Bad; skip_ = opened; break;
      case Slot::PartImage: part_.image = PartState::Value::Bad; skip_ = opened; break;
      default: fail("invalid type: " + what + ", expected " + std::string(expected(slot_)), start, opened); break;
    }
    return true;
  }

  void missing(std::string_view key, const char* at) { fail("missing field `" + std::string(key) + "`", at); }

  // ---- scalars ----

  bool raw_scalar(const char* start) {
    static_cast<RawJson*>(dest_)->text.assign(start, at_);
    return true;
  }

  bool number(json_view s) {
    if (failed()) return true;
    const char* start = s.data();
    gap_to(start);
    at_ = start + s.size();
    if (!taking()) return true;
    const std::string_view text(start, s.size());
    switch (slot_) {
      case Slot::Skip: return true;
      case Slot::Raw: return raw_scalar(start);
      case Slot::F32: return read_f32(text, start);
      case Slot::U32: return read_u32(text, start);
      default: return reject(describe_number(text), start, false);
    }
  }

  bool read_u32(std::string_view text, const char* start) {
    if (text.find_first_of(".eE") != std::string_view::npos) {
      fail("invalid type: floating point `" + std::string(text) + "`, expected u32", start);
      return true;
    }
    auto& out = *static_cast<std::optional<std::uint32_t>*>(dest_);
    if (text == "-0") {
      out = 0;
      return true;
    }
    std::uint32_t value = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
      fail("invalid value: integer `" + std::string(text) + "`, expected u32", start);
      return true;
    }
    out = value;
    return true;
  }

  bool read_f32(std::string_view text, const char* start) {
    auto& out = *static_cast<std::optional<float>*>(dest_);
    double value = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    if (res.ec == std::errc::result_out_of_range && magnitude_exponent(text) < 0) {
      out = text.front() == '-' ? -0.0f : 0.0f;  // underflow: as close to zero as it gets
      return true;
    }
    // A finite number too large for f32 is refused rather than turned into infinity. Past
    // FLT_MAX plus half its last step the conversion would round to infinity (and is undefined
    // behaviour in C++), so the bound is checked on the double.
    constexpr double kF32Overflow = 0x1.ffffffp127;
    if (res.ec != std::errc() || !(std::abs(value) < kF32Overflow)) {
      fail("invalid value: floating point `" + std::string(text) + "`, expected f32", start);
      return true;
    }
    out = static_cast<float>(value);
    return true;
  }

  bool string(std::string_view text, bool escaped, const char* start) {
    switch (slot_) {
      case Slot::Skip: return true;
      case Slot::Raw: return raw_scalar(start);
      case Slot::String: static_cast<std::string*>(dest_)->assign(text); return true;
      case Slot::OptString: static_cast<std::optional<std::string>*>(dest_)->emplace(text); return true;
      case Slot::StopItem: static_cast<std::vector<std::string>*>(dest_)->emplace_back(text); return true;
      case Slot::Stop:
        static_cast<std::optional<StopSequences>*>(dest_)->emplace(StopSequences{std::string(text)});
        return true;
      case Slot::ToolChoice:
        static_cast<std::optional<ToolChoice>*>(dest_)->emplace(ToolChoice{std::string(text)});
        return true;
      case Slot::Content:
        // A string read without escapes holds nothing that needs one.
        *static_cast<MessageContent*>(dest_) = escaped ? MessageContent::from_text(std::string(text))
                                                       : MessageContent::from_plain_text(std::string(text));
        return true;
      case Slot::Role: return read_role(text, start);
      case Slot::PartType:
        part_.tag = text == "text"        ? PartState::Tag::Text
                    : text == "image_url" ? PartState::Tag::Image
                                          : PartState::Tag::Other;
        return true;
      case Slot::PartText:
        part_.text = PartState::Value::Good;
        part_.text_value.assign(text);
        return true;
      default: return reject(describe_string(text), start, false);
    }
  }

  bool read_role(std::string_view name, const char* start) {
    auto& out = *static_cast<MessageRole*>(dest_);
    if (name == "system") {
      out = MessageRole::System;
    } else if (name == "user") {
      out = MessageRole::User;
    } else if (name == "assistant") {
      out = MessageRole::Assistant;
    } else if (name == "tool") {
      out = MessageRole::Tool;
    } else if (name == "developer") {
      out = MessageRole::Developer;
    } else {
      fail("unknown variant `" + std::string(name) +
               "`, expected one of `system`, `user`, `assistant`, `tool`, `developer`",
           start);
    }
    return true;
  }

  // ---- containers ----

  Level& push(Frame frame, void* target, const char* open) {
    if (depth_ == levels_.size()) {
      // Only a record added deeper than the bound gets here: the body is refused and read no
      // further, so the spare level is never read.
      data_error_ = Error{"records nested more than " + std::to_string(levels_.size()) + " deep", open};
      return spare_level_;
    }
    Level& l = levels_[depth_++];
    l.frame = frame;
    l.seen = 0;
    l.open = open;
    l.mark = nullptr;
    l.target = target;
    return l;
  }

  // Inside a content array or a tool choice object every data error is the enum's mismatch,
  // placed where it opens.
  void wrap(std::string_view message) {
    wrap_depth_ = depth_;
    wrap_message_ = message;
  }

  bool begin(bool object) {
    if (failed()) return true;
    const char* start = token(1);
    if (!taking()) {
      ++skip_;
      return true;
    }
    switch (slot_) {
      case Slot::Skip: skip_ = 1; return true;
      case Slot::Raw:
        raw_ = static_cast<RawJson*>(dest_);
        raw_start_ = start;
        ws_seen_ = false;
        skip_ = 1;
        return true;
      default: break;
    }
    return object ? begin_object(start) : begin_array(start);
  }

  bool begin_array(const char* start) {
    switch (slot_) {
      case Slot::Messages: {
        auto* messages = static_cast<std::vector<ChatMessage>*>(dest_);
        messages->reserve(8);  // most conversations fit without moving messages
        push(Frame::Messages, messages, start);
        return true;
      }
      case Slot::Content: {
        auto* content = static_cast<MessageContent*>(dest_);
        content->kind = MessageContent::Kind::Parts;
        push(Frame::Parts, &content->parts, start);
        wrap(kMessageContentMismatch);
        return true;
      }
      case Slot::ToolCalls:
        push(Frame::ToolCalls, &static_cast<std::optional<std::vector<ToolCall>>*>(dest_)->emplace(), start);
        return true;
      case Slot::Tools:
        push(Frame::Tools, &static_cast<std::optional<std::vector<Tool>>*>(dest_)->emplace(), start);
        return true;
      case Slot::Stop: {
        auto& stop = static_cast<std::optional<StopSequences>*>(dest_)->emplace();
        push(Frame::Stop, &stop.value.emplace<std::vector<std::string>>(), start);
        return true;
      }
      default: return reject("sequence", start, true);
    }
  }

  bool begin_object(const char* start) {
    switch (slot_) {
      case Slot::Request: push(Frame::Request, &request_, start).extra.reset(&request_.extra); return true;
      case Slot::Message: {
        auto* message = static_cast<ChatMessage*>(dest_);
        push(Frame::Message, message, start).extra.reset(&message->extra);
        return true;
      }
      case Slot::Part:
        part_ = PartState{};
        ws_seen_ = false;
        push(Frame::Part, dest_, start);
        return true;
      case Slot::PartImage:
        part_.image = PartState::Value::Good;
        part_.image_value = ImageUrl{};
        push(Frame::ImageUrl, &part_.image_value, start);
        image_depth_ = depth_;
        return true;
      case Slot::ToolCall: push(Frame::ToolCall, dest_, start); return true;
      case Slot::ToolCallFunction: push(Frame::ToolCallFunction, dest_, start); return true;
      case Slot::Tool: push(Frame::Tool, dest_, start); return true;
      case Slot::ToolFunction: {
        auto* function = static_cast<ToolFunction*>(dest_);
        push(Frame::ToolFunction, function, start).extra.reset(&function->extra);
        return true;
      }
      case Slot::ToolChoiceFunction: push(Frame::ToolChoiceFunction, dest_, start); return true;
      case Slot::StreamOptions:
        push(Frame::StreamOptions, &static_cast<std::optional<StreamOptions>*>(dest_)->emplace(), start);
        return true;
      case Slot::ToolChoice: {
        auto& choice = static_cast<std::optional<ToolChoice>*>(dest_)->emplace();
        push(Frame::ToolChoice, &choice.value.emplace<ToolChoiceObject>(), start);
        wrap(kToolChoiceMismatch);
        return true;
      }
      default: return reject("map", start, true);
    }
  }

  bool end() {
    if (failed()) return true;
    const char* at = token(1);
    if (skip_ > 0) {
      if (--skip_ == 0 && raw_ != nullptr) {
        if (ws_seen_) {
          compact_into(raw_start_, at_, raw_->text);
        } else {
          raw_->text.assign(raw_start_, at_);
        }
        raw_ = nullptr;
      }
      return true;
    }
    close(top(), at);
    if (failed()) return true;
    if (wrap_depth_ == depth_) wrap_depth_ = 0;
    if (image_depth_ == depth_) image_depth_ = 0;
    --depth_;
    return true;
  }

  // Checks a record at its closing brace.
  void close(Level& l, const char* at) {
    const auto need = [&](unsigned bit, std::string_view key) {
      if (!(l.seen & bit) && !failed()) missing(key, at);
    };
    switch (l.frame) {
      case Frame::Request:
        need(1, "model");
        need(2, "messages");
        return;
      case Frame::Message: {
        auto& m = *static_cast<ChatMessage*>(l.target);
        need(1, "role");
        if (failed()) return;
        const bool calls_tools = m.role == MessageRole::Assistant && m.tool_calls && !m.tool_calls->empty();
        if (!(l.seen & 2)) {
          if (!calls_tools) return missing("content", at);
          m.content = MessageContent::absent();
        } else if (l.mark != nullptr && !calls_tools) {
          fail(std::string(kMessageContentMismatch), l.mark);
        }
        return;
      }
      case Frame::Part: return close_part(l, at);
      case Frame::ImageUrl:
        if (!(l.seen & 1)) part_.image = PartState::Value::Bad;
        return;
      case Frame::ToolCall:
        need(1, "id");
        need(2, "type");
        need(4, "function");
        return;
      case Frame::ToolCallFunction:
        need(1, "name");
        need(2, "arguments");
        return;
      case Frame::Tool:
      case Frame::ToolChoice:
        need(1, "type");
        need(2, "function");
        return;
      case Frame::ToolFunction:
      case Frame::ToolChoiceFunction: return need(1, "name");
      case Frame::StreamOptions: return need(1, "include_usage");
      default: return;
    }
  }

  void close_part(Level& l, const char* at) {
    auto& parts = *static_cast<std::vector<ContentPart>*>(l.target);
    switch (part_.tag) {
      case PartState::Tag::Unknown: return missing("type", at);
      case PartState::Tag::Other: {
        RawJson json;
        if (ws_seen_) {
          compact_into(l.open, at_, json.text);
        } else {
          json.text.assign(l.open, at_);
        }
        parts.push_back(ContentPart::other(std::move(json)));
        return;
      }
      case PartState::Tag::Text:
        if (part_.text != PartState::Value::Good) return fail(std::string(kMessageContentMismatch), at);
        parts.push_back(ContentPart::text(std::move(part_.text_value)));
        return;
      case PartState::Tag::Image:
        if (part_.image != PartState::Value::Good) return fail(std::string(kMessageContentMismatch), at);
        parts.push_back(ContentPart::image(std::move(part_.image_value)));
        return;
    }
  }

  // ---- keys ----

  // A modelled key: refused when repeated, else its value goes to `dest`.
  void field(unsigned bit, std::string_view key, const char* at, Slot slot, void* dest) {
    Level& l = top();
    if (l.seen & bit) return fail("duplicate field `" + std::string(key) + "`", at);
    l.seen |= bit;
    slot_ = slot;
    dest_ = dest;
  }
  void extra(std::string_view key) {
    slot_ = Slot::Raw;
    dest_ = &top().extra.slot(key);
  }
  void other() { slot_ = Slot::Skip; }

  void key(std::string_view k, const char* at) {
    Level& l = top();
    switch (l.frame) {
      case Frame::Request: return request_key(k, at);
      case Frame::Message: {
        auto& m = *static_cast<ChatMessage*>(l.target);
        if (k == "role") return field(1, k, at, Slot::Role, &m.role);
        if (k == "content") return field(2, k, at, Slot::Content, &m.content);
        if (k == "name") return field(4, k, at, Slot::OptString, &m.name);
        if (k == "tool_call_id") return field(8, k, at, Slot::OptString, &m.tool_call_id);
        if (k == "tool_calls") return field(16, k, at, Slot::ToolCalls, &m.tool_calls);
        return extra(k);
      }
      case Frame::Part:
        if (k == "type") return field(1, k, at, Slot::PartType, nullptr);
        if (k == "text") return field(2, k, at, Slot::PartText, nullptr);
        if (k == "image_url") return field(4, k, at, Slot::PartImage, nullptr);
        return other();
      case Frame::ImageUrl: {
        auto& image = *static_cast<ImageUrl*>(l.target);
        if (k == "url") return field(1, k, at, Slot::String, &image.url);
        if (k == "detail") return field(2, k, at, Slot::OptString, &image.detail);
        return other();
      }
      case Frame::ToolCall: {
        auto& call = *static_cast<ToolCall*>(l.target);
        if (k == "id") return field(1, k, at, Slot::String, &call.id);
        if (k == "type") return field(2, k, at, Slot::String, &call.type);
        if (k == "function") return field(4, k, at, Slot::ToolCallFunction, &call.function);
        return other();
      }
      case Frame::ToolCallFunction: {
        auto& function = *static_cast<ToolCallFunction*>(l.target);
        if (k == "name") return field(1, k, at, Slot::String, &function.name);
        if (k == "arguments") return field(2, k, at, Slot::String, &function.arguments);
        return other();
      }
      case Frame::Tool: {
        auto& tool = *static_cast<Tool*>(l.target);
        if (k == "type") return field(1, k, at, Slot::String, &tool.type);
        if (k == "function") return field(2, k, at, Slot::ToolFunction, &tool.function);
        return other();
      }
      case Frame::ToolFunction: {
        auto& function = *static_cast<ToolFunction*>(l.target);
        if (k == "name") return field(1, k, at, Slot::String, &function.name);
        if (k == "description") return field(2, k, at, Slot::OptString, &function.description);
        // A null is a value here (a function that says it takes none) and is passed on.
        if (k == "parameters") {
          if (l.seen & 4) return field(4, k, at, Slot::Raw, nullptr);
          return field(4, k, at, Slot::Raw, &function.parameters.emplace());
        }
        return extra(k);
      }
      case Frame::ToolChoice: {
        auto& choice = *static_cast<ToolChoiceObject*>(l.target);
        if (k == "type") return field(1, k, at, Slot::String, &choice.type);
        if (k == "function") return field(2, k, at, Slot::ToolChoiceFunction, &choice.function);
        return other();
      }
      case Frame::ToolChoiceFunction:
        if (k == "name") return field(1, k, at, Slot::String, &static_cast<ToolChoiceFunction*>(l.target)->name);
        return other();
      case Frame::StreamOptions:
        if (k == "include_usage") {
          return field(1, k, at, Slot::Bool, &static_cast<StreamOptions*>(l.target)->include_usage);
        }
        return other();
      default: return other();
    }
  }

  void request_key(std::string_view k, const char* at) {
    auto& r = request_;
    switch (k.size()) {
      case 4:
        if (k == "stop") return field(1u << 9, k, at, Slot::Stop, &r.stop);
        break;
      case 5:
        if (k == "model") return field(1u << 0, k, at, Slot::String, &r.model);
        if (k == "top_p") return field(1u << 3, k, at, Slot::F32, &r.top_p);
        if (k == "tools") return field(1u << 7, k, at, Slot::Tools, &r.tools);
        break;
      case 6:
        if (k == "stream") return field(1u << 5, k, at, Slot::OptBool, &r.stream);
        break;
      case 8:
        if (k == "messages") return field(1u << 1, k, at, Slot::Messages, &r.messages);
        break;
      case 10:
        if (k == "max_tokens") return field(1u << 4, k, at, Slot::U32, &r.max_tokens);
        break;
      case 11:
        if (k == "temperature") return field(1u << 2, k, at, Slot::F32, &r.temperature);
        if (k == "tool_choice") return field(1u << 8, k, at, Slot::ToolChoice, &r.tool_choice);
        break;
      case 14:
        if (k == "stream_options") return field(1u << 6, k, at, Slot::StreamOptions, &r.stream_options);
        break;
      default: break;
    }
    return extra(k);
  }

  const char* const begin_;
  const char* at_;  // just past the last token
  const char* const end_;
  ChatCompletionRequest& request_;

  std::array<Level, limits::chat_record_depth> levels_;
  Level spare_level_;
  std::size_t depth_ = 0;
  std::size_t wrap_depth_ = 0;  // the content array or tool choice object open, if any
  std::string_view wrap_message_;
  std::size_t image_depth_ = 0;  // a content part's image being read, if any
  PartState part_;

  Slot slot_ = Slot::Request;  // what the next value is read into
  void* dest_ = &request_;

  std::size_t skip_ = 0;  // containers open inside a value passed over or kept raw
  RawJson* raw_ = nullptr;
  const char* raw_start_ = nullptr;
  bool ws_seen_ = false;

  bool in_string_ = false;
  const char* string_start_ = nullptr;
  std::string str_;

  std::optional<Error> data_error_;
  std::optional<Fault> syntax_error_;
};

}  // namespace

Result<ChatCompletionRequest, RequestParseError> parse_chat_request(std::string_view body) {
  using Kind = RequestParseError::Kind;
  ChatCompletionRequest request;
  json::parse_options options;
  options.max_depth = limits::max_json_depth;
  json::basic_parser<RequestBuilder> parser(options, body, request);
  error_code ec;
  const std::size_t read = parser.write_some(false, body.data(), body.size(), ec);
  const RequestBuilder& builder = parser.handler();
  if (const auto& e = builder.syntax_error()) return Unexpected(located(Kind::Syntax, std::string(e->message), body, e->at));
  if (ec) {
    const Fault f = syntax_fault(body, body.data() + read, ec);
    return Unexpected(located(Kind::Syntax, std::string(f.message), body, f.at));
  }
  if (read < body.size()) return Unexpected(located(Kind::Syntax, "trailing characters", body, body.data() + read));
  if (const auto& e = builder.data_error()) return Unexpected(located(Kind::Data, e->message, body, e->at));
  return request;
}

}  // namespace kestorin
