#include "server/connection_fault.h"

#include <string>

#include "common/log_text.h"
#include "common/utf8_lossy.h"
#include "log/logger.h"

namespace kestorin::server {

void log_connection_fault(std::string_view kind, std::exception_ptr fault) noexcept {
  if (!fault) return;
  try {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log::server().error("{} connection closed after an internal error: {}", kind,
                        escape_controls(utf8_lossy(what)));
  } catch (...) {
    // Out of memory while logging: the connection is gone either way.
  }
}

}  // namespace kestorin::server
