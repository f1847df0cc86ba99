/*
 * Flushes stdout and then stderr by hand before leaving, since _Exit runs no atexit handlers and
 * need not flush stdio buffers.
 */
#include "app/abort.h"

#include <cstdio>
#include <cstdlib>

#include "log/sinks.h"

namespace kestorin::app {

void abort_process(std::string_view message) {
  log::flush_thread_console();
  std::fflush(stdout);
  std::fprintf(stderr, "kestorin: fatal: %.*s\n", static_cast<int>(message.size()),
               message.data());
  std::fflush(stderr);
  std::_Exit(kAbortStatus);
}

}  // namespace kestorin::app
