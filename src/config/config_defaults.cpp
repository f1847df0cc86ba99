// The named defaults of the configuration schema.

#include "config/config.h"

namespace kestorin {

// A loopback address: by default only clients on the same machine can connect.
std::string default_bind() { return "127.0.0.1:8080"; }
std::string default_model() { return "qwen2-vl-7b-instruct-q4_k_m"; }
// A relative path, with no leading slash or `~`.
std::string default_cache_dir() { return ".cache/kestorin"; }
std::string default_log_level() { return "info"; }
std::string default_log_format() { return "pretty"; }
std::string default_ocr_engine() { return "tesseract"; }
// Holds the full request path, unlike default_upstream_url, which stops at the `/v1` base.
std::string default_llm_endpoint() { return "http://localhost:8081/v1/chat/completions"; }
std::string default_upstream_url() { return "https://api.openai.com/v1"; }

std::vector<std::string> default_allowed_commands() {
  return {"ls", "find", "grep", "wc", "cat", "head", "tail", "git", "dotnet", "cargo", "npm"};
}

std::vector<std::string> default_allowed_extensions() {
  // Entries are lower case and include the leading dot.
  return {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
}

std::vector<std::string> default_fast_local_intents() { return {"SHELL", "META"}; }

std::vector<std::string> default_ignored_directories() {
  // Bare directory names, without separators or wildcards.
  return {"assets", "icons", "images", "img", "static", "public"};
}

}  // namespace kestorin
