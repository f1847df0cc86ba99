#include "app/cli.h"

#include <CLI/CLI.hpp>

namespace kestorin::app {

namespace {

// Orders the unconsumed arguments as they appear on the command line.
std::vector<std::string> in_given_order(const std::vector<std::string>& extras,
                                        const std::vector<std::string>& argv) {
  std::vector<bool> taken(extras.size(), false);
  std::vector<std::string> ordered;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    for (std::size_t j = 0; j < extras.size(); ++j) {
      if (!taken[j] && extras[j] == argv[i]) {
        taken[j] = true;
        ordered.push_back(extras[j]);
        break;
      }
    }
  }
  for (std::size_t j = 0; j < extras.size(); ++j)
    if (!taken[j]) ordered.push_back(extras[j]);
  return ordered;
}

}  // namespace

CliOutcome parse_command_line(const std::vector<std::string>& argv, std::ostream& out,
                              std::ostream& err) {
  // Extras are checked by hand so that the error names them in the order given.
  CLI::App app{"Local LLM preprocessor - guards the boundary between workspace and remote "
               "inference APIs",
               "kestorin"};
  app.allow_extras();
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
    std::vector<const char*> raw;
    raw.reserve(argv.size() + 1);
    for (const auto& a : argv) raw.push_back(a.c_str());
    if (raw.empty()) raw.push_back("kestorin");
    app.parse(static_cast<int>(raw.size()), raw.data());
    if (app.remaining_size() > 0) {
      // ExtrasError prints its list back to front.
      auto extras = in_given_order(app.remaining(), argv);
      throw CLI::ExtrasError(app.get_name(), {extras.rbegin(), extras.rend()});
    }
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
