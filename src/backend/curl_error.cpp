/*
 * Maps the facts of a failed transfer to an HttpError by one ordered chain of tests, the first
 * match deciding message, flags and debug kind. The causes run from the outer step to the
 * innermost reason: curl's detail follows any "client error" line, and the OS error comes last.
 * The errors for a cancelled wait and for a body already taken are built directly, as no curl code
 * stands behind them.
 */
#include "backend/curl_error.h"

#include <system_error>

#include <curl/curl.h>

#include "common/debug_quote.h"

namespace kestorin::http {
namespace {

// What a failed transfer was doing, as its debug text names it (a cancelled one has its own).
enum class Kind { Builder, Connect, Timeout, Request, Redirect, Body, Decode };

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Builder: return "Builder";
    case Kind::Connect: return "Connect";
    case Kind::Timeout: return "Timeout";
    case Kind::Request: return "Request";
    case Kind::Redirect: return "Redirect";
    case Kind::Body: return "Body";
    case Kind::Decode: return "Decode";
  }
  return "Request";
}

// Name lookup, TLS, certificate and proxy failures count as connecting, not just a refused socket.
bool is_connect_code(int code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_PROXY:
    case CURLE_INTERFACE_FAILED:
      return true;
    default:
      return false;
  }
}

// Takes os_errno whenever it is not 0, so a time-out shows the number here although its causes
// leave it out.
std::string debug_text(Kind kind, const CurlFailure& f, const std::string& detail) {
  std::string out = "HttpError { kind: ";
  out += kind_name(kind);
  out += ", curl_code: " + std::to_string(f.code);
  out += ", url: " + debug_quote(f.url);
  out += ", detail: " + debug_quote(detail);
  if (f.os_errno != 0) out += ", os_errno: " + std::to_string(f.os_errno);
  out += " }";
  return out;
}

}  // namespace

std::string os_error_text(long os_errno) {
  return std::system_category().message(static_cast<int>(os_errno)) + " (os error " +
         std::to_string(os_errno) + ")";
}

HttpError classify_curl_failure(const CurlFailure& f) {
  HttpError e;
  const std::string sending = "error sending request for url (" + f.url + ")";
  std::string detail = f.detail;
  // The code's generic text steps in, so a reason is named even when curl left its buffer empty.
  if (detail.empty()) detail = curl_easy_strerror(static_cast<CURLcode>(f.code));
  // The OS error of a time-out is whatever the last syscall left (EINPROGRESS, ...):
  // only a real socket failure gets its text as the innermost cause.
  auto push_os = [&] {
    if (f.os_errno != 0) e.causes.push_back(os_error_text(f.os_errno));
  };
  Kind kind;

  if (f.code == CURLE_URL_MALFORMAT || f.code == CURLE_UNSUPPORTED_PROTOCOL) {
    kind = Kind::Builder;
    e.message = "builder error for url (" + f.url + ")";
    e.causes.push_back(detail);
  } else if (f.code == CURLE_OPERATION_TIMEDOUT) {
    kind = Kind::Timeout;
    e.timeout = true;
    // A time-out before any connection sets both flags. With connected and after_head false, the
    // causes are "client error (Connect)" and the detail; with connected true, the detail alone.
    e.connect = !f.connected;
    if (f.after_head) {
      e.body = true;
      e.message = "error reading a body from connection";
    } else {
      e.message = sending;
      if (e.connect) e.causes.push_back("client error (Connect)");
    }
    e.causes.push_back(detail);
  } else if (f.code == CURLE_BAD_CONTENT_ENCODING) {
    // Tested before after_head, which would otherwise claim it: decoding fails while the body
    // arrives, and the decode flag would be lost.
    kind = Kind::Decode;
    e.decode = true;
    e.body = true;
    e.message = "error decoding response body";
    e.causes.push_back(detail);
  } else if (f.after_head) {
    // From here the stage outweighs the code: CURLE_RECV_ERROR after the head is a body error,
    // while the same code before it falls through to the last branch.
    kind = Kind::Body;
    e.body = true;
    e.message = "error reading a body from connection";
    e.causes.push_back(detail);
    push_os();
  } else if (is_connect_code(f.code)) {
    kind = Kind::Connect;
    e.connect = true;
    e.message = sending;
    e.causes.push_back("client error (Connect)");
    e.causes.push_back(detail);
    push_os();
  } else if (f.code == CURLE_TOO_MANY_REDIRECTS) {
    kind = Kind::Redirect;
    e.message = "error following redirect for url (" + f.url + ")";
    e.causes.push_back(detail);
  } else {
    kind = Kind::Request;
    e.message = sending;
    e.causes.push_back("client error (SendRequest)");
    e.causes.push_back(detail);
    push_os();
  }
  e.debug = debug_text(kind, f, detail);
  return e;
}

// After the head, the URL appears only in the debug text, as with the other body errors. Neither
// timeout nor connect is set, which tells a cancelled wait from an expired deadline.
HttpError cancelled_error(const std::string& url, bool after_head) {
  HttpError e;
  e.message = after_head ? "error reading a body from connection"
                         : "error sending request for url (" + url + ")";
  e.body = after_head;
  e.causes.push_back("operation was canceled");
  e.debug = "HttpError { kind: Canceled, url: " + debug_quote(url) + " }";
  return e;
}

HttpError body_taken_error() {
  HttpError e;
  e.message = "error reading a body from connection";
  e.causes.push_back("the body was already taken");
  e.body = true;
  e.debug = "HttpError { kind: Body, detail: \"the body was already taken\" }";
  return e;
}

}  // namespace kestorin::http
