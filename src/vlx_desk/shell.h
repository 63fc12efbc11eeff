#pragma once
// What the windows ask of the desktop around them: the native pickers, the
// file manager and the web browser. One implementation per platform, made by
// `platform`; tests put in recording fakes.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vlx_desk {

class Shell {
 public:
  virtual ~Shell() = default;
  // Modal: blocks until the user picks or cancels (none).
  virtual std::optional<std::vector<std::filesystem::path>> pick_files() = 0;
  virtual std::optional<std::filesystem::path> pick_folder() = 0;
  // Start the program and return at once; failures are not reported.
  virtual void open_folder(const std::filesystem::path& dir) = 0;
  virtual void show_item(const std::filesystem::path& item) = 0;  // its folder, the item selected where possible
  virtual void open_url(const std::string& url) = 0;

  // The shell of this platform.
  static std::unique_ptr<Shell> platform();
};

}  // namespace vlx_desk
