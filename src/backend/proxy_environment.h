#pragma once
// What the process environment says about proxies, as the client needs to know it. Read
// when a client is created: a process's environment changes only if it changes it itself,
// which this one never does.

#include <optional>
#include <string>

namespace kestorin::http::detail {

// Any proxy variable is set, no_proxy included: curl must then read them itself.
bool has_proxy_variables();

// Whether curl would send a plain-HTTP request through a proxy. Then such requests stay
// with curl, which also knows how no_proxy exempts a target.
bool proxy_for_plain_http();

// HTTP_PROXY when http_proxy is not set. curl reads only the lower-case name for http://
// because a CGI program finds a client's "Proxy:" request header in HTTP_PROXY (httpoxy);
// this process is no CGI program, so the variable is the operator's and is honoured as
// the other proxy variables are, in both cases.
std::optional<std::string> upper_case_http_proxy();

}  // namespace kestorin::http::detail
