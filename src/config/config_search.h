#pragma once
// Where Config::load looks for a file when the given path does not exist.

#include <filesystem>
#include <optional>
#include <string>

namespace kestorin {

// The file searched second, relative to the working directory.
inline constexpr const char* kDefaultConfigPath = "config/default.yaml";

// The per-user file: {xdg_config_home}/kestorin/config.yaml when that variable
// holds an absolute path, else {home}/.config/kestorin/config.yaml; none without a home.
std::optional<std::filesystem::path> user_config_file(
    const std::optional<std::string>& xdg_config_home, const std::optional<std::string>& home);

// The per-user file for this process's environment ($XDG_CONFIG_HOME, $HOME,
// then the password database for the home directory).
std::optional<std::filesystem::path> user_config_file();

// The file system reports metadata for the path (a directory counts).
bool config_candidate_exists(const std::filesystem::path& path);

}  // namespace kestorin
