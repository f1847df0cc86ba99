#pragma once
// Base64 (RFC 4648, with padding) of bytes, and of bytes written as hexadecimal digits: how a
// Content-Security-Policy names a hash.

#include <optional>
#include <string>
#include <string_view>

namespace kestorin {

std::string base64(std::string_view bytes);

// Nothing when `hex` is not an even number of hexadecimal digits.
std::optional<std::string> base64_of_hex(std::string_view hex);

}  // namespace kestorin
