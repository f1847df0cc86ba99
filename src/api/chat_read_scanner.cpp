// The hand-written request reader: a validating JSON scanner that fills the records directly,
// kept beside the library reader (chat_read.cpp) while the two are measured and fuzzed against
// each other.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>

#include "common/debug_quote.h"
#include "common/limits.h"
#include "api/chat.h"
#include "api/chat_read_scanner.h"
#include "common/json_text.h"
#include "common/utf8.h"

namespace kestorin {
namespace {

// Parses a chat completion request in one forward pass over the body, without building a tree.
// parse_chat_request_scanner drives a Reader whose cursor p_ is shared by its layers: lexical
// scanning, generic skipping, typed values, and record readers that hand a callback to read_object
// or read_array. Keys a record does not model are kept as raw text in some records and validated
// and dropped in others. A failure stores a kind, a position and a message, then unwinds as false.
// Syntax errors outrank data errors, so a data error triggers a second check of the whole body.
constexpr std::string_view kMessageContentMismatch =
    "data did not match any variant of untagged enum MessageContent";
// Replaces whatever data error arose inside a tool_choice value, just as the constant above does
// for message content. The caller learns that no variant fitted, not which inner field was wrong.
constexpr std::string_view kToolChoiceMismatch =
    "data did not match any variant of untagged enum ToolChoice";

inline bool is_ws(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Returns -1 for a byte that is not a hex digit, so read_hex4 can test the sign and report the
// exact byte.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes one to four bytes at w and returns the position after them; the caller provides the room.
// For 0xE9 the two-byte branch gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9. Surrogates are
// refused in decode_escapes before this is reached, so the three-byte branch does not have to test
// for them.
char* encode_utf8(std::uint32_t cp, char* w) {
  if (cp < 0x80) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xC0 | (cp >> 6));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (cp >> 12));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (cp >> 18));
    *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return w;
}

// Compact copy of a validated JSON value: whitespace outside strings dropped.
void compact_into(const char* p, const char* end, std::string& out) {
  out.clear();
  // Dropping whitespace can only shorten the text, so the input length is enough room for the
  // whole copy.
  out.reserve(static_cast<std::size_t>(end - p));
  bool in_string = false;
  for (; p < end; ++p) {
    const char c = *p;
    if (in_string) {
      out.push_back(c);
      if (c == '\\') {
        // Copying the escaped byte together with its backslash keeps the quote in \" from being
        // taken for the end of the string.
        out.push_back(*++p);  // validated: an escape always has its next byte
      } else if (c == '"') {
        in_string = false;
      }
    } else if (!is_ws(c)) {
      out.push_back(c);
      if (c == '"') in_string = true;
    }
  }
}

// Unmodelled keys of one object; a repeated key keeps its last value. Large objects get an
// index so that a body of many distinct keys stays linear.
class ExtraCollector {
 public:
  explicit ExtraCollector(ExtraFields& extra) : extra_(extra) {}

  // Finds the slot for a key or appends an empty one. A repeated key gets its old slot back, so it
  // keeps its first place in the order while read_raw overwrites the value. The key is copied on
  // append, since the view may point into the reader's scratch buffer. Use the returned reference
  // before asking for another slot, because an append may move the entries.
  RawJson& slot(std::string_view key) {
    auto& entries = extra_.entries();
    if (index_.empty()) {
      for (auto& [k, v] : entries) {
        if (k == key) return v;
      }
      // The index is built when a new key arrives and 16 are already stored, so the 17th distinct
      // key pays for it once. An empty index_ therefore also means that the linear search is still
      // in use.
      if (entries.size() >= 16) {
        for (std::size_t i = 0; i < entries.size(); ++i) index_.emplace(entries[i].first, i);
      }
    } else if (auto it = index_.find(std::string(key)); it != index_.end()) {
      return entries[it->second].second;
    }
    entries.emplace_back(std::string(key), RawJson{});
    // Once the index exists, each appended key must be added to it; otherwise a later repeat would
    // miss the lookup and be stored as a second entry.
    if (!index_.empty()) index_.emplace(entries.back().first, entries.size() - 1);
    return entries.back().second;
  }

 private:
  ExtraFields& extra_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Holds the cursor and error state for one pass over one body. Methods return false on failure
// with the error fields set, and the caller passes that false up without reading on. The typed
// readers expect p_ on the first byte of a value, which read_object and read_array ensure before
// they run a callback. The input is viewed, not copied, so it must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view in)
      : p_(in.data()), begin_(in.data()), end_(in.data() + in.size()) {}

  // ---- errors --------------------------------------------------------------------------

  bool syntax_error(const char* at, std::string message) {
    kind_ = RequestParseError::Kind::Syntax;
    at_ = at;
    message_ = std::move(message);
    return false;
  }
  bool data_error(const char* at, std::string message) {
    kind_ = RequestParseError::Kind::Data;
    at_ = at;
    message_ = std::move(message);
    return false;
  }
  // Meaningful only after a read has failed, because the kind starts out as Syntax.
  bool is_data_error() const noexcept { return kind_ == RequestParseError::Kind::Data; }

