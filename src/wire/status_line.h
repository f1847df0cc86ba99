#pragma once
// Status code with its canonical reason phrase, as written on an HTTP/1.1 status line.

#include <string>
#include <string_view>

namespace kestorin::http {

// The registered phrase ("OK", "Too Many Requests"); empty for a code without one. The one
// table of phrases: status lines written on the wire and in the logs both take it.
std::string_view reason_phrase(unsigned status);

// "200 OK", "429 Too Many Requests"; a code without a registered phrase gives
// "599 <unknown status code>".
std::string status_line(unsigned status);

}  // namespace kestorin::http
