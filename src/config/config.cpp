/*
 * Finds, reads and checks the YAML configuration, and picks the upstream for a model. load takes
 * the first candidate path that exists and passes it to load_from_file, which hands the text to
 * from_yaml; there the text becomes a node tree, read_config fills a Config from it, and validate
 * runs last. validate also sets wire_api in every upstream, so selections depend on it having run.
 * Failures travel up as ConfigError values. The lookups are const and work on pointers into the
 * Config's own upstreams.
 */
#include "config/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/debug_quote.h"
#include "common/utf8.h"
#include "config/config_search.h"
#include "config/yaml_reader.h"
#include "config/yaml_tree.h"

namespace kestorin {

std::string default_bind() { return "127.0.0.1:8080"; }
std::string default_model() { return "qwen2-vl-7b-instruct-q4_k_m"; }
std::string default_cache_dir() { return ".cache/kestorin"; }
std::string default_log_level() { return "info"; }
std::string default_log_format() { return "pretty"; }
std::string default_ocr_engine() { return "tesseract"; }
std::string default_llm_endpoint() { return "http://localhost:8081/v1/chat/completions"; }
std::string default_upstream_url() { return "https://api.openai.com/v1"; }

std::vector<std::string> default_allowed_commands() {
  return {"ls", "find", "grep", "wc", "cat", "head", "tail", "git", "dotnet", "cargo", "npm"};
}
std::vector<std::string> default_allowed_extensions() {
  return {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
}
std::vector<std::string> default_fast_local_intents() { return {"SHELL", "META"}; }
std::vector<std::string> default_ignored_directories() {
  return {"assets", "icons", "images", "img", "static", "public"};
}

namespace {

// A variable set to nothing gives an empty string, not nullopt, so callers test for both.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> home_dir() {
  if (auto home = env("HOME"); home && !home->empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. pw_dir
  // points into buf, hence the copy into a string.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

// The format is only parsed at run time, so the compiler does not check it: pass exactly one {}
// for the quoted path.
void log_info(std::string_view format, const std::filesystem::path& path) {
  // Loading runs before start-up installs the logger; then there is no one to tell.
  if (auto logger = spdlog::get("kestorin::config"))
    logger->info(fmt::runtime(format), debug_quote(path.string()));
}

// Sole owner of a descriptor: a copy would close the same number twice. A negative value is held
// but not closed, so the result of open can be wrapped before it is checked.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the whole file; errno on failure.
Result<std::string, int> read_file(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Unexpected(errno);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data did; nothing is lost by reading again.
      if (errno == EINTR) continue;
      // The result is built before fd's destructor calls close, which could overwrite errno.
      return Unexpected(errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// "'b', 'c' or 'a'": the default, row 0, last.
std::string spellings(ApiNames apis) {
  std::string out;
  // The modulo moves row 0 to the end: three rows are visited as 1, 2, 0, and a single row as 1 %
  // 1 = 0. An empty span never enters the loop.
  for (std::size_t i = 1; i <= apis.size(); ++i) {
    if (i > 1) out += i == apis.size() ? " or " : ", ";
    out += fmt::format("'{}'", apis[i % apis.size()]);
  }
  return out;
}

// Stops at the first failure, so the order of the checks decides which message is shown. The
// Config is taken by mutable reference because wire_api is filled in on the way.
Result<Ok, ConfigError> validate(Config& c, ApiNames apis) {
  auto fail = [](const std::string& m) { return Unexpected(ConfigError::validation(m)); };
  if (c.server.bind.empty()) return fail("server.bind must not be empty");
  if (c.llm.endpoint.empty()) return fail("llm.endpoint must not be empty");
  // Written as "not outside" so that NaN passes, like both bounds.
  if (c.routing.confidence_threshold < 0.0f || c.routing.confidence_threshold > 1.0f)
    return fail("routing.confidence_threshold must be between 0.0 and 1.0");
  if (c.image_pipeline.max_dimension == 0)
    return fail("image_pipeline.max_dimension must be greater than 0");
  // The field is 8 bits wide: 300 is already refused while reading, and only values such as 0 or
  // 101 to 255 are caught here.
  if (c.image_pipeline.jpeg_quality < 1 || c.image_pipeline.jpeg_quality > 100)
    return fail("image_pipeline.jpeg_quality must be between 1 and 100");
  // One pass: an entry's url, then its models, before the next entry.
  std::unordered_set<std::string_view> seen;
  for (auto& upstream : c.upstreams) {
    if (upstream.url.empty())
      return fail(fmt::format("upstreams[{}] url must not be empty", upstream.name));
    const auto row = std::find(apis.begin(), apis.end(), upstream.api);
    if (row == apis.end()) return fail(fmt::format("upstreams[{}] api must be {}", upstream.name, spellings(apis)));
    // The position in apis is the enum value, so the second spelling gives 1. The enum names only
    // row 0, but its fixed underlying type can hold the other rows.
    upstream.wire_api = static_cast<WireApi>(row - apis.begin());
    for (const auto& model : upstream.models) {
      // The set keeps views of the models' own strings, which this loop leaves alone. Once this
      // holds, a model leads to at most one upstream.
      if (!seen.insert(model).second)
        return fail(fmt::format("upstreams: model '{}' is mapped to multiple upstreams", model));
    }
  }
  return Ok{};
}

UpstreamSelection select(const UpstreamConfig& u) {
  return UpstreamSelection{u.url, u.api_key, u.user_agent, u.wire_api};
}

// Exact, case-sensitive comparison. An upstream without models serves none and can only be chosen
// as the head of a profile's chain.
bool serves(const UpstreamConfig& u, std::string_view model) {
  for (const auto& m : u.models)
    if (m == model) return true;
  return false;
}

}  // namespace

std::optional<std::filesystem::path> user_config_file(
    const std::optional<std::string>& xdg_config_home, const std::optional<std::string>& home) {
  if (xdg_config_home && !xdg_config_home->empty() && xdg_config_home->front() == '/')
    return std::filesystem::path(*xdg_config_home) / "kestorin" / "config.yaml";
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home) / ".config" / "kestorin" / "config.yaml";
}

std::optional<std::filesystem::path> user_config_file() {
  auto xdg = env("XDG_CONFIG_HOME");
  // The same test as in the overload, made early so that the password database is not consulted
  // when XDG_CONFIG_HOME already decides.
  if (xdg && !xdg->empty() && xdg->front() == '/') return user_config_file(xdg, std::nullopt);
  return user_config_file(std::nullopt, home_dir());
}

// With an error code, status does not throw: a path that is missing or may not be reached counts
// as absent, and load goes on to the next one.
bool config_candidate_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(path, ec));
}

Result<Config, ConfigError> Config::load(const std::filesystem::path& path, ApiNames apis) {
  // Only absence continues the search. A file that exists but cannot be read, parsed or validated
  // ends it with that error.
  if (config_candidate_exists(path)) return load_from_file(path, apis);

  const std::filesystem::path fallback = kDefaultConfigPath;
  if (config_candidate_exists(fallback)) {
    log_info("Using default configuration from: {}", fallback);
    return load_from_file(fallback, apis);
  }
  if (auto user = user_config_file(); user && config_candidate_exists(*user)) {
    log_info("Using user configuration from: {}", *user);
    return load_from_file(*user, apis);
  }
  return Unexpected(ConfigError::not_found(
      fmt::format("Configuration file not found: {}. Create one from config/default.yaml",
                  debug_quote(path.string()))));
}

Result<Config, ConfigError> Config::load_from_file(const std::filesystem::path& path, ApiNames apis) {
  auto text = read_file(path);
  if (!text) return Unexpected(ConfigError::file_read_errno(text.error()));
  if (!utf8::is_valid(*text)) {
    return Unexpected(ConfigError::file_read(
        "stream did not contain valid UTF-8",
        "Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" }"));
  }
  return from_yaml(*text, apis);
}

Result<Config, ConfigError> Config::from_yaml(std::string_view text, ApiNames apis) {
  auto tree = yaml::parse_document(text);
  if (!tree) return Unexpected(ConfigError::parse(tree.error()));

  // Merge keys only as a fallback: a document that reads without them keeps
  // `<<` as an ignored key, so merging never changes a file that already works.
  auto config = read_config(*tree);
  // Any read error leads here, and the second read's error is the one reported. An upstream that
  // gets its url through `<<` first fails with a missing field, then reads once merged.
  if (!config) {
    auto merged = yaml::apply_merge_keys(*tree);
    if (!merged) return Unexpected(ConfigError::parse(merged.error()));
    config = read_config(*merged);
    if (!config) return Unexpected(ConfigError::parse(config.error()));
  }
  if (auto ok = validate(*config, apis); !ok) return Unexpected(std::move(ok).error());
  return std::move(config).value();
}

// With chain [a, b] where only b lists model m, m goes to b and an unlisted model goes to a. The
// pointer refers into upstreams and is valid only while that vector is unchanged.
const UpstreamConfig* Config::find_upstream(std::string_view model,
                                            const std::optional<std::string>& api_key) const {
  const ApiKeyProfile* profile = nullptr;
  if (api_key) {
    for (const auto& p : api_key_profiles) {
      if (p.key == *api_key) {
        profile = &p;
        break;
      }
    }
  }
  // A key that matches no profile is treated like no key.
  if (profile) {
    std::vector<const UpstreamConfig*> chain;
    // Keeps the profile's order, not that of upstreams; names that match no upstream are skipped.
    for (const auto& name : profile->chain) {
      for (const auto& u : upstreams) {
        if (u.name == name) {
          chain.push_back(&u);
          break;
        }
      }
    }
    // If no name in the chain matched, the result is nullptr: the other upstreams are not searched
    // for a caller with a profile.
    if (!chain.empty()) {
      for (const auto* u : chain)
        if (serves(*u, model)) return u;
      return chain.front();
    }
  } else {
    for (const auto& u : upstreams)
      if (serves(u, model)) return &u;
  }
  return nullptr;
}

UpstreamSelection Config::selection_for(const UpstreamConfig* entry) const {
  if (entry) return select(*entry);
  // The fallback carries no key or user agent of its own and speaks chat-completions.
  return UpstreamSelection{server.upstream_url, std::nullopt, std::nullopt, WireApi::ChatCompletions};
}

UpstreamSelection Config::resolve_upstream(std::string_view model,
                                           const std::optional<std::string>& api_key) const {
  return selection_for(find_upstream(model, api_key));
}

}  // namespace kestorin
