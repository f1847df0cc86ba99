#pragma once
// Turns what libcurl reports about a failed transfer into an HttpError: display text,
// causes and the connect/timeout/body/decode flags. Pure: the caller gathers the facts.

#include <string>

#include "wire/http_error.h"

namespace kestorin::http {

struct CurlFailure {
  int code = 0;             // CURLcode
  std::string url;          // the URL as requested
  std::string detail;       // CURLOPT_ERRORBUFFER text, or curl_easy_strerror when empty
  long os_errno = 0;        // CURLINFO_OS_ERRNO, 0 when none
  bool connected = false;   // a connection had been made (CURLINFO_CONNECT_TIME_T > 0)
  bool after_head = false;  // the response head had already been handed out
};

HttpError classify_curl_failure(const CurlFailure& failure);

// The transfer was abandoned by its owner (cancelled wait, dropped response or stream).
HttpError cancelled_error(const std::string& url, bool after_head);

// The body was read or streamed once already.
HttpError body_taken_error();

// "Connection refused (os error 111)".
std::string os_error_text(long os_errno);

}  // namespace kestorin::http
