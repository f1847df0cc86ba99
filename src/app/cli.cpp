#include "app/cli.h"

#include <algorithm>

#include <CLI/CLI.hpp>

namespace kestorin::app {

CliOutcome parse_command_line(const std::vector<std::string>& argv, std::ostream& out,
                              std::ostream& err) {
  CLI::App app{"Local LLM preprocessor - guards the boundary between workspace and remote "
               "inference APIs",
               "kestorin"};
  app.set_version_flag("-V,--version", "kestorin " KESTORIN_VERSION);

  Args args;
  std::string config = args.config.string();
  std::string log_level;
  app.add_option("-c,--config", config, "Configuration file path")
      ->type_name("CONFIG")
      ->capture_default_str();
  auto* level_opt = app.add_option("-l,--log-level", log_level,
                                   "Log level (trace, debug, info, warn, error)")
                        ->type_name("LOG_LEVEL");

  try {
    // CLI11 wants the arguments without the program name, last one first.
    std::vector<std::string> rest(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
    std::reverse(rest.begin(), rest.end());
    app.parse(rest);
  } catch (const CLI::ParseError& e) {
    // Help and version are "successes" in CLI11; every other parse error is a usage error.
    bool informational = dynamic_cast<const CLI::Success*>(&e) != nullptr;
    app.exit(e, out, err);
    return CliExit{informational ? 0 : 2};
  }

  args.config = config;
  if (level_opt->count() > 0) args.log_level = log_level;
  return args;
}

}  // namespace kestorin::app
