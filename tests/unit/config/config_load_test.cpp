// Validation, reading a file, and the search of Config::load.

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "apis/table.h"
#include "config/config.h"
#include "config/config_search.h"
#include "scoped_env.h"

namespace kestorin {
namespace {

namespace fs = std::filesystem;

// One document and the validation message it must give. The message is the bare payload, without
// the "Invalid configuration: " prefix that display() adds.
struct ValidationCase {
  const char* name;
  const char* yaml;
  const char* message;  // nullptr: valid
};

// The cases with two faults pin the order of the checks: bind comes before the threshold, endpoint
// before jpeg_quality, and max_dimension before jpeg_quality. Moving a check changes which message
// the user sees first.
TEST(ConfigValidation, ChecksRunInOrderAndReportTheFirstViolation) {
  // Upstreams are checked entry by entry, not one rule at a time over the whole list. With model m
  // repeated in entry a and an empty url in entry b, the repeat is reported; with the empty url in
  // a and the repeat in b, the url is. Within one entry the url comes before the api name.
  const ValidationCase cases[] = {
      {"empty bind", "server: {bind: ''}\n", "server.bind must not be empty"},
      {"empty bind wins over a bad threshold",
       "server: {bind: ''}\nrouting: {confidence_threshold: 1.5}\n",
       "server.bind must not be empty"},
      {"empty endpoint", "llm: {endpoint: ''}\nimage_pipeline: {jpeg_quality: 0}\n",
       "llm.endpoint must not be empty"},
      {"threshold above 1", "routing: {confidence_threshold: 1.5}\n",
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"threshold below 0", "routing: {confidence_threshold: -0.01}\n",
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"threshold 0 is allowed", "routing: {confidence_threshold: 0.0}\n", nullptr},
      {"threshold 1 is allowed", "routing: {confidence_threshold: 1}\n", nullptr},
      {"threshold NaN passes", "routing: {confidence_threshold: .NaN}\n", nullptr},
      {"zero max_dimension", "image_pipeline: {max_dimension: 0, jpeg_quality: 0}\n",
       "image_pipeline.max_dimension must be greater than 0"},
      {"zero jpeg_quality", "image_pipeline: {jpeg_quality: 0}\n",
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"jpeg_quality 101", "image_pipeline: {jpeg_quality: 101}\n",
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"jpeg_quality bounds", "image_pipeline: {jpeg_quality: 1}\n", nullptr},
      {"jpeg_quality 255 parses as u8 and is invalid", "image_pipeline: {jpeg_quality: 255}\n",
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"empty url names the entry",
       "upstreams:\n  - {name: a, url: x}\n  - {name: b, url: ''}\n",
       "upstreams[b] url must not be empty"},
      {"model in two upstreams",
       "upstreams:\n  - {name: a, url: x, models: [m1, m2]}\n  - {name: b, url: y, models: [m2]}\n",
       "upstreams: model 'm2' is mapped to multiple upstreams"},
      {"model twice in one entry", "upstreams:\n  - {name: a, url: x, models: [m, m]}\n",
       "upstreams: model 'm' is mapped to multiple upstreams"},
      {"earlier repeat before a later empty url",
       "upstreams:\n  - {name: a, url: x, models: [m, m]}\n  - {name: b, url: ''}\n",
       "upstreams: model 'm' is mapped to multiple upstreams"},
      {"earlier empty url before a later repeat",
       "upstreams:\n  - {name: a, url: '', models: [m]}\n  - {name: b, url: y, models: [m]}\n",
       "upstreams[a] url must not be empty"},
      {"api messages", "upstreams:\n  - {name: a, url: x, api: messages}\n", nullptr},
      {"api chat-completions", "upstreams:\n  - {name: a, url: x, api: chat-completions}\n", nullptr},
      {"unknown api names the entry", "upstreams:\n  - {name: a, url: x}\n  - {name: b, url: y, api: anthropic}\n",
       "upstreams[b] api must be 'messages' or 'chat-completions'"},
      {"api is compared exactly", "upstreams:\n  - {name: c, url: x, api: Messages}\n",
       "upstreams[c] api must be 'messages' or 'chat-completions'"},
      {"empty url before a bad api", "upstreams:\n  - {name: d, url: '', api: x}\n",
       "upstreams[d] url must not be empty"},
      {"profiles are not checked against upstreams",
       "api_key_profiles:\n  - {name: p, key: k, chain: [nowhere]}\n", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Config::from_yaml(tc.yaml, api_names());
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a Config.
    if (!tc.message) {
      EXPECT_TRUE(r.has_value()) << r.error().debug();
      continue;
    }
    // This has to stop the test rather than go on, since error() below needs a failed result.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::Validation);
    // The payload is compared as well as the display form, so a change to the prefix and a change
    // to the message fail on different lines.
    EXPECT_EQ(r.error().payload(), tc.message);
    EXPECT_EQ(r.error().display(), std::string("Invalid configuration: ") + tc.message);
  }
}

// A fresh directory, removed at the end.
class TempDir {
 public:
  // mkdtemp replaces the six X characters in place, so it needs the string's own writable buffer,
  // and tmpl holds the real name only after the call.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kestorin-config-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal through ec instead of throwing, which would
    // end the program if it escaped a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates missing parent directories first, because ofstream does not, and replaces a file that
// already exists. Binary mode writes the bytes unchanged, which the malformed UTF-8 cases depend
// on.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

fs::path shipped_default_yaml() {
  // The source root comes from the build, not __FILE__: a compiler cache may spell that relative.
  return fs::path(KESTORIN_SOURCE_ROOT) / "config" / "default.yaml";
}

// Ties config/default.yaml to the defaults in the code: a default changed in one place must be
// changed in the other too. The comparison covers the whole Config, not chosen fields.
TEST(ConfigLoadFromFile, ShippedDefaultFileEqualsTheDefaults) {
  auto r = Config::load_from_file(shipped_default_yaml(), api_names());
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(*r, Config{});
}

TEST(ConfigLoadFromFile, ReadFailuresAreFileReadErrors) {
  TempDir dir;
  // 0xC3 opens a two-byte sequence, but 0x28 is an ASCII parenthesis and not a continuation byte.
  // The YAML around it is well formed, so the bad byte pair is the only reason to fail.
  write_file(dir.path() / "bad-utf8.yaml", "server:\n  bind: \"\xC3\x28\"\n");
  // 0xC0 0xAF would spell a slash in two bytes where one is enough, which UTF-8 forbids.
  write_file(dir.path() / "overlong.yaml", "logging: {level: \"\xC0\xAF\"}\n");

  struct Case {
    const char* name;
    fs::path path;
    std::string payload;
    std::string debug;
  };
  // Bad UTF-8 counts as a read failure and not a parse error, so it must be found before the YAML
  // is interpreted. The numbers 21 and 2 are the Linux values of EISDIR and ENOENT.
  const Case cases[] = {
      {"directory", dir.path(), "Is a directory (os error 21)",
       "FileRead(Os { code: 21, kind: IsADirectory, message: \"Is a directory\" })"},
      {"missing file", dir.path() / "nope.yaml", "No such file or directory (os error 2)",
       "FileRead(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
      {"invalid UTF-8", dir.path() / "bad-utf8.yaml", "stream did not contain valid UTF-8",
       "FileRead(Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" })"},
      {"overlong UTF-8", dir.path() / "overlong.yaml", "stream did not contain valid UTF-8",
       "FileRead(Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" })"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Config::load_from_file(tc.path, api_names());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::FileRead);
    EXPECT_EQ(r.error().payload(), tc.payload);
    EXPECT_EQ(r.error().debug(), tc.debug);
  }
}

// Follows text from disk through the later stages: a good file gives values, a repeated section
// fails as Parse, and a well-formed file with a forbidden value fails as Validation.
TEST(ConfigLoadFromFile, ReadsUtf8TextAndReportsParseAndValidationErrors) {
  TempDir dir;
  write_file(dir.path() / "ok.yaml", "llm:\n  model: \"modèle-ü\"\n");
  write_file(dir.path() / "dup.yaml", "llm: {}\nllm: {}\n");
  write_file(dir.path() / "invalid.yaml", "image_pipeline: {jpeg_quality: 0}\n");

  auto ok = Config::load_from_file(dir.path() / "ok.yaml", api_names());
  ASSERT_TRUE(ok.has_value()) << ok.error().debug();
  EXPECT_EQ(ok->llm.model, "modèle-ü");
  auto dup = Config::load_from_file(dir.path() / "dup.yaml", api_names());
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().kind(), ConfigError::Kind::Parse);
  auto invalid = Config::load_from_file(dir.path() / "invalid.yaml", api_names());
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind(), ConfigError::Kind::Validation);
}

// The function takes both variables as arguments, so these cases need no change to the
// environment. An XDG value counts only when it is an absolute path; a relative or empty one falls
// through to the home directory.
TEST(ConfigSearch, UserConfigFileFollowsXdgThenHome) {
  using Opt = std::optional<std::string>;
  // An absent optional stands for an unset variable, which is a different input from an empty
  // string even though both lead to the same fallback here.
  struct Case {
    Opt xdg, home;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"/x/cfg", "/home/u", fs::path("/x/cfg/kestorin/config.yaml")},
      {"/x/cfg", std::nullopt, fs::path("/x/cfg/kestorin/config.yaml")},
      {"relative/cfg", "/home/u", fs::path("/home/u/.config/kestorin/config.yaml")},
      {"", "/home/u", fs::path("/home/u/.config/kestorin/config.yaml")},
      {std::nullopt, "/home/u", fs::path("/home/u/.config/kestorin/config.yaml")},
      {std::nullopt, std::nullopt, std::nullopt},
      {"relative", "", std::nullopt},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(user_config_file(tc.xdg, tc.home), tc.expected)
        << tc.xdg.value_or("<unset>") << " / " << tc.home.value_or("<unset>");
  }
}

