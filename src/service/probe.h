#pragma once
// Background TCP reachability probe of a remote upstream that a streaming request could
// not reach: one line in the log saying whether its host accepts connections at all.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "common/limits.h"

namespace kestorin {

// The upstream base URL without its leading "https://" (any number of times), then
// "http://" (likewise), and without everything from the first "/" on. A port written
// in the URL stays in the result.
std::string probe_host(std::string_view base_url);

// The "host:port" the probe connects to: the probe host with its own port when the URL
// names one, otherwise port 443. User info ("user:secret@") is dropped so that it never
// reaches the log; a bare IPv6 address is bracketed.
std::string probe_address(std::string_view base_url);

// Starts the probe of `address` ("host:port") as a detached task on `ex` and returns at
// once. Resolution and connection together get `deadline`; the outcome is logged at
// INFO (reachable) or ERROR (unreachable, timed out) on "kestorin::server".
void probe_upstream(boost::asio::any_io_executor ex, std::string address,
                    std::chrono::steady_clock::duration deadline = limits::probe_deadline);

}  // namespace kestorin
