#pragma once
// A transport error of the outbound HTTP client: its own text, the texts of the
// causes beneath it (outermost first), and how it arose. Plain value, no curl types,
// so domain code and tests can build and inspect it.

#include <string>
#include <vector>

namespace kestorin::http {

struct HttpError {
  std::string message;              // display text of the error itself
  std::vector<std::string> causes;  // display texts of its causes, outermost first
  bool connect = false;             // arose while connecting (refused, resolve, TLS handshake)
  bool timeout = false;             // a connect or total time-out expired
  bool body = false;                // concerned a request or response body
  bool decode = false;              // concerned decoding a response body
  std::string debug;                // diagnostic rendering (curl code and detail)

  const std::string& display() const noexcept { return message; }
};

}  // namespace kestorin::http
