/*
 * Checks how command-line arguments become either parsed options or an early exit with a status.
 * Each test goes through one helper that supplies the program name and captures both output
 * streams, so a case lists just the user's arguments. Parsed options leave both streams empty,
 * help and version write to stdout with status 0, and usage errors write to stderr with status 2.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace kestorin::app {
namespace {

struct CliRun {
  CliOutcome outcome;
  std::string out;
  std::string err;
};

CliRun run(std::vector<std::string> args) {
  // The parser expects the program name first, as in argv: {"-c", "a.yaml"} is passed on as
  // {"kestorin", "-c", "a.yaml"}.
  args.insert(args.begin(), "kestorin");
  std::ostringstream out, err;
  CliOutcome outcome = parse_command_line(args, out, err);
  return CliRun{std::move(outcome), out.str(), err.str()};
}

TEST(Cli, ParsesOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    // nullopt means the option was not given; -l "" must instead yield a present but empty string.
    std::optional<std::string> log_level;
  };
  const Case cases[] = {
      {{}, "kestorin.yaml", std::nullopt},
      {{"-c", "a.yaml"}, "a.yaml", std::nullopt},
      {{"--config", "/etc/k.yaml", "--log-level", "debug"}, "/etc/k.yaml", "debug"},
      {{"--config=x.yaml", "-l", "kestorin::server=trace,warn"}, "x.yaml",
       "kestorin::server=trace,warn"},
      // Any text is taken; the filter parser decides later.
      {{"-l", "not a level"}, "kestorin.yaml", "not a level"},
      {{"-l", ""}, "kestorin.yaml", ""},
  };
  for (const auto& c : cases) {
    CliRun r = run(c.args);
    // Stops the test on the wrong alternative, where the std::get below would throw.
    ASSERT_TRUE(std::holds_alternative<Args>(r.outcome)) << r.err;
    const Args& a = std::get<Args>(r.outcome);
    EXPECT_EQ(a.config, c.config);
    EXPECT_EQ(a.log_level, c.log_level);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, VersionAndHelpExitZeroOnStdout) {
  for (const char* flag : {"-V", "--version"}) {
    CliRun r = run({flag});
    ASSERT_TRUE(std::holds_alternative<CliExit>(r.outcome));
    EXPECT_EQ(std::get<CliExit>(r.outcome).status, 0);
    EXPECT_EQ(r.out, "kestorin 0.1.0\n");
    EXPECT_EQ(r.err, "");
  }
  for (const char* flag : {"-h", "--help"}) {
    CliRun r = run({flag});
    ASSERT_TRUE(std::holds_alternative<CliExit>(r.outcome));
    EXPECT_EQ(std::get<CliExit>(r.outcome).status, 0);
    for (const char* text :
         {"Local LLM preprocessor - guards the boundary between workspace and remote "
          "inference APIs",
          "-c,--config", "CONFIG", "Configuration file path", "kestorin.yaml", "-l,--log-level",
          "LOG_LEVEL", "Log level (trace, debug, info, warn, error)", "--version", "--help"}) {
      // Matching fragments leaves the column layout free to change, but a phrase wrapped over two
      // lines would fail.
      EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, UsageErrorsExitTwoOnStderr) {
  // Unknown options, missing values, a stray positional and a repeated option. args[0] labels
  // failures below, so no case may be empty.
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "1"}, {"-c"}, {"--log-level"}, {"extra"}, {"-x"}, {"-c", "a", "-c", "b"},
  };
  for (const auto& args : cases) {
    CliRun r = run(args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(r.outcome)) << args[0];
    EXPECT_EQ(std::get<CliExit>(r.outcome).status, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_NE(r.err, "") << args[0];
  }
  // The offending arguments are named in the order given.
  CliRun r = run({"--port", "1"});
  EXPECT_NE(r.err.find("--port 1"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kestorin::app
