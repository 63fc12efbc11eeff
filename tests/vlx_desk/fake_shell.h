#pragma once
// A shell that records what the window asked of it and answers pickers from a script.
#include <deque>

#include "vlx_desk/shell.h"

namespace vlx_desk {

class RecordingShell : public Shell {
 public:
  std::vector<std::string> calls;
  std::deque<std::optional<std::vector<std::filesystem::path>>> files_answers;
  std::deque<std::optional<std::filesystem::path>> folder_answers;

  std::optional<std::vector<std::filesystem::path>> pick_files() override {
    calls.push_back("pick_files");
    if (files_answers.empty()) return std::nullopt;
    auto a = files_answers.front();
    files_answers.pop_front();
    return a;
  }
  std::optional<std::filesystem::path> pick_folder() override {
    calls.push_back("pick_folder");
    if (folder_answers.empty()) return std::nullopt;
    auto a = folder_answers.front();
    folder_answers.pop_front();
    return a;
  }
  void open_folder(const std::filesystem::path& d) override { calls.push_back("open_folder " + d.string()); }
  void show_item(const std::filesystem::path& p) override { calls.push_back("show_item " + p.string()); }
  void open_url(const std::string& u) override { calls.push_back("open_url " + u); }
};

}  // namespace vlx_desk
