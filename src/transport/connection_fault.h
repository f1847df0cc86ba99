#pragma once
// A failure no handler caught on a client connection: it ends that connection only and is
// logged once, on one line.

#include <exception>
#include <string>
#include <string_view>

namespace kestorin::transport {

// What `fault` says of itself, safe for one log line (controls escaped, valid UTF-8).
std::string describe_fault(std::exception_ptr fault);

// Logs `fault` (nothing when it is null) as the end of one `kind` connection.
void log_connection_fault(std::string_view kind, std::exception_ptr fault) noexcept;

// The completion a connection's coroutine is spawned with: whatever it let through is
// logged here instead of reaching the worker's event loop.
struct LogConnectionFault {
  std::string_view kind;
  void operator()(std::exception_ptr fault) const noexcept { log_connection_fault(kind, fault); }
};

}  // namespace kestorin::transport
