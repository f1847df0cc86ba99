#include "common/json_write.h"

#include <boost/json/serializer.hpp>

#include "common/utf8.h"

namespace kestorin::json {

void append_valid_utf8_string(std::string& out, std::string_view text) {
  // Boost.JSON's serializer writes the quotes and the short escapes, \u00xx for the other
  // control characters, and every other byte as it is: the one escaper of our documents.
  // One per thread: made afresh for every string it would cost as much as the escaping.
  thread_local boost::json::serializer sr;
  sr.reset(boost::json::string_view(text.data(), text.size()));
  // A string that fits goes through a buffer on the stack, appended: growing `out` to make
  // room would zero-fill the room first (C++20's string has no uninitialised growth). A longer
  // one, or one whose escapes take more rounds, goes on straight into `out`, where one round
  // of the serializer costs less than many through the buffer.
  char buf[512];
  const auto first = sr.read(buf, sizeof buf);
  out.append(first.data(), first.size());
  while (!sr.done()) {
    const std::size_t at = out.size();
    out.resize(at + text.size() + 16);  // at least what is left of the text, and its quote
    out.resize(at + sr.read(out.data() + at, out.size() - at).size());
  }
}

void append_string(std::string& out, std::string_view text) {
  // Text is nearly always valid UTF-8: one quick check, then escaping alone. Otherwise each
  // stray byte becomes U+FFFD first.
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* bad = utf8::find_invalid(p, end);
  if (bad == end) return append_valid_utf8_string(out, text);
  std::string repaired;
  repaired.reserve(text.size() + 16);
  for (;;) {
    repaired.append(p, bad);
    if (bad == end) break;
    repaired += "\xEF\xBF\xBD";
    p = bad + 1;
    bad = utf8::find_invalid(p, end);
  }
  append_valid_utf8_string(out, repaired);
}

}  // namespace kestorin::json