  // Computes line and column by rescanning the body up to the error, so the successful path does
  // no line counting. Columns count bytes, not characters.
  RequestParseError error() const {
    std::size_t line = 1;
    const char* line_start = begin_;
    // Falls back to the cursor if no position was recorded, and never goes beyond the end of the
    // body.
    const char* at = std::min(at_ ? at_ : p_, end_);
    for (const char* q = begin_; q < at; ++q) {
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    }
    // A position on a byte is counted from 1, while a position at the end names the last byte
    // read. In the body `{x` an error at x has one byte before it and gives column 2; in the body
    // `{` an error at the end gives column 1.
    const auto column = static_cast<std::size_t>(at - line_start) + (at < end_ ? 1 : 0);
    return RequestParseError{kind_, message_ + " at line " + std::to_string(line) + " column " +
                                        std::to_string(column)};
  }

  // ---- lexical ---------------------------------------------------------------------------

  void skip_ws() noexcept {
    const char* start = p_;
    while (p_ < end_ && is_ws(*p_)) ++p_;
    // Records that whitespace was skipped between tokens. Strings are scanned elsewhere, so a
    // space inside a string does not set the flag.
    if (p_ != start) ws_seen_ = true;
  }

  bool at_end() const noexcept { return p_ >= end_; }

  bool expect_value_start() {
    skip_ws();
    if (at_end()) return syntax_error(p_, "EOF while parsing a value");
    return true;
  }

  // Compares the whole literal at once and walks it byte by byte only on a mismatch. For `nul` at
  // the end of the body the walk reports an EOF there; for `nulx` it points at the x. The byte
  // after the literal is left for the caller to judge.
  bool consume_literal(std::string_view lit) {
    if (static_cast<std::size_t>(end_ - p_) < lit.size() || std::memcmp(p_, lit.data(), lit.size()) != 0) {
      // Find where the literal first deviates for a precise position.
      const char* q = p_;
      for (char c : lit) {
        if (q >= end_) return syntax_error(q, "EOF while parsing a value");
        if (*q != c) return syntax_error(q, "expected value");
        ++q;
      }
    }
    p_ += lit.size();
    return true;
  }

  // Looks at one byte only, so p_ must be inside the body. Callers follow it with consume_literal,
  // which checks the remaining letters.
  bool is_null() const noexcept { return *p_ == 'n'; }

  // Validates a number at p_ and returns its text; p_ moves past it.
  bool scan_number(std::string_view& text, bool& integral) {
    // The caller has already seen a minus sign or a digit here, so reading *p_ is within the body.
    const char* start = p_;
    integral = true;
    if (*p_ == '-') ++p_;
    if (p_ >= end_) return syntax_error(p_, "EOF while parsing a value");
    if (*p_ == '0') {
      // A leading zero ends the integer part. In `01` the number is just 0, and the 1 then fails
      // in the caller, which expects a comma, a closing bracket or the end.
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return syntax_error(p_, "invalid number");
    }
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return syntax_error(p_, "invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      // An exponent makes the number non-integral even when its value is whole, so read_u32
      // refuses `1e3`.
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return syntax_error(p_, "invalid number");
      while (p_ < end_ && *p_ == '0') ++p_;
      // Leading zeros were skipped above and do not count towards the limit: `1e0000000001` has
      // one exponent digit and passes. The cap of nine digits keeps later exponent arithmetic
      // small, with 999999999 as the largest magnitude.
      const char* digits = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ - digits > 9) return syntax_error(start, "number out of range");
    }
    text = std::string_view(start, static_cast<std::size_t>(p_ - start));
    return true;
  }

  // Reads exactly four hex digits, shifting in four bits at a time. r moves on only on success; a
  // bad digit is reported at its own position.
  bool read_hex4(const char*& r, const char* stop, std::uint32_t& cp) {
    if (stop - r < 4) return syntax_error(r, "invalid escape");
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(r[i]);
      if (h < 0) return syntax_error(r + i, "invalid escape");
      cp = (cp << 4) | static_cast<std::uint32_t>(h);
    }
    r += 4;
    return true;
  }

  // Decodes the string body [start, stop), which holds at least one backslash and whose
  // UTF-8 is already validated, appending to `dst`. Decoding never lengthens the text, so the
  // buffer is sized once (with room for a block stored past the end) and written through a
  // pointer: a block at a time is stored whole, and the output moves on only to the next
  // backslash.
  bool decode_escapes(const char* start, const char* stop, std::string& dst) {
    const std::size_t base = dst.size();
    dst.resize(base + static_cast<std::size_t>(stop - start) + 16);
    char* w = dst.data() + base;
    const char* r = start;
    while (r < stop) {
#if defined(__SSE2__)
      if (stop - r >= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), block);
        // Bit i of the mask is set when byte i of the block is a backslash, so a zero mask means
        // that all 16 bytes are plain text and already stored.
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('\\'))));
        if (mask == 0) {
          r += 16;
          w += 16;
          continue;
        }
        // The lowest set bit is the number of plain bytes before the first backslash. With `ab\n`
        // at the start of the block, bit 2 is set and r and w advance by 2. Bytes stored beyond
        // that point are overwritten by later output or cut off by the final resize.
        const auto plain = static_cast<std::size_t>(__builtin_ctz(mask));
        r += plain;
        w += plain;
      } else
