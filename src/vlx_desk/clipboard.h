#pragma once
// Clipboard text of other programs, read off the GUI thread: an owner that
// never answers must not freeze the windows. Paste reads the cached text.
#include <memory>
#include <string>

namespace vlx_desk {

class ClipboardReader {
 public:
  virtual ~ClipboardReader() = default;
  // The text of the last read that succeeded (empty before any).
  virtual std::string text() = 0;
  // Asks for a new read in the background; returns at once.
  virtual void refresh() = 0;

  // The process's reader for this platform, made on first use.
  static ClipboardReader& shared();
};

}  // namespace vlx_desk
