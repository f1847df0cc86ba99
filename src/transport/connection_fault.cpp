#include "transport/connection_fault.h"

#include <string>

#include "common/log_text.h"
#include "common/utf8_lossy.h"
#include "log/logger.h"

namespace kestorin::transport {

// Rethrowing is the only way to look inside an exception_ptr. The pointer must not be null, which
// log_connection_fault checks first.
std::string describe_fault(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return escape_controls(utf8_lossy(e.what()));
  } catch (...) {
    return "unknown exception";
  }
}

void log_connection_fault(std::string_view kind, std::exception_ptr fault) noexcept {
  if (!fault) return;
  // Describing the fault allocates strings and may itself throw, which would terminate the process
  // if it left this noexcept function.
  try {
    log::server().error("{} connection closed after an internal error: {}", kind, describe_fault(fault));
  } catch (...) {
    // Out of memory while logging: the connection is gone either way.
  }
}

}  // namespace kestorin::transport