// Runs each search in a scratch working directory with HOME and XDG_CONFIG_HOME
// of our choosing, and puts everything back afterwards.
class ConfigSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The working directory belongs to the whole process, so it is saved before the change for
    // TearDown to restore.
    old_cwd_ = fs::current_path();
    work_ = root_.path() / "work";
    home_ = root_.path() / "home";
    xdg_ = root_.path() / "xdg";
    fs::create_directories(work_);
    fs::create_directories(home_);
    fs::create_directories(xdg_);
    // The search uses relative names such as config/default.yaml, so it must run from the scratch
    // directory, or it could find files of the source tree.
    fs::current_path(work_);
    // The overrides sit in optionals so that they start only here, once the scratch paths exist,
    // and can be ended explicitly in TearDown.
    home_env_.emplace("HOME", home_.c_str());
    xdg_env_.emplace("XDG_CONFIG_HOME", nullptr);
  }
  void TearDown() override {
    // Leaves the scratch tree before root_ is destroyed and deletes it; otherwise the process
    // would be left in a removed directory. The overrides are then ended in the reverse order of
    // their creation.
    fs::current_path(old_cwd_);
    xdg_env_.reset();
    home_env_.reset();
  }

  // Each candidate names itself in server.bind, so the result shows which was read.
  static void candidate(const fs::path& path, const std::string& tag) {
    write_file(path, "server:\n  bind: \"" + tag + "\"\n");
  }

  // Creates the scratch directory when the fixture is constructed, before SetUp runs, and removes
  // it after TearDown has finished.
  TempDir root_;
  fs::path old_cwd_, work_, home_, xdg_;
  std::optional<test::ScopedEnv> home_env_, xdg_env_;
};

