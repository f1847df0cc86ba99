#pragma once
// The dashboard page as built into the binary (from service/dashboard.html, by
// cmake/embed_page.cmake): its bytes and the SHA-256 of its inline style and script.

#include <string_view>

namespace kestorin::dashboard_page {

std::string_view html() noexcept;
std::string_view style_sha256_hex() noexcept;
std::string_view script_sha256_hex() noexcept;

}  // namespace kestorin::dashboard_page
