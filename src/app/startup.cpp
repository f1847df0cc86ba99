#include "app/startup.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "app/abort.h"
#include "app/cli.h"
#include "app/runtime.h"
#include "app/serve.h"
#include "apis/table.h"
#include "common/debug_quote.h"
#include "config/config.h"
#include "log/filter.h"
#include "log/logger.h"

namespace kestorin::app {

namespace {

// Each client connection and each backend transfer holds a descriptor; the usual soft limit
// of 1024 would refuse clients long before memory runs short. Best effort: the hard limit
// is the most an unprivileged process may take, and failing to raise it changes nothing.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

void print_error(const std::string& debug_rendering) {
  std::fflush(stdout);
  std::fprintf(stderr, "Error: %s\n", debug_rendering.c_str());
  std::fflush(stderr);
}

int run_sequence(int argc, char** argv) {
  auto runtime = Runtime::build(Runtime::default_worker_count());
  if (!runtime) abort_process("Failed building the Runtime: " + runtime.error());

  std::vector<std::string> argv_text(argv, argv + argc);
  CliOutcome cli = parse_command_line(argv_text, std::cout, std::cerr);
  if (auto* exit = std::get_if<CliExit>(&cli)) {
    std::cout.flush();
    (*runtime)->shutdown();
    return exit->status;
  }
  Args& args = std::get<Args>(cli);

  // No logger is installed yet: whatever loading logs is discarded.
  auto config = Config::load(args.config, api_names());
  if (!config) {
    (*runtime)->shutdown();
    print_error(config.error().debug());
    return 1;
  }

  const std::string& filter_text = args.log_level ? *args.log_level : config->logging.level;
  log::LogFilter filter = log::LogFilter::parse(filter_text).value_or(log::LogFilter::info());
  if (auto installed = log::install(filter, config->logging.file); !installed) {
    abort_process("initializing rolling file appender failed: " + installed.error());
  }

  log::startup().info("Starting KESTORIN v{}", KESTORIN_VERSION);
  log::startup().info("Configuration loaded from: {}", debug_quote(args.config.string()));

  auto served = run_server(**runtime, std::move(*config));
  (*runtime)->shutdown();
  if (!served) {
    print_error(served.error());
    return 1;
  }
  return 0;
}

}  // namespace

int run_main(int argc, char** argv) {
  // A write to a connection the peer has closed must fail with EPIPE, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  try {
    return run_sequence(argc, argv);
  } catch (const std::exception& e) {
    abort_process(std::string("uncaught exception: ") + e.what());
  } catch (...) {
    abort_process("uncaught exception");
  }
}

}  // namespace kestorin::app
