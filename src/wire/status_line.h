#pragma once
// Status code with its canonical reason phrase, as written on an HTTP/1.1 status line.

#include <string>

namespace kestorin::http {

// "200 OK", "429 Too Many Requests"; a code without a registered phrase gives
// "599 <unknown status code>".
std::string status_line(unsigned status);

}  // namespace kestorin::http
