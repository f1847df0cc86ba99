#pragma once
// Direct writing of compact JSON into a reused string: the documents we build ourselves (error
// bodies, /stats, /v1/models, forwarded requests) need no DOM; strings go through Boost.JSON's
// serializer.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestorin::json {

// Appends `text` as a JSON string literal (with the quotes). Quote, backslash and
// control characters are escaped; valid UTF-8 is kept as is; a byte that is not part
// of a valid UTF-8 sequence becomes U+FFFD, so the output is always valid JSON.
void append_string(std::string& out, std::string_view text);

// The same for text already known to be valid UTF-8 (what the request reader produced):
// escaping only, without the validation pass, which costs as much again.
void append_valid_utf8_string(std::string& out, std::string_view text);

inline void append_uint(std::string& out, std::uint64_t value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

inline void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

// Appends `"key":` — the key written through the same escaping as values.
inline void append_key(std::string& out, std::string_view key) {
  append_string(out, key);
  out.push_back(':');
}

}  // namespace kestorin::json
