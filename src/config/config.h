#pragma once
// The configuration schema: the root record, its sections with every default,
// loading (search, reading, validation) and upstream resolution.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/config_error.h"

namespace kestorin {

// Named defaults shared by the section defaults and by the reading of a section that lacks a key.
std::string default_bind();
std::string default_model();
std::string default_cache_dir();
std::string default_log_level();
std::string default_log_format();
std::string default_ocr_engine();
std::string default_llm_endpoint();
std::string default_upstream_url();
std::vector<std::string> default_allowed_commands();
std::vector<std::string> default_allowed_extensions();
std::vector<std::string> default_fast_local_intents();
std::vector<std::string> default_ignored_directories();

struct ServerConfig {
  std::string bind = default_bind();
  std::string upstream_url = default_upstream_url();
  std::uint64_t upstream_timeout_secs = 120;
  bool sanitize_tools = false;
  // Adds x-kestorin-route (the route taken and why) to every answer of the API routes.
  bool explain_route = false;
  bool operator==(const ServerConfig&) const = default;
};

struct LlmConfig {
  std::string endpoint = default_llm_endpoint();
  std::string model = default_model();
  std::uint64_t max_context = 8192;
  float temperature = 0.1f;
  float top_p = 0.9f;
  std::uint32_t top_k = 40;
  float repeat_penalty = 1.1f;
  std::uint64_t timeout_secs = 30;
  bool operator==(const LlmConfig&) const = default;
};

struct RoutingConfig {
  std::vector<std::string> local_only_intents;
  std::vector<std::string> remote_only_intents;
  std::vector<std::string> fast_local_intents = default_fast_local_intents();
  float confidence_threshold = 0.8f;
  bool uncertain_fallback_to_remote = true;
  bool operator==(const RoutingConfig&) const = default;
};

struct TextCompressionConfig {
  std::uint64_t max_files_in_listing = 20;
  std::uint64_t max_lines_per_file = 50;
  std::uint64_t max_diff_hunks = 10;
  bool include_file_sizes = true;
  bool include_timestamps = false;
  bool operator==(const TextCompressionConfig&) const = default;
};

struct ImagePipelineConfig {
  bool enabled = true;
  std::uint32_t max_dimension = 1024;
  std::uint8_t jpeg_quality = 75;
  bool strip_metadata = true;
  std::string ocr_engine = default_ocr_engine();
  float ocr_fallback_threshold = 0.3f;
  std::uint32_t vision_caption_max_tokens = 128;
  bool drop_decorative = true;
  std::vector<std::string> allowed_extensions = default_allowed_extensions();
  std::vector<std::string> ignored_directories = default_ignored_directories();
  bool operator==(const ImagePipelineConfig&) const = default;
};

struct ToolExecutionConfig {
  bool enabled = true;
  std::vector<std::string> allowed_commands = default_allowed_commands();
  std::uint64_t command_timeout_sec = 30;
  std::uint64_t max_output_bytes = 65536;
  // The section default holds ["rm"]; a present section without the key holds [].
  std::vector<std::string> require_confirmation_for = {"rm"};
  bool operator==(const ToolExecutionConfig&) const = default;
};

struct CacheConfig {
  bool enabled = true;
  std::uint64_t ttl_minutes = 60;
  float similarity_threshold = 0.92f;
  bool image_hash_cache = true;
  std::string cache_dir = default_cache_dir();
  bool operator==(const CacheConfig&) const = default;
};

struct LoggingConfig {
  std::string level = default_log_level();
  std::string format = default_log_format();
  std::optional<std::string> file;
  bool include_request_id = true;
  bool operator==(const LoggingConfig&) const = default;
};

// The API an upstream speaks: its row in the table of APIs (apis/table.h), which sits above
// this folder and tells the reading of a configuration the spellings `api` may take. Row 0 is
// chat-completions: the canonical API, the local LLM's, and the default.
enum class WireApi : std::uint8_t { ChatCompletions = 0 };

// The spellings of `api`, by row.
using ApiNames = std::span<const std::string_view>;

struct UpstreamConfig {
  std::string name;
  std::string url;
  std::optional<std::string> api_key;
  std::optional<std::string> user_agent;
  std::vector<std::string> models;
  // As written; reading admits only the spellings it is given, and sets `wire_api` to the
  // row of this one.
  std::string api = "chat-completions";
  WireApi wire_api = WireApi::ChatCompletions;
  bool operator==(const UpstreamConfig&) const = default;
};

struct ApiKeyProfile {
  std::string name;
  std::string key;
  std::vector<std::string> chain;
  bool operator==(const ApiKeyProfile&) const = default;
};

struct UpstreamSelection {
  std::string url;
  std::optional<std::string> api_key;
  std::optional<std::string> user_agent;
  WireApi api = WireApi::ChatCompletions;

  bool operator==(const UpstreamSelection&) const = default;
};

struct Config {
  ServerConfig server;
  LlmConfig llm;
  RoutingConfig routing;
  TextCompressionConfig text_compression;
  ImagePipelineConfig image_pipeline;
  ToolExecutionConfig tool_execution;
  CacheConfig cache;
  LoggingConfig logging;
  std::vector<UpstreamConfig> upstreams;
  std::vector<ApiKeyProfile> api_key_profiles;

  bool operator==(const Config&) const = default;

  // Searches the given path, then config/default.yaml, then the per-user
  // kestorin/config.yaml; reads, parses and validates the first that exists. `apis`: the
  // spellings an upstream's `api` may take (the table's, api_names() in apis/table.h).
  static Result<Config, ConfigError> load(const std::filesystem::path& path, ApiNames apis);
  // Reads, parses and validates exactly this file.
  static Result<Config, ConfigError> load_from_file(const std::filesystem::path& path, ApiNames apis);
  // Parses and validates YAML text (what load_from_file does after reading).
  static Result<Config, ConfigError> from_yaml(std::string_view text, ApiNames apis);

  // The upstream serving `model` for a caller presenting `api_key`; never fails.
  UpstreamSelection resolve_upstream(std::string_view model,
                                     const std::optional<std::string>& api_key) const;
  // The entry resolve_upstream selects from; nullptr when it falls back to server.upstream_url.
  const UpstreamConfig* find_upstream(std::string_view model,
                                      const std::optional<std::string>& api_key) const;
  // What resolve_upstream returns for that entry (nullptr: server.upstream_url).
  UpstreamSelection selection_for(const UpstreamConfig* entry) const;
};

}  // namespace kestorin