#endif
      {
        // Fewer than 16 bytes remain, or SSE2 is not available. Without a further backslash the
        // rest is copied and the loop ends.
        const auto* bs = static_cast<const char*>(std::memchr(r, '\\', static_cast<std::size_t>(stop - r)));
        const auto plain = static_cast<std::size_t>((bs ? bs : stop) - r);
        std::memcpy(w, r, plain);
        w += plain;
        r += plain;
        if (bs == nullptr) break;
      }
      // Both reads stay inside the body of the string, because scan_string steps over a backslash
      // and its next byte as a pair. bs is kept so that errors point at the backslash.
      const char* const bs = r++;
      switch (*r++) {
        case '"': *w++ = '"'; continue;
        case '\\': *w++ = '\\'; continue;
        case '/': *w++ = '/'; continue;
        case 'b': *w++ = '\b'; continue;
        case 'f': *w++ = '\f'; continue;
        case 'n': *w++ = '\n'; continue;
        case 'r': *w++ = '\r'; continue;
        case 't': *w++ = '\t'; continue;
        case 'u': break;
        default: return syntax_error(bs, "invalid escape");
      }
      std::uint32_t cp = 0;
      if (!read_hex4(r, stop, cp)) return false;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (stop - r < 2 || r[0] != '\\' || r[1] != 'u') {
          return syntax_error(bs, "lone leading surrogate in hex escape");
        }
        r += 2;
        std::uint32_t low = 0;
        if (!read_hex4(r, stop, low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return syntax_error(bs, "lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return syntax_error(bs, "lone trailing surrogate in hex escape");
      }
      w = encode_utf8(cp, w);
    }
    // Cuts off both the spare room and the bytes saved by decoding, leaving the earlier contents
    // of dst followed by the decoded text.
    dst.resize(static_cast<std::size_t>(w - dst.data()));
    return true;
  }

  // Scans the string at p_ (on its opening quote), validating it. With `out`, the decoded
  // text is appended. `escaped` tells whether the text holds escapes.
  bool scan_string(std::string* out, bool& escaped) {
    const char* const start = ++p_;
    escaped = false;
    while (true) {
      // Jumps over ordinary text. Whatever it stops on is handled below as a closing quote, an
      // escape, a control character or the start of a UTF-8 sequence.
      p_ = json_text::find_string_special(p_, end_);
      if (p_ >= end_) return syntax_error(end_, "EOF while parsing a string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c == '\\') {
        // The escape itself is checked when decoding; here it only must not end the scan.
        escaped = true;
        // A backslash as the last byte of the body has no partner, so it is reported as an
        // unfinished string rather than as a bad escape.
        if (end_ - p_ < 2) return syntax_error(end_, "EOF while parsing a string");
        p_ += 2;
        continue;
      }
      if (c < 0x20) return syntax_error(p_, "control character (\\u0000-\\u001F) found while parsing a string");
      const auto n = utf8::sequence_length(reinterpret_cast<const unsigned char*>(p_),
                                           reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) return syntax_error(p_, "invalid unicode code point");
      p_ += n;
    }
    // p_ ends up just after the closing quote, while stop marks the quote itself. read_key relies
    // on this when it computes the key's end as p_ - 1.
    const char* const stop = p_++;
    if (!escaped) {
      if (out) out->append(start, stop);
      return true;
    }
    if (out) return decode_escapes(start, stop, *out);
    // Escapes are decoded even when the caller does not want the text, because decoding is what
    // validates them. The result stays in scratch_escape_, where read_key picks it up.
    scratch_escape_.clear();
    return decode_escapes(start, stop, scratch_escape_);
  }

  bool parse_string_raw(std::string& out) {
    bool escaped = false;
    return scan_string(&out, escaped);
  }

  // Reads an object key; the view points into the input or, with escapes, into scratch_key_,
  // and stays valid until the next key is read.
  bool read_key(std::string_view& key) {
    const char* start = p_ + 1;
    bool escaped = false;
    scratch_key_.clear();
    if (!scan_string(nullptr, escaped)) return false;
    if (!escaped) {
      key = std::string_view(start, static_cast<std::size_t>(p_ - 1 - start));
      return true;
    }
    // An escaped key was decoded into the escape scratch buffer; keep it apart from the
    // buffer's later use.
    scratch_key_.swap(scratch_escape_);
    key = scratch_key_;
    return true;
  }

  // ---- generic values --------------------------------------------------------------------

  bool enter(const char* at) {
    if (++depth_ > limits::max_json_depth) return syntax_error(at, "recursion limit exceeded");
    return true;
  }

  // Validates any JSON value and moves past it without keeping it. Together with skip_container it
  // recurses once per nesting level. Leading whitespace is skipped here, trailing whitespace is
  // left to the caller.
  bool skip_value() {
    if (!expect_value_start()) return false;
    switch (*p_) {
      case '"': {
        bool escaped = false;
        return scan_string(nullptr, escaped);
      }
      case '{': return skip_container('}');
      case '[': return skip_container(']');
      case 't': return consume_literal("true");
      case 'f': return consume_literal("false");
      case 'n': return consume_literal("null");
      default: {
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
          std::string_view text;
          bool integral = false;
          return scan_number(text, integral);
        }
        return syntax_error(p_, "expected value");
      }
    }
  }

  // Handles objects and arrays in one loop; the closing character tells which, and only objects
  // read a key and a colon before each value. Repeated keys are not detected here, since that rule
  // belongs to the typed records.
  bool skip_container(char close) {
    if (!enter(p_)) return false;
    ++p_;
    skip_ws();
    if (at_end()) return syntax_error(p_, close == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
    if (*p_ == close) {
      ++p_;
      --depth_;
      return true;
    }
    while (true) {
      if (close == '}') {
        skip_ws();
        if (at_end()) return syntax_error(p_, "EOF while parsing an object");
        if (*p_ != '"') return syntax_error(p_, "key must be a string");
        bool escaped = false;
        if (!scan_string(nullptr, escaped)) return false;
        skip_ws();
        if (at_end()) return syntax_error(p_, "EOF while parsing an object");
        if (*p_ != ':') return syntax_error(p_, "expected `:`");
        ++p_;
      }
      if (!skip_value()) return false;
      skip_ws();
      if (at_end()) return syntax_error(p_, close == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        // Testing for the closer right after a comma gives `[1,]` its own message instead of a
        // general complaint about a missing value.
        if (p_ < end_ && *p_ == close) return syntax_error(p_, "trailing comma");
        continue;
      }
      if (*p_ == close) {
        ++p_;
        --depth_;
        return true;
      }
      return syntax_error(p_, close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
    }
  }

  // Validates the value at p_ and stores it as compact raw text.
  bool read_raw(RawJson& raw) {
    if (!expect_value_start()) return false;
    const char* start = p_;
    // Reset after the leading whitespace is gone, so that the flag afterwards tells only about
    // whitespace within this value.
    ws_seen_ = false;
    if (!skip_value()) return false;
    // Text without whitespace between tokens is already compact and is copied in one go: `[1,2]`
    // and `"a b"` take this path, while `[1, 2]` is rewritten as `[1,2]`.
    if (!ws_seen_) {
      raw.text.assign(start, p_);
    } else {
      compact_into(start, p_, raw.text);
    }
    return true;
  }

  // ---- typed values ----------------------------------------------------------------------

  // Describes the value at p_ for a type error. Fails with a syntax error if it is not valid.
  bool describe_value(std::string& what) {
    const char* start = p_;
    switch (*p_) {
      case 'n': what = "null"; return true;
      case 't': what = "boolean `true`"; return true;
      case 'f': what = "boolean `false`"; return true;
      case '[': what = "sequence"; return true;
      case '{': what = "map"; return true;
      case '"': {
        std::string s;
        if (!parse_string_raw(s)) return false;
        p_ = start;
        constexpr std::size_t max_shown = 64;
        if (s.size() > max_shown) {
          // Long strings are shown up to 64 bytes, moved back to a character boundary. If a
          // three-byte character fills bytes 63 to 65, byte 64 is a continuation byte, so the cut
          // moves back to 63 and the character is dropped whole.
          std::size_t cut = max_shown;
          while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
          s.resize(cut);
          s += "...";
        }
        what = "string " + debug_quote(s);
        return true;
      }
      default: break;
    }
    if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
      std::string_view text;
      bool integral = false;
      if (!scan_number(text, integral)) return false;
      p_ = start;
      what = (integral ? "integer `" : "floating point `") + std::string(text) + "`";
      return true;
    }
    return syntax_error(p_, "expected value");
  }

  // Ends the read without consuming the value. If the value itself is malformed, the syntax error
  // from describe_value stands instead.
  bool type_error(std::string_view expected) {
    std::string what;
    if (!describe_value(what)) return false;
    return data_error(p_, "invalid type: " + what + ", expected " + std::string(expected));
  }

  bool read_string(std::string& out) {
    if (*p_ != '"') return type_error("a string");
    return parse_string_raw(out);
  }

  // Null clears the field, and another value must be a string. An absent key never gets here, so
  // null and absence look the same in the record.
  bool read_opt_string(std::optional<std::string>& out) {
    if (is_null()) {
      out.reset();
      return consume_literal("null");
    }
    out.emplace();
    return read_string(*out);
  }

  bool read_bool(bool& out) {
    if (*p_ == 't') {
      out = true;
      return consume_literal("true");
    }
    if (*p_ == 'f') {
      out = false;
      return consume_literal("false");
    }
    return type_error("a boolean");
  }

  // Accepts whole numbers from 0 to 4294967295. A form with a fraction or exponent is refused even
  // when its value is whole, as in `1.0`.
  bool read_u32(std::uint32_t& out) {
    if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return type_error("u32");
    const char* start = p_;
    std::string_view text;
    bool integral = false;
    if (!scan_number(text, integral)) return false;
    if (!integral) {
      return data_error(start, "invalid type: floating point `" + std::string(text) + "`, expected u32");
    }
    std::string_view digits = text;
    if (digits.front() == '-') {
      // Negative zero is the one number with a minus sign that has an unsigned value.
      if (digits == "-0") {
        out = 0;
        return true;
      }
      return data_error(start, "invalid value: integer `" + std::string(text) + "`, expected u32");
    }
    std::uint32_t value = 0;
    const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars reports overflow through ec, so 4294967296 ends here as a data error and is not
    // wrapped to 0.
    if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) {
      return data_error(start, "invalid value: integer `" + std::string(text) + "`, expected u32");
    }
    out = value;
    return true;
  }

  bool read_f32(float& out) {
    if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return type_error("f32");
    const char* start = p_;
    std::string_view text;
    bool integral = false;
    if (!scan_number(text, integral)) return false;
    double value = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars uses the same code for values too large and too small for a double, so the
    // decimal magnitude decides. `1e-400` becomes zero, `-1e-400` becomes negative zero, and
    // `1e400` is refused.
    if (res.ec == std::errc::result_out_of_range) {
      if (magnitude_exponent(text) < 0) {
        out = text.front() == '-' ? -0.0f : 0.0f;  // underflow: as close to zero as it gets
        return true;
      }
      return data_error(start, "invalid value: floating point `" + std::string(text) + "`, expected f32");
    }
    if (res.ec != std::errc()) return syntax_error(start, "invalid number");
    const auto f = static_cast<float>(value);
    // A finite number too large for f32 is refused rather than turned into infinity.
    if (std::isinf(f)) {
      return data_error(start, "invalid value: floating point `" + std::string(text) + "`, expected f32");
    }
    out = f;
    return true;
  }

  // Decimal exponent of the number's leading significant digit (0 for 1..9.99, -1 for
  // 0.1..0.99); only its sign matters, to tell an overflow from an underflow.
  static long magnitude_exponent(std::string_view text) {
    std::size_t i = text.front() == '-' ? 1 : 0;
    const std::size_t int_start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    const std::size_t int_len = i - int_start;
    long lead = 0;
    if (!(int_len == 1 && text[int_start] == '0')) {
      // The digit count gives the exponent: `123e-400` has lead 2, so the sum is -398 and the
      // number counts as an underflow.
      lead = static_cast<long>(int_len) - 1;  // JSON integers have no leading zeros
    } else {
      long k = 0;
      bool nonzero = false;
      if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
          ++k;
          if (text[i] != '0') {
            nonzero = true;
            break;
          }
        }
      }
      if (!nonzero) return -1;  // zero cannot overflow
      // k counts fraction digits up to and including the first nonzero one. `0.001e400` has lead
      // -3, so the sum is 397 and the number counts as an overflow.
      lead = -k;
    }
    long exp10 = 0;
    const auto e_pos = text.find_first_of("eE");
    if (e_pos != std::string_view::npos) {
      std::size_t j = e_pos + 1;
      bool neg = false;
      if (text[j] == '+' || text[j] == '-') neg = text[j++] == '-';
      // Clamping keeps the sum within range of long; scan_number has already limited the exponent
      // to nine significant digits.
      for (; j < text.size(); ++j) exp10 = std::min<long>(exp10 * 10 + (text[j] - '0'), 1000000000L);
      if (neg) exp10 = -exp10;
    }
    return lead + exp10;
  }

  // Object and array walkers: `on_key(key)` / `on_item()` read the value at p_.
  template <class OnKey>
  bool read_object(std::string_view expected, OnKey&& on_key) {
    if (*p_ != '{') return type_error(expected);
    if (!enter(p_)) return false;
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      close_at_ = p_;
      ++p_;
      --depth_;
      return true;
    }
    while (true) {
      skip_ws();
      if (at_end()) return syntax_error(p_, "EOF while parsing an object");
      if (*p_ != '"') return syntax_error(p_, "key must be a string");
      // Saved before the value is read, so a duplicate is reported at the key. Callbacks check for
      // duplicates first, since a nested object overwrites this position.
      key_at_ = p_;
      std::string_view key;
      if (!read_key(key)) return false;
      skip_ws();
      if (at_end()) return syntax_error(p_, "EOF while parsing an object");
      if (*p_ != ':') return syntax_error(p_, "expected `:`");
      ++p_;
      if (!expect_value_start()) return false;
      if (!on_key(key)) return false;
      skip_ws();
      if (at_end()) return syntax_error(p_, "EOF while parsing an object");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ < end_ && *p_ == '}') return syntax_error(p_, "trailing comma");
        continue;
      }
      if (*p_ == '}') {
        // Missing fields are reported at the closing brace. Record readers call missing() right
        // after their own read_object returns, while this still refers to their object.
        close_at_ = p_;
        ++p_;
        --depth_;
        return true;
      }
      return syntax_error(p_, "expected `,` or `}`");
    }
  }

  template <class OnItem>
  bool read_array(std::string_view expected, OnItem&& on_item) {
    if (*p_ != '[') return type_error(expected);
    if (!enter(p_)) return false;
    ++p_;
    skip_ws();
    if (at_end()) return syntax_error(p_, "EOF while parsing a list");
    if (*p_ == ']') {
      ++p_;
      --depth_;
      return true;
    }
    while (true) {
      if (!expect_value_start()) return false;
      if (!on_item()) return false;
      skip_ws();
      if (at_end()) return syntax_error(p_, "EOF while parsing a list");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ < end_ && *p_ == ']') return syntax_error(p_, "trailing comma");
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        --depth_;
        return true;
      }
      return syntax_error(p_, "expected `,` or `]`");
    }
  }

  // Each record gives its known keys one bit in `seen`. The bit is set before the value is read,
  // and the same mask later answers which required fields are missing.
  bool duplicate(unsigned& seen, unsigned bit, std::string_view key) {
    if (seen & bit) return data_error(key_at_, "duplicate field `" + std::string(key) + "`");
    seen |= bit;
    return true;
  }

  bool missing(std::string_view key) {
    return data_error(close_at_, "missing field `" + std::string(key) + "`");
  }

  // Re-reads a value that was skipped earlier (validated already) with `read`.
  template <class Read>
  bool reread_at(const char* at, Read&& read) {
    const char* resume = p_;
    p_ = at;
    const bool ok = read();
    p_ = resume;
    return ok;
  }

  // ---- records ---------------------------------------------------------------------------

  bool read_image_url(ImageUrl& out) {
    unsigned seen = 0;
    if (!read_object("struct ImageUrl", [&](std::string_view key) {
          if (key == "url") return duplicate(seen, 1, key) && read_string(out.url);
          if (key == "detail") return duplicate(seen, 2, key) && read_opt_string(out.detail);
          return skip_value();
        })) {
      return false;
    }
    if (!(seen & 1)) return missing("url");
    return true;
  }

  bool read_content_part(ContentPart& out) {
    // Tagged by "type", which may come after the variant's own key: values seen before the
    // tag are skipped and read again once the tag is known. A part of another type is kept
    // whole, so where the object starts is remembered.
    const char* const part_start = p_;
    ws_seen_ = false;
    enum class Tag { Unknown, Text, Image, Other };
    Tag tag = Tag::Unknown;
    std::string type;
    const char* text_at = nullptr;
    const char* image_at = nullptr;
    bool have_text = false;
    bool have_image = false;
    std::string text;
    ImageUrl image;
    unsigned seen = 0;
    if (!read_object("internally tagged enum ContentPart", [&](std::string_view key) {
          if (key == "type") {
            if (!duplicate(seen, 1, key)) return false;
            if (!read_string(type)) return false;
            // Comparing the decoded text means that a tag written with escapes is recognised too.
            tag = type == "text" ? Tag::Text : type == "image_url" ? Tag::Image : Tag::Other;
            return true;
          }
          if (key == "text") {
            if (!duplicate(seen, 2, key)) return false;
            if (tag == Tag::Text) {
              have_text = true;
              return read_string(text);
            }
            // The tag is still unknown or names another variant, so the type of this value must
            // not be judged yet: in a part of another type, "text" may be an object.
            text_at = p_;
            return skip_value();
          }
          if (key == "image_url") {
            if (!duplicate(seen, 4, key)) return false;
            if (tag == Tag::Image) {
              have_image = true;
              return read_image_url(image);
            }
            image_at = p_;
            return skip_value();
          }
          return skip_value();
        })) {
      return false;
    }
    switch (tag) {
      case Tag::Unknown:
        return missing("type");
      case Tag::Other: {
        RawJson json;
        // No reader called for a part resets the flag, so it covers the whole object from
        // part_start and decides between a plain copy and a compacted one.
        if (!ws_seen_) {
          json.text.assign(part_start, p_);
        } else {
          compact_into(part_start, p_, json.text);
        }
        out.value = ContentPart::Other{std::move(json)};
        return true;
      }
      case Tag::Text:
        if (!have_text) {
          if (text_at == nullptr) return missing("text");
          // Handles a part such as {"text":"hi","type":"text"}, where the value came first and was
          // only skipped. The object is closed by now, so depth_ is lower than during the first
          // pass and a second read cannot hit the nesting limit.
          if (!reread_at(text_at, [&] { return read_string(text); })) return false;
        }
        out.value = ContentPart::Text{std::move(text)};
        return true;
      case Tag::Image:
        if (!have_image) {
          if (image_at == nullptr) return missing("image_url");
          if (!reread_at(image_at, [&] { return read_image_url(image); })) return false;
        }
        out.value = ContentPart::Image{std::move(image)};
        return true;
    }
    return false;
  }

  // Tries the two accepted shapes, a string or an array of parts. Null does not reach this method,
  // since read_message handles it first.
  bool read_message_content(MessageContent& out) {
    const char* at = p_;
    if (*p_ == '"') {
      // A string read without escapes holds nothing that needs one.
      std::string text;
      bool escaped = false;
      if (!scan_string(&text, escaped)) return false;
      out = escaped ? MessageContent::from_text(std::move(text)) : MessageContent::from_plain_text(std::move(text));
      return true;
    }
    if (*p_ == '[') {
      out.kind = MessageContent::Kind::Parts;
      const bool ok = read_array("", [&] {
        if (*p_ != '{') return data_error(p_, std::string(kMessageContentMismatch));
        out.parts.emplace_back();
        return read_content_part(out.parts.back());
      });
      // A data error anywhere in the parts is replaced by the general mismatch at the start of the
      // content. Syntax errors pass through unchanged with their precise position.
      if (!ok && is_data_error()) return data_error(at, std::string(kMessageContentMismatch));
      return ok;
    }
    // Validates the wrong-typed value first, so a malformed one is reported as a syntax error
    // rather than as a mismatch.
    if (!skip_value()) return false;
    return data_error(at, std::string(kMessageContentMismatch));
  }

  bool read_tool_call(ToolCall& out) {
    unsigned seen = 0;
    if (!read_object("struct ToolCall", [&](std::string_view key) {
          if (key == "id") return duplicate(seen, 1, key) && read_string(out.id);
          if (key == "type") return duplicate(seen, 2, key) && read_string(out.type);
          if (key == "function") {
            return duplicate(seen, 4, key) && read_tool_call_function(out.function);
          }
          return skip_value();
        })) {
      return false;
    }
    if (!(seen & 1)) return missing("id");
    if (!(seen & 2)) return missing("type");
    if (!(seen & 4)) return missing("function");
    return true;
  }

  // Arguments must arrive as a JSON string. Its contents are kept as decoded text and are not
  // parsed here.
  bool read_tool_call_function(ToolCallFunction& out) {
    unsigned seen = 0;
    if (!read_object("struct ToolCallFunction", [&](std::string_view key) {
          if (key == "name") return duplicate(seen, 1, key) && read_string(out.name);
          if (key == "arguments") return duplicate(seen, 2, key) && read_string(out.arguments);
          return skip_value();
        })) {
      return false;
    }
    if (!(seen & 1)) return missing("name");
    if (!(seen & 2)) return missing("arguments");
    return true;
  }

  bool read_message(ChatMessage& out) {
    unsigned seen = 0;
    const char* content_null_at = nullptr;
    ExtraCollector extra(out.extra);
    if (!read_object("struct ChatMessage", [&](std::string_view key) {
          if (key == "role") return duplicate(seen, 1, key) && read_role(out.role);
          if (key == "content") {
            if (!duplicate(seen, 2, key)) return false;
            if (is_null()) {
              // Allowed only for a tool-calling assistant turn; decided once the whole
              // message is known.
              content_null_at = p_;
              out.content = MessageContent::null();
              return consume_literal("null");
            }
            return read_message_content(out.content);
          }
          if (key == "name") return duplicate(seen, 4, key) && read_opt_string(out.name);
          if (key == "tool_call_id") return duplicate(seen, 8, key) && read_opt_string(out.tool_call_id);
          if (key == "tool_calls") {
            if (!duplicate(seen, 16, key)) return false;
            if (is_null()) {
              out.tool_calls.reset();
              return consume_literal("null");
            }
            auto& calls = out.tool_calls.emplace();
            return read_array("a sequence", [&] {
              calls.emplace_back();
              return read_tool_call(calls.back());
            });
          }
          // slot() copies the key before read_raw scans the value, and nothing is added to the
          // entries until that value is complete, so both the key and the reference hold.
          return read_raw(extra.slot(key));
        })) {
      return false;
    }
    if (!(seen & 1)) return missing("role");
    // Decided after the whole object has been read, because role and tool_calls may come after
    // content. An empty tool_calls array does not count as calling tools.
    const bool calls_tools = out.role == MessageRole::Assistant && out.tool_calls && !out.tool_calls->empty();
    if (!(seen & 2)) {
      if (!calls_tools) return missing("content");
      // A missing content and an explicit null are stored as different states, so the two can
      // still be told apart later.
      out.content = MessageContent::absent();
    } else if (content_null_at != nullptr && !calls_tools) {
      return data_error(content_null_at, std::string(kMessageContentMismatch));
    }
    return true;
  }

  // Role names match exactly, including case. A value that is not a string gives a type error; an
  // unknown name gives an error that lists the accepted ones.
  bool read_role(MessageRole& out) {
    if (*p_ != '"') return type_error("enum MessageRole");
    const char* at = p_;
    std::string name;
    if (!parse_string_raw(name)) return false;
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
      return data_error(at, "unknown variant `" + name +
                                "`, expected one of `system`, `user`, `assistant`, `tool`, `developer`");
    }
    return true;
  }

  bool read_tool(Tool& out) {
    unsigned seen = 0;
    if (!read_object("struct Tool", [&](std::string_view key) {
          if (key == "type") return duplicate(seen, 1, key) && read_string(out.type);
          if (key == "function") return duplicate(seen, 2, key) && read_tool_function(out.function);
          return skip_value();
        })) {
      return false;
    }
    if (!(seen & 1)) return missing("type");
    if (!(seen & 2)) return missing("function");
    return true;
  }

  bool read_tool_function(ToolFunction& out) {
    unsigned seen = 0;
    ExtraCollector extra(out.extra);
    if (!read_object("struct ToolFunction", [&](std::string_view key) {
          if (key == "name") return duplicate(seen, 1, key) && read_string(out.name);
          if (key == "description") return duplicate(seen, 2, key) && read_opt_string(out.description);
          // A null is a value here (a function that says it takes none) and is passed on.
          if (key == "parameters") return duplicate(seen, 4, key) && read_raw(out.parameters.emplace());
          return read_raw(extra.slot(key));
        })) {
      return false;
    }
    if (!(seen & 1)) return missing("name");
    return true;
  }

  // Accepts a mode string or an object naming a function. The string is taken as it is, without
  // checking it against a list of modes.
  bool read_tool_choice(ToolChoice& out) {
    const char* at = p_;
    if (*p_ == '"') {
      std::string mode;
      if (!parse_string_raw(mode)) return false;
      out.value = std::move(mode);
      return true;
    }
    if (*p_ == '{') {
      ToolChoiceObject obj;
      unsigned seen = 0;
      bool ok = read_object("", [&](std::string_view key) {
        if (key == "type") return duplicate(seen, 1, key) && read_string(obj.type);
        if (key == "function") {
          if (!duplicate(seen, 2, key)) return false;
          unsigned fseen = 0;
          if (!read_object("struct ToolChoiceFunction", [&](std::string_view fkey) {
                if (fkey == "name") return duplicate(fseen, 1, fkey) && read_string(obj.function.name);
                return skip_value();
              })) {
            return false;
          }
          // Checked right after the inner object closes, while close_at_ still points at its
          // brace.
          return (fseen & 1) ? true : missing("name");
        }
        return skip_value();
      });
      if (ok && !(seen & 1)) ok = missing("type");
      if (ok && !(seen & 2)) ok = missing("function");
      // Folds inner data errors, including missing fields, into the general mismatch at the start
      // of the value, as read_message_content does. A syntax error stays as recorded.
      if (!ok) return is_data_error() ? data_error(at, std::string(kToolChoiceMismatch)) : false;
      out.value = std::move(obj);
      return true;
    }
    if (!skip_value()) return false;
    return data_error(at, std::string(kToolChoiceMismatch));
  }

  // Keeps a single string and a list as separate alternatives, so a one-element array is not
  // turned into a plain string.
  bool read_stop(StopSequences& out) {
    if (*p_ == '"') return parse_string_raw(out.value.emplace<std::string>());
    if (*p_ != '[') return type_error("a string or a sequence");
    auto& all = out.value.emplace<std::vector<std::string>>();
    return read_array("", [&] {
      all.emplace_back();
      return read_string(all.back());
    });
  }

  bool read_stream_options(StreamOptions& out) {
    unsigned seen = 0;
    if (!read_object("struct StreamOptions", [&](std::string_view key) {
          if (key == "include_usage") return duplicate(seen, 1, key) && read_bool(out.include_usage);
          return skip_value();
        })) {
      return false;
    }
    if (!(seen & 1)) return missing("include_usage");
    return true;
  }

  // An optional record field: null means absent.
  template <class T, class Read>
  bool read_optional(std::optional<T>& out, Read&& read) {
    if (is_null()) {
      out.reset();
      return consume_literal("null");
    }
    return read(out.emplace());
  }

  // Reads the top-level object and requires that nothing but whitespace follows it. Only model and
  // messages are required, and an empty messages array passes here.
  bool read_request(ChatCompletionRequest& out) {
    if (!expect_value_start()) return false;
    unsigned seen = 0;
    ExtraCollector extra(out.extra);
    if (!read_object("struct ChatCompletionRequest", [&](std::string_view key) {
          // Switching on the length first means that a key is compared with at most three names. A
          // new field must go under the case for its exact length; elsewhere it would never match
          // and would land in the extra fields.
          switch (key.size()) {
            case 4:
              if (key == "stop") {
                return duplicate(seen, 1u << 9, key) &&
                       read_optional(out.stop, [&](StopSequences& v) { return read_stop(v); });
              }
              break;
            case 5:
              if (key == "model") return duplicate(seen, 1u << 0, key) && read_string(out.model);
              if (key == "top_p") {
                return duplicate(seen, 1u << 3, key) &&
                       read_optional(out.top_p, [&](float& v) { return read_f32(v); });
              }
              if (key == "tools") {
                return duplicate(seen, 1u << 7, key) && read_optional(out.tools, [&](auto& tools) {
                         return read_array("a sequence", [&] {
                           tools.emplace_back();
                           return read_tool(tools.back());
                         });
                       });
              }
              break;
            case 6:
              if (key == "stream") {
                return duplicate(seen, 1u << 5, key) &&
                       read_optional(out.stream, [&](bool& v) { return read_bool(v); });
              }
              break;
            case 8:
              if (key == "messages") {
                if (!duplicate(seen, 1u << 1, key)) return false;
                out.messages.reserve(8);  // most conversations fit without moving messages
                return read_array("a sequence", [&] {
                  out.messages.emplace_back();
                  return read_message(out.messages.back());
                });
              }
              break;
            case 10:
              if (key == "max_tokens") {
                return duplicate(seen, 1u << 4, key) &&
                       read_optional(out.max_tokens, [&](std::uint32_t& v) { return read_u32(v); });
              }
              break;
            case 11:
              if (key == "temperature") {
                return duplicate(seen, 1u << 2, key) &&
                       read_optional(out.temperature, [&](float& v) { return read_f32(v); });
              }
              if (key == "tool_choice") {
                return duplicate(seen, 1u << 8, key) &&
                       read_optional(out.tool_choice, [&](ToolChoice& v) { return read_tool_choice(v); });
              }
              break;
            case 14:
              if (key == "stream_options") {
                return duplicate(seen, 1u << 6, key) &&
                       read_optional(out.stream_options, [&](StreamOptions& v) { return read_stream_options(v); });
              }
              break;
            default:
              break;
          }
          // Reached by keys whose length or spelling matches no known field; their values are kept
          // as compact raw text.
          return read_raw(extra.slot(key));
        })) {
      return false;
    }
    // These two tests use the same bits as the duplicate checks above, 1u << 0 for model and 1u <<
    // 1 for messages.
    if (!(seen & 1u)) return missing("model");
    if (!(seen & 2u)) return missing("messages");
    skip_ws();
    if (!at_end()) return syntax_error(p_, "trailing characters");
    return true;
  }

  // Whole-document syntax check, used only on the error path: a body that is not JSON at all
  // is reported as such even when a record error came first.
  bool validate_document() {
    p_ = begin_;
    depth_ = 0;
    if (!skip_value()) return false;
    skip_ws();
    if (!at_end()) return syntax_error(p_, "trailing characters");
    return true;
  }

 private:
  const char* p_;
  const char* const begin_;
  const char* const end_;
  // Number of containers currently open. It must be back at the level it had before a value once
  // that value has been read successfully.
  std::size_t depth_ = 0;
  // Sticky: it is set by skip_ws and cleared only by read_raw and read_content_part at the start
  // of the text they may keep.
  bool ws_seen_ = false;
  const char* key_at_ = nullptr;
  const char* close_at_ = nullptr;
  // Two buffers are needed because skipping a value can decode escapes into scratch_escape_ while
  // the current key is still in use.
  std::string scratch_key_;
  std::string scratch_escape_;

  RequestParseError::Kind kind_ = RequestParseError::Kind::Syntax;
  const char* at_ = nullptr;
  std::string message_;
};

}  // namespace

// Returns the filled request, or an error with its line and column. A partly filled request is
// dropped on failure.
Result<ChatCompletionRequest, RequestParseError> parse_chat_request_scanner(std::string_view body) {
  Reader reader(body);
  ChatCompletionRequest request;
  if (reader.read_request(request)) return request;
  // A data error stops the read early, so the rest of the body has not been looked at. For
  // `{"model": 5` the type error comes first, but the check then finds the unclosed object and
  // that syntax error is returned instead.
  if (reader.is_data_error()) {
    auto data = reader.error();
    // A separate reader keeps the first one's error state out of the check, so a syntax error is
    // reported with its own position and message.
    Reader check(body);
    if (!check.validate_document()) return Unexpected(check.error());
    return Unexpected(std::move(data));
  }
  return Unexpected(reader.error());
}

}  // namespace kestorin
