#include "backend/curl_transfer.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "backend/answer_parser.h"
#include "backend/body_buffer_peak.h"
#include "backend/curl_error.h"
#include "backend/curl_multi.h"
#include "backend/plain_url.h"
#include "common/ascii.h"
#include "common/limits.h"
#include "wire/field_lines.h"

namespace kestorin::http::detail {

namespace {

CURLUcode resolve_as_followed(const CurlRedirect& redirect, std::string& out) {
  CURLU* u = curl_url();
  if (!u) return CURLUE_OUT_OF_MEMORY;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, redirect.from.c_str(), CURLU_NON_SUPPORT_SCHEME);
  // The flags curl 7.88 follows a Location with.
  if (rc == CURLUE_OK) rc = curl_url_set(u, CURLUPART_URL, redirect.location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  char* url = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_URL, &url, 0);
  if (rc == CURLUE_OK) out = url;
  curl_free(url);
  curl_url_cleanup(u);
  return rc;
}

// Whether the transfer runs over TLS, where curl may speak HTTP/2 (or 3) and writes the head
// lines itself from fields its HTTP/2 library has checked.
bool over_tls(CURL* easy) {
  char* scheme = nullptr;
  return curl_easy_getinfo(easy, CURLINFO_SCHEME, &scheme) == CURLE_OK && scheme &&
         iequals_ascii(scheme, "https");
}

}  // namespace

size_t Transfer::on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->head_final_) return len;  // trailers of a chunked body: never passed on
  // Returning anything but len makes curl stop the transfer; finish() reports the reason.
  auto refuse = [&](std::string why) -> size_t {
    t->bad_answer_ = std::move(why);
    return 0;
  };
  const std::string_view raw(data, len);
  if (t->head_bytes_ == 0) {
    // A new head begins (after 1xx or a followed redirect): forget the previous one.
    t->head_.headers.clear();
    t->head_.status = 0;
    t->http1_head_ = !(over_tls(t->easy_) && (raw.starts_with("HTTP/2 ") || raw.starts_with("HTTP/3 ")));
  }
  t->head_bytes_ += len;
  if (t->head_bytes_ > limits::upstream_answer_head) {
    return refuse("Answer head larger than " + std::to_string(limits::upstream_answer_head) + " bytes");
  }
  if (t->http1_head_) {
    // The lines as they came, read whole by the parser the plain exchange reads heads with:
    // both paths take and refuse the same heads, whatever curl itself would let through.
    t->raw_head_.append(raw);
    if (!raw.starts_with('\r') && !raw.starts_with('\n')) return len;  // curl ends a head at such a line
    std::string why;
    if (!read_answer_head(t->raw_head_, t->head_.status, t->head_.headers, why))
      return refuse("Unsupported response from server: " + why);
    return t->end_head() ? len : 0;
  }

  std::string_view line = raw;
  // One line ending: whatever CR, LF or NUL is left lies inside the line.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!wire::one_line(line)) return refuse("Unsupported response from server: CR, LF or NUL inside a header line");
  if (line.starts_with("HTTP/")) {
    t->head_.headers.reserve(kTypicalHeadFields);
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      unsigned code = 0;
      auto rest = line.substr(sp + 1);
      std::from_chars(rest.data(), rest.data() + rest.size(), code);
      t->head_.status = code;
    }
    return len;
  }
  if (line.empty()) {
    long code = 0;
    if (curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code > 0)
      t->head_.status = static_cast<unsigned>(code);
    return t->end_head() ? len : 0;
  }
  auto colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  if (colon == std::string_view::npos || name.empty() ||
      !std::all_of(name.begin(), name.end(), [](char c) { return wire::is_token(c); }))
    return refuse("Unsupported response from server: malformed header line");
  t->head_.headers.emplace_back(std::string(name), std::string(trim_ows(line.substr(colon + 1))));
  return len;
}

bool Transfer::end_head() {
  const bool http1 = http1_head_;
  head_bytes_ = 0;
  raw_head_.clear();
  const unsigned st = head_.status;
  const std::string* location = find_header(head_.headers, "location");
  // curl follows any 3xx with a non-empty Location; its body is skipped.
  const bool followed = st >= 300 && st < 400 && location && !trim_ows(*location).empty();
  // We never ask to switch protocols: what follows would not be HTTP.
  if (st == 101) {
    bad_answer_ = "Unsupported response from server: 101 Switching Protocols";
    return false;
  }
  if (st >= 200 && !followed) {
    // curl 7.88 drops bytes read past a chunked body's end and keeps the connection; it says
    // so only in its verbose text, which on_debug watches for this body.
    if (http1 && find_header(head_.headers, "transfer-encoding")) curl_easy_setopt(easy_, CURLOPT_VERBOSE, 1L);
    multi_->mark_head_final(*this);
  }
  return true;
}

int Transfer::on_prereq(void* user, char* primary_ip, char*, int primary_port, int local_port) {
  auto* t = static_cast<Transfer*>(user);
  if (t->head_bytes_ > 0) {
    // curl follows a Location from a head that the connection's end cut short: that head was
    // no answer, and nothing it says is acted on.
    t->bad_answer_ = "Connection closed before the response head ended";
    return CURL_PREREQFUNC_ABORT;
  }
  if (t->multi_->enter_connection(*t, primary_ip, primary_port, local_port)) return CURL_PREREQFUNC_OK;
  t->stale_reuse_ = true;  // curl closes that connection; finish() starts the transfer again
  return CURL_PREREQFUNC_ABORT;
}

