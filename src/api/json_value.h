#pragma once
// Writing a parsed Boost.JSON value back as compact JSON, with numbers in their shortest
// form (Boost's serializer writes 1.0 as 1E0): for documents this proxy translates.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace kestorin {

void write_json_value(const boost::json::value& value, std::string& out);
std::string json_value_text(const boost::json::value& value);

// One JSON value (surrounding blanks allowed), nested at most limits::max_json_depth deep.
std::optional<boost::json::value> parse_json(std::string_view text);

// The string at `key` of an object, or an empty view when it is missing or not a string.
std::string_view json_string_at(const boost::json::object& object, std::string_view key) noexcept;
// The object at `key`, or nullptr.
const boost::json::object* json_object_at(const boost::json::object& object, std::string_view key) noexcept;
// The value when it is an integer that fits an unsigned 64-bit number.
std::optional<std::uint64_t> json_count(const boost::json::value& value) noexcept;
// The integer at `key` of `object` (which may be nullptr) when it fits an unsigned 64-bit number.
std::optional<std::uint64_t> json_count_at(const boost::json::object* object, std::string_view key) noexcept;

}  // namespace kestorin
