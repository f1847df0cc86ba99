#pragma once
// Test hook: the largest number of unread body bytes any exchange has buffered, curl's or
// the plain-HTTP one's, so a test can show the watermarks hold.

#include <cstddef>

namespace kestorin::http {

std::size_t max_buffered_body_bytes();
void reset_max_buffered_body_bytes();

namespace detail {
// An exchange holds `n` unread body bytes now.
void note_buffered_body(std::size_t n);
}  // namespace detail

}  // namespace kestorin::http
