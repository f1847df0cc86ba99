/*
 * Decides whether a request sent by a web page of another origin must be refused because it would
 * use an upstream key from the configuration. libcurl's URL parser splits each Origin value, and
 * the host is then compared with the loopback names and addresses. origin_to_refuse joins that
 * verdict with the caller's profile, the possible route and the key that upstream selection
 * yields; one favourable answer lets the request pass. No state is kept between calls.
 */
#include "service/origin_guard.h"

#include <curl/curl.h>

#include <memory>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "common/ascii.h"
#include "policy/routing.h"

namespace kestorin {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct PartDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using Part = std::unique_ptr<char, PartDeleter>;

// A part of the URL, or nothing when the URL has none.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  // curl_url_get allocates the string; Part frees it with curl_free once the copy is made.
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  Part owned(raw);
  return std::string(owned.get());
}

bool is_loopback_host(std::string_view host) {
  constexpr std::string_view sub = ".localhost";
  if (iequals_ascii(host, "localhost")) return true;
  // The strict size test leaves out a bare ".localhost"; "app.localhost" has 13 characters, and
  // its last 10 match.
  if (host.size() > sub.size() && iequals_ascii(host.substr(host.size() - sub.size()), sub)) return true;
  boost::system::error_code ec;
  // libcurl hands back an IPv6 host in its brackets, which make_address_v6 must not see: "[::1]"
  // becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const auto v6 = boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return false;
    if (v6.is_loopback()) return true;
    return v6.is_v4_mapped() &&
           boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  }
  const auto v4 = boost::asio::ip::make_address_v4(std::string(host), ec);
  return !ec && v4.is_loopback();
}

}  // namespace

// A NUL is refused first because c_str() would show libcurl only the text before it.
bool is_loopback_origin(std::string_view origin) {
  // An Origin is serialised by the browser: nothing but scheme, host and port. Whatever
  // else a value holds makes it no origin of this machine.
  if (origin.empty() || origin.find('\0') != std::string_view::npos) return false;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return false;
  // No scheme guessing: "null" and bare host names are not origins.
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(origin).c_str(), 0) != CURLUE_OK) return false;
  const auto scheme = part(url.get(), CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return false;
  for (CURLUPart extra : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY,
                          CURLUPART_FRAGMENT}) {
    if (part(url.get(), extra)) return false;
  }
  const auto path = part(url.get(), CURLUPART_PATH);
  if (path && *path != "/") return false;
  const auto host = part(url.get(), CURLUPART_HOST);
  return host && is_loopback_host(*host);
}

// Each Origin header is tested, so a loopback one cannot hide a foreign one after it. The view
// points into headers, which must outlive it.
std::optional<std::string_view> foreign_origin(const http::HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (iequals_ascii(name, "origin") && !is_loopback_origin(value)) return std::string_view(value);
  }
  return std::nullopt;
}

bool may_go_remote(const Config& config, const ChatCompletionRequest& request, bool stream, bool bypass) {
  // With the local model named, bypass leads out only without streaming: bypass and stream both
  // true gives false.
  const bool explicit_local = request.model == config.llm.model;
  return !explicit_local || (bypass && !stream);
}

std::optional<std::string_view> origin_to_refuse(const Config& config, const http::HeaderList& headers,
                                                 const ClientIdentity& identity,
                                                 const ChatCompletionRequest& request, bool stream, bool bypass) {
  if (identity.profile_name) return std::nullopt;
  auto origin = foreign_origin(headers);
  if (!origin || !may_go_remote(config, request, stream, bypass)) return std::nullopt;
  // The same selection every remote hop of this request makes, fallbacks included.
  const auto selection = config.resolve_upstream(modified_model_name(request.model), identity.client_token);
  // Without a configured key there is nothing to spend, so even a foreign page passes.
  if (!selection.api_key) return std::nullopt;
  return origin;
}

Error foreign_page_error() {
  return Error::forbidden(
      "a web page of another origin may not use the configured upstream key; present a key of "
      "api_key_profiles, or serve the page from this machine");
}

bool configured_keys_without_profiles(const Config& config) {
  if (!config.api_key_profiles.empty()) return false;
  for (const auto& upstream : config.upstreams) {
    if (upstream.api_key) return true;
  }
  return false;
}

}  // namespace kestorin