// The candidates are tried in the order given path, config/default.yaml, then one per-user file.
// Each case places some of them and reads server.bind to learn which one won.
TEST_F(ConfigSearchTest, FirstExistingCandidateIsRead) {
  struct Case {
    const char* name;
    bool given, fallback, xdg_file, home_file;
    std::optional<std::string> xdg_env;  // value of XDG_CONFIG_HOME, unset when absent
    const char* expected;                // bind of the file read, nullptr: NotFound
  };
  // The scratch directory gets a new name in each run, so the absolute XDG value can only be built
  // here.
  const std::string xdg = xdg_.string();
  // Only one per-user file is considered. With an absolute XDG_CONFIG_HOME that lacks the file,
  // the result is NotFound even though the home file exists.
  const Case cases[] = {
      {"given path wins", true, true, true, true, xdg, "given"},
      {"default beats per-user", false, true, true, true, xdg, "fallback"},
      {"absolute XDG_CONFIG_HOME", false, false, true, true, xdg, "xdg"},
      {"relative XDG_CONFIG_HOME uses home", false, false, true, true, "xdg", "home"},
      {"unset XDG_CONFIG_HOME uses home", false, false, true, true, std::nullopt, "home"},
      {"XDG directory without the file", false, false, false, true, xdg, nullptr},
      {"nothing anywhere", false, false, false, false, std::nullopt, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::error_code ec;
    // All cases share one fixture, so files left by the case before must go first, or they would
    // win the search. The ec argument keeps a failed removal from throwing.
    fs::remove_all(work_ / "config", ec);
    fs::remove_all(xdg_ / "kestorin", ec);
    fs::remove_all(home_ / ".config", ec);
    fs::remove(work_ / "given.yaml", ec);
    if (tc.given) candidate(work_ / "given.yaml", "given");
    if (tc.fallback) candidate(work_ / "config" / "default.yaml", "fallback");
    if (tc.xdg_file) candidate(xdg_ / "kestorin" / "config.yaml", "xdg");
    if (tc.home_file) candidate(home_ / ".config" / "kestorin" / "config.yaml", "home");
    // Changes the variable directly for this case, while xdg_env_ still holds the override that
    // TearDown ends.
    if (tc.xdg_env) ::setenv("XDG_CONFIG_HOME", tc.xdg_env->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");

    auto r = Config::load("given.yaml", api_names());
    if (tc.expected) {
      ASSERT_TRUE(r.has_value()) << r.error().debug();
      EXPECT_EQ(r->server.bind, tc.expected);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ConfigError::Kind::NotFound);
      // The message names the path that was passed in, not the other places searched.
      EXPECT_EQ(r.error().display(),
                "Configuration file not found: \"given.yaml\". Create one from "
                "config/default.yaml");
    }
  }
}

// The path is quoted twice. A quote in the file name becomes a backslash and a quote in the
// message, and debug() escapes both again, giving three backslashes and a quote.
TEST_F(ConfigSearchTest, NotFoundQuotesTheGivenPath) {
  auto r = Config::load("odd \"name\".yaml", api_names());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug(),
            "NotFound(\"Configuration file not found: \\\"odd \\\\\\\"name\\\\\\\".yaml\\\". "
            "Create one from config/default.yaml\")");
}

