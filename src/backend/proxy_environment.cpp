/*
 * Answers proxy questions from the environment variables on every call, keeping nothing between
 * calls. The functions differ in how they treat a variable that is set but empty.
 */
#include "backend/proxy_environment.h"

#include <cstdlib>

namespace kestorin::http::detail {

bool has_proxy_variables() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    // Being set is enough here, even to an empty value; the two functions below count an empty
    // value as unset.
    if (std::getenv(name)) return true;
  }
  return false;
}

bool proxy_for_plain_http() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

std::optional<std::string> upper_case_http_proxy() {
  if (const char* lower = std::getenv("http_proxy"); lower && *lower) return std::nullopt;
  const char* upper = std::getenv("HTTP_PROXY");
  if (!upper || !*upper) return std::nullopt;
  return std::string(upper);
}

}  // namespace kestorin::http::detail