// Verbose only while a chunked HTTP/1.x body is read: its texts say whether bytes came
// after the body's end, and then the connection must not carry another request.
int Transfer::on_debug(CURL* easy, curl_infotype type, char* data, size_t size, void*) {
  if (type != CURLINFO_TEXT) return 0;
  const std::string_view text(data, size);
  if (text.starts_with("Leftovers after chunking") || text.starts_with("Excess found"))
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  return 0;
}

size_t Transfer::on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t->head_final_) t->multi_->mark_head_final(*t);
  if (len == 0) return 0;
  if (t->buffered_ >= limits::relay_high_watermark) {
    t->paused_ = true;  // curl keeps these bytes and offers them again after CURLPAUSE_CONT
    return CURL_WRITEFUNC_PAUSE;
  }
  t->chunks_.emplace_back(data, len);
  t->buffered_ += len;
  note_buffered_body(t->buffered_);
  t->multi_->deliver_chunk(*t);
  return len;
}

std::optional<HttpError> Transfer::setup(const ClientOptions& o) {
  auto failed = [&](CURLcode code) {
    return classify_curl_failure({.code = code, .url = url_, .detail = curl_easy_strerror(code)});
  };
  bool recycled = false;
  easy_ = multi_->take_easy(recycled);
  if (!easy_) return failed(CURLE_FAILED_INIT);

  // A redirect handed over: where it leads, resolved as curl resolves a Location it follows
  // (spaces and bytes past ASCII encoded, dot segments squashed), and whose credentials it keeps.
  std::string redirected;
  if (redirect_) {
    if (CURLUcode uc = resolve_as_followed(*redirect_, redirected); uc != CURLUE_OK) {
      return classify_curl_failure({.code = CURLE_URL_MALFORMAT,
                                    .url = url_,
                                    .detail = std::string("The redirect target URL could not be parsed: ") +
                                              curl_url_strerror(uc)});
    }
    drop_credentials_across_origins(request_headers_, redirect_->from, redirected);
  }
  const std::string& fetched = redirect_ ? redirected : url_;

  bool has_content_type = false;
  for (const auto& [name, value] : request_headers_) {
    // curl frames the body itself; a stale length from a caller would corrupt the request.
    if (iequals_ascii(name, "content-length") || iequals_ascii(name, "transfer-encoding")) continue;
    has_content_type |= iequals_ascii(name, "content-type");
    // "Name;" is curl's spelling of a header with an empty value ("Name:" deletes it).
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(headers_, line.c_str());
    if (!next) return failed(CURLE_OUT_OF_MEMORY);
    headers_ = next;
  }
  // Without a caller's Accept curl sends "Accept: */*" itself. Every line here costs curl
  // a look at each of its own headers, so only the needed ones are added.
  const char* const extra[] = {
      // curl would otherwise add a form content type to every POST.
      has_content_type ? nullptr : "Content-Type:",
      // Large bodies (over 1 MiB in curl 7.88) would wait for 100-continue.
      body_.size() >= limits::upstream_expect_off_from ? "Expect:" : nullptr,
  };
  for (const char* line : extra) {
    if (!line) continue;
    curl_slist* next = curl_slist_append(headers_, line);
    if (!next) return failed(CURLE_OUT_OF_MEMORY);
    headers_ = next;
  }

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, opt, value);
  };
  CURLUcode url_rc = CURLUE_OK;
  if (CURLU* parsed = redirect_ ? nullptr : multi_->parsed_url(url_, url_rc)) {
    set(CURLOPT_CURLU, parsed);
  } else if (url_rc != CURLUE_OK) {
    return classify_curl_failure({.code = CURLE_URL_MALFORMAT, .url = url_, .detail = curl_url_strerror(url_rc)});
  } else {
    set(CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
    set(CURLOPT_URL, fetched.c_str());
  }
  if (const auto& proxy = multi_->http_proxy_upper()) {
    // Per transfer: handles are shared by http:// and https:// targets. Null means curl's
    // own choice from the environment, which also applies no_proxy to the given one.
    set(CURLOPT_PROXY, istarts_with_ascii(fetched, "http://") ? proxy->c_str() : static_cast<const char*>(nullptr));
  }
  // Per transfer: a handed-over redirect allows only what the plain exchange left.
  set(CURLOPT_MAXREDIRS, redirect_ ? redirect_->redirects_left : limits::upstream_max_redirects);
  set(CURLOPT_ERRORBUFFER, errbuf_);
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  set(CURLOPT_POSTFIELDS, body_.data());
  set(CURLOPT_HTTPHEADER, headers_);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_PREREQDATA, this);
  if (recycled) {
    if (rc != CURLE_OK) return failed(rc);
    return std::nullopt;
  }
  // The same for every transfer of this multi; a recycled handle has them already.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_POST, 1L);
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  set(CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
  set(CURLOPT_DEBUGFUNCTION, &Transfer::on_debug);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, &Multi::on_open_socket);
  set(CURLOPT_OPENSOCKETDATA, multi_.get());
  set(CURLOPT_CLOSESOCKETFUNCTION, &Multi::on_close_socket);
  set(CURLOPT_CLOSESOCKETDATA, multi_.get());
  // create() kept both within limits::longest_timeout, which a long holds.
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  // Whole seconds, rounded up: the idle sweep closes the connection at the exact time.
  set(CURLOPT_MAXAGE_CONN, static_cast<long>((o.idle_connection_timeout.count() + 999) / 1000));
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(limits::upstream_tcp_keepalive_idle.count()));
  set(CURLOPT_TCP_NODELAY, 1L);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  if (!multi_->proxy_from_environment()) {
    // None set: "" says so to curl, which would otherwise look all of them up again for
    // every transfer. With any of them set, curl reads them as usual.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "");
  }
  if (rc != CURLE_OK) return failed(rc);
  return std::nullopt;
}

}  // namespace kestorin::http::detail