// A candidate is chosen because it exists, not because it can be read. The readable default next
// to it must not hide the failure on the given path.
TEST_F(ConfigSearchTest, ExistingDirectoryIsChosenAndFailsToRead) {
  fs::create_directories(work_ / "given.yaml");
  candidate(work_ / "config" / "default.yaml", "fallback");
  auto r = Config::load("given.yaml", api_names());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ConfigError::Kind::FileRead);
  EXPECT_EQ(r.error().display(), "Failed to read configuration file: Is a directory (os error 21)");
}

TEST_F(ConfigSearchTest, SearchLogsWhichFileWasChosen) {
  std::ostringstream lines;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
  auto logger = std::make_shared<spdlog::logger>("kestorin::config", sink);
  // Keeps only the level and the text, with no time stamp, so the output can be compared as a
  // whole.
  logger->set_pattern("%l %v");
  // The logger must be in spdlog's registry under this name before the first load, since that is
  // how the search's messages reach the local stream.
  spdlog::register_logger(logger);

  candidate(work_ / "config" / "default.yaml", "fallback");
  ASSERT_TRUE(Config::load("given.yaml", api_names()).has_value());
  // Removes the default so that the second search gets as far as the user file.
  fs::remove_all(work_ / "config");
  candidate(home_ / ".config" / "kestorin" / "config.yaml", "home");
  ASSERT_TRUE(Config::load("given.yaml", api_names()).has_value());
  // The user file is still there, but the given path wins. This third load logs nothing, which is
  // why only two lines are expected below.
  candidate(work_ / "given.yaml", "given");
  ASSERT_TRUE(Config::load("given.yaml", api_names()).has_value());
  // Takes the logger out of the global registry, because its sink refers to lines, a local that
  // ends with this test.
  spdlog::drop("kestorin::config");

  const std::string user = (home_ / ".config" / "kestorin" / "config.yaml").string();
  EXPECT_EQ(lines.str(),
            "info Using default configuration from: \"config/default.yaml\"\n"
            "info Using user configuration from: \"" + user + "\"\n");
}

}  // namespace
}  // namespace kestorin
