#pragma once
// The start-up sequence of the executable, from the broken-pipe signal to serving.

namespace kestorin::app {

// Returns the process exit status: 0 after --help/--version, 2 for a usage error,
// 1 for a configuration or server error; fatal failures end the process with 101.
int run_main(int argc, char** argv);

}  // namespace kestorin::app
