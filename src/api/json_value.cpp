/*
 * Writes a Boost.JSON value as compact text by recursing through it, parses text into such values
 * under a depth limit, and looks up members by key and type. The lookups turn a missing or
 * mistyped member into an empty result instead of throwing, so callers can probe documents of
 * unknown shape. Views and pointers they return lead into the object passed in and must not
 * outlive it.
 */
#include "api/json_value.h"

#include <charconv>

#include <boost/json/parse.hpp>

#include "api/chat.h"
#include "common/json_write.h"
#include "common/limits.h"

namespace kestorin {

// Recursion goes as deep as the value is nested. parse_json caps that for what it reads; a value
// built in code brings its own depth.
void write_json_value(const boost::json::value& value, std::string& out) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      json::append_bool(out, value.get_bool());
      return;
    case boost::json::kind::int64: {
      // The longest case, -9223372036854775808, takes 20 characters.
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, value.get_int64());
      out.append(buf, res.ptr);
      return;
    }
    case boost::json::kind::uint64:
      json::append_uint(out, value.get_uint64());
      return;
    case boost::json::kind::double_:
      // A double of 1 is written 1.0 and an int64 of 1 is written 1, so reading the text back
      // gives the same kind of number.
      write_json_f64(value.get_double(), out);
      return;
    case boost::json::kind::string:
      // Boost's parser has checked the UTF-8 already.
      json::append_valid_utf8_string(out, value.get_string());
      return;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_json_value(item, out);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& entry : value.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        json::append_valid_utf8_string(out, entry.key());
        out.push_back(':');
        write_json_value(entry.value(), out);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string json_value_text(const boost::json::value& value) {
  std::string out;
  write_json_value(value, out);
  return out;
}

// A member that is an empty string gives the same result as a missing one.
std::string_view json_string_at(const boost::json::object& object, std::string_view key) noexcept {
  const boost::json::value* v = object.if_contains(key);
  if (!v || !v->is_string()) return {};
  return v->get_string();
}

std::optional<boost::json::value> parse_json(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = limits::max_json_depth;
  boost::system::error_code ec;
  // With an error code passed in, malformed text, trailing text and excess depth are reported
  // through `ec` rather than thrown.
  boost::json::value v = boost::json::parse(text, ec, {}, options);
  if (ec) return std::nullopt;
  return v;
}

const boost::json::object* json_object_at(const boost::json::object& object, std::string_view key) noexcept {
  const boost::json::value* v = object.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

// Boost's parser stores an integer as int64 when it fits and as uint64 only above that, so both
// are checked: 5 arrives as int64, 9223372036854775808 as uint64. -1 gives nothing, and neither
// does 5.0, which is a double.
std::optional<std::uint64_t> json_count(const boost::json::value& value) noexcept {
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
  return std::nullopt;
}

// Accepting nullptr lets the result of json_object_at be passed straight in.
std::optional<std::uint64_t> json_count_at(const boost::json::object* object, std::string_view key) noexcept {
  const boost::json::value* v = object ? object->if_contains(key) : nullptr;
  return v ? json_count(*v) : std::nullopt;
}

}  // namespace kestorin
