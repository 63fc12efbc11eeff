#pragma once
// Turning what the user picked or dropped (files and folders) into the flat
// list of files to send, each with the name the receiver saves it under.
//
// `plan_send` only reads folder listings and file types, never contents or
// sizes, and touches no window state: it is safe on any thread. A large folder
// takes a while to walk, so the windows run it on a worker (`SendPlanner`)
// and pick the plan up on a later frame instead of holding the GUI thread.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vlx_desk::files_panel {

// The most files one selection is expanded into.
inline constexpr size_t MAX_SEND_FILES = 10000;

inline constexpr const char* NOTHING_TO_SEND_NOTE = "There was nothing to send in that.";
// "Only the first 10000 files were queued."
std::string left_out_note();

// The path is kept as its bytes rather than as a std::filesystem::path: a
// full plan holds 10000 of them, and a parsed path costs several allocations
// each (it converts implicitly wherever a path is wanted).
struct PlannedFile {
  std::string path;  // as picked, or as the folder listing names it
  std::string name;            // valid UTF-8, "/" between folder levels: "Photos/2024/a.jpg"
  bool operator==(const PlannedFile&) const = default;
};

struct SendPlan {
  std::vector<PlannedFile> files;
  // NOTHING_TO_SEND_NOTE without files; left_out_note() only when some file was left out.
  std::optional<std::string> note;
};

// Expands `picked` in order. A picked file is named after itself; a picked
// folder is walked recursively, each folder's entries sorted by the bytes of
// their names (so "B.txt" comes before "a.txt"), and its files are named
// "{folder}/{levels below}/{file}". A picked link is followed; links inside a
// walked folder are not. Only regular files are taken: folders themselves,
// links inside folders, pipes, sockets and devices add nothing. Names that are
// not valid UTF-8 get U+FFFD in the name; the path keeps the bytes on disk.
// Nothing is removed as a duplicate. At most MAX_SEND_FILES files, the first
// ones in this order. Whatever cannot be read is left out silently.
//
// When `cancel` is given and becomes true, the walk stops soon and the plan is
// incomplete: the caller is expected to drop it.
SendPlan plan_send(const std::vector<std::filesystem::path>& picked, const std::atomic<bool>* cancel = nullptr);

// One plan computed on a thread of its own ("send-plan"). The GUI thread
// starts it and polls it once per frame; destroying the planner cancels the
// walk and waits for the thread, which then ends within one folder entry.
class SendPlanner {
 public:
  explicit SendPlanner(std::vector<std::filesystem::path> picked);
  ~SendPlanner();
  SendPlanner(const SendPlanner&) = delete;
  SendPlanner& operator=(const SendPlanner&) = delete;

  // The plan once the walk has finished (given out once), else nothing.
  std::optional<SendPlan> poll();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace vlx_desk::files_panel
