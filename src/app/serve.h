#pragma once
// The seam between start-up and serving: builds the server from the loaded
// configuration and serves on the runtime until the server fails.

#include <string>

#include "app/runtime.h"
#include "common/result.h"
#include "config/config.h"

namespace kestorin::app {

// Blocks the calling (main) thread while the runtime's workers serve. The error is the
// debug rendering of the error that ended start-up or serving; the caller prints it
// after shutting the runtime down. Exceptions that escape are fatal (status 101).
Result<Ok, std::string> run_server(Runtime& runtime, Config config);

}  // namespace kestorin::app
