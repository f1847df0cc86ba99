/*
 * Builds the answer that serves the built-in dashboard page, with a Content-Security-Policy that
 * admits inline script and style by hash. The digests compiled in beside the page become the
 * policy's sources, so page bytes and digests must come from the same build or the browser refuses
 * to run them.
 */
#include "service/dashboard.h"

#include "common/base64.h"
#include "service/dashboard_page.h"

namespace kestorin {

namespace {

std::string source_of_hash(std::string_view hex) {
  // The build wrote the digest: it is always hexadecimal.
  return "'sha256-" + base64_of_hex(hex).value_or(std::string()) + "'";
}

}  // namespace

const std::string& dashboard_security_policy() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::string policy = "default-src 'none'; script-src " +
                                    source_of_hash(dashboard_page::script_sha256_hex()) + "; style-src " +
                                    source_of_hash(dashboard_page::style_sha256_hex()) +
                                    "; connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
                                    "frame-ancestors 'none'";
  return policy;
}

transport::Response dashboard_response() {
  transport::Response response;
  response.status = 200;
  response.headers = {
      {"content-type", "text/html; charset=utf-8"},
      {"content-security-policy", dashboard_security_policy()},
      {"x-content-type-options", "nosniff"},
      {"referrer-policy", "no-referrer"},
      {"cache-control", "no-cache"},
  };
  response.body = std::string(dashboard_page::html());
  return response;
}

}  // namespace kestorin
