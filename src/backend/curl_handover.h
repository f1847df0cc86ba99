#pragma once
// A request a kind of exchange hands on to curl in the middle: a redirect to a target the kind
// leaves. curl goes on from the redirect as it follows one itself.

#include <string>

#include "backend/client.h"

namespace kestorin::http::detail {

// Where the redirect came from, its Location as the answer gave it, and how many more
// redirects may follow.
struct CurlRedirect {
  std::string from;
  std::string location;
  long redirects_left = 0;
};

// The request as first sent (its URL is the one errors name), and the redirect.
struct CurlHandover {
  OutboundRequest request;
  CurlRedirect redirect;
};

}  // namespace kestorin::http::detail
