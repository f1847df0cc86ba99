#pragma once
// Fatal failures that end the process with status 101 after one message on stderr.

#include <string_view>

namespace kestorin::app {

inline constexpr int kAbortStatus = 101;

// Writes "kestorin: fatal: <message>" to stderr and ends the process with status 101
// without running destructors (other threads may still be inside them).
[[noreturn]] void abort_process(std::string_view message);

}  // namespace kestorin::app
