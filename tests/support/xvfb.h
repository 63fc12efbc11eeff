#pragma once
// A private X server for one test process: Xvfb on a display number it picks
// itself (-displayfd), reachable only through its local socket. DISPLAY points
// at it while the object lives and is put back afterwards.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vl_test {

class Xvfb {
 public:
  // Starts Xvfb with one screen of width x height at depth 24 and waits until
  // it accepts clients. Throws std::runtime_error when it cannot start.
  // `extra` goes on Xvfb's command line after our own arguments (for example
  // "-extension", "MIT-SHM" for a server without shared memory).
  explicit Xvfb(int width = 1280, int height = 800, std::vector<std::string> extra = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N"
  const std::string& display() const { return display_; }
  // The server's process, for a test that stops or ends it.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::optional<std::string> old_display_;
};

// Runs a command line through /bin/sh with DISPLAY as it is now; its exit
// status (or -1), and what it printed on stdout.
int run_command(const std::string& command, std::string* out = nullptr);

}  // namespace vl_test
