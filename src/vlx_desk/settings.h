#pragma once
// The application's own folder and "settings.json".
#include <filesystem>
#include <optional>
#include <string>

namespace vlx_desk {

// A deployment value: the connection server that every copy uses until the
// user sets another. The reserved name never resolves, so an undeployed build
// registers nowhere.
inline constexpr const char* DEFAULT_RELAY = "relay.vorlan.invalid:7850";

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// "vlx" under APPDATA, else under HOME, else under the current folder.
std::filesystem::path app_dir();
// `settings_path` with its file name replaced.
std::filesystem::path beside(const std::filesystem::path& settings_path, const char* name);

// Where a download is saved unless the user chooses: the user's downloads
// folder as the desktop names it (XDG_DOWNLOAD_DIR in user-dirs.dirs under
// XDG_CONFIG_HOME, else ~/.config), else "Downloads" under HOME, else
// "downloads" under the current folder. Never the folder the program was
// started from while there is a home: that may be a shared, world-writable
// place another user prepared.
std::filesystem::path user_downloads();

struct Settings {
  std::filesystem::path receive_dir;
  std::string relay;

  // "settings.json" in `app_dir()`.
  static std::filesystem::path path();
  // "Downloads/Vorlan" under USERPROFILE, else HOME, else the current folder;
  // the default server.
  static Settings defaults();
  // The file's settings, or the defaults when it is missing, unreadable or
  // malformed in any way. Never writes.
  static Settings read(const std::filesystem::path& path);
  // The pretty JSON text that `save` writes.
  std::string to_json() const;
  // Writes the file through a temporary file and a rename, creating the
  // folder; the error's text on failure.
  [[nodiscard]] std::optional<std::string> save(const std::filesystem::path& path) const;

  bool operator==(const Settings&) const = default;
};

}  // namespace vlx_desk
