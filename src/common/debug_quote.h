#pragma once
// Debug rendering of a text: between double quotes with quotes, backslashes and
// control characters escaped, as paths and messages are shown in log lines and
// start-up errors.

#include <string>
#include <string_view>

namespace kestorin {

std::string debug_quote(std::string_view text);

// The escape debug_quote writes for the control character `code`: \n, \r, \t, \0, else
// \u{hex}. Appended to `out`.
void append_escaped_control(std::string& out, unsigned code);

}  // namespace kestorin
