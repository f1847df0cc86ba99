#pragma once
// The command line: -c/--config, -l/--log-level, -h/--help, -V/--version.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace kestorin::app {

struct Args {
  std::filesystem::path config = "kestorin.yaml";
  std::optional<std::string> log_level;
};

// Either the parsed arguments, or the exit status after help, version (0) or a usage
// error (2) has been written to `out` / `err`.
struct CliExit {
  int status;
};
using CliOutcome = std::variant<Args, CliExit>;

// argv[0] is the program name, as in main().
CliOutcome parse_command_line(const std::vector<std::string>& argv, std::ostream& out,
                              std::ostream& err);

}  // namespace kestorin::app
