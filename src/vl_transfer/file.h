#pragma once
// The file calls of the transfer engine: an open file with positional and
// sequential I/O that retries interrupted calls, plus the few path operations
// the partial file needs. One platform implementation lives in file_posix.cpp.
#include <cstdint>
#include <filesystem>
#include <span>

#include "vl_transfer/error.h"

namespace vl_transfer {

struct FileMeta {
  uint64_t size = 0;
  // Last write, nanoseconds since 1970-01-01 UTC; 0 for earlier times.
  unsigned __int128 mtime_ns = 0;
  // Which file this is, and whether it is a plain file with one name.
  uint64_t device = 0, inode = 0;
  uint64_t links = 0;
  bool regular = false;
  bool same_file(const FileMeta& o) const { return device == o.device && inode == o.inode; }
};

class File {
 public:
  enum class Mode {
    Read,            // existing file, read only
    ReadWrite,       // read and write, created when absent, content kept
    WriteTruncate,   // write only, created or truncated
    ReadWriteExisting,  // read and write, an existing file only
    ReadWriteNew,    // read and write, created; an existing name fails
    WriteNew,        // write only, created; an existing name fails
  };

  File() = default;
  ~File();
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  [[nodiscard]] static IoResult<File> open(const std::filesystem::path& p, Mode mode);
  bool is_open() const { return fd_ >= 0; }
  void close();

  [[nodiscard]] IoResult<FileMeta> metadata() const;
  [[nodiscard]] IoResult<uint64_t> position() const;
  [[nodiscard]] IoStatus seek(uint64_t offset);
  // One read at the current position; 0 at the end of the file.
  [[nodiscard]] IoResult<size_t> read_some(std::span<uint8_t> buf);
  // Fills buf from the current position; an early end is FILL_BUFFER_EOF.
  [[nodiscard]] IoStatus read_exact(std::span<uint8_t> buf);
  // Fills buf from offset; an early end is SHORT_READ.
  [[nodiscard]] IoStatus read_exact_at(std::span<uint8_t> buf, uint64_t offset) const;
  // Writes all of buf at offset; a write of 0 bytes is WRITE_AT_ZERO.
  [[nodiscard]] IoStatus write_all_at(std::span<const uint8_t> buf, uint64_t offset);
  // Writes all of buf at the current position; a write of 0 bytes is WRITE_ZERO.
  [[nodiscard]] IoStatus write_all(std::span<const uint8_t> buf);
  // Sets the length; growing leaves a hole that takes no disk space.
  [[nodiscard]] IoStatus set_len(uint64_t len);
  // Data and metadata reach the disk.
  [[nodiscard]] IoStatus sync_all();
  // Data (and the metadata needed to read it back) reach the disk.
  [[nodiscard]] IoStatus sync_data();
  // An exclusive advisory lock held until the file is closed; taken by
  // another open of the file (in any process) it fails with is_busy_error.
  [[nodiscard]] IoStatus try_lock();

 private:
  friend class Dir;
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// An open folder through which names are resolved one component at a time,
// never following a link at a name of its own. Names are single components.
class Dir {
 public:
  Dir() = default;
  ~Dir();
  Dir(Dir&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  Dir& operator=(Dir&& o) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  // A folder the caller names, created with its missing parents; links in
  // this path are the caller's own and are followed.
  [[nodiscard]] static IoResult<Dir> open_or_create(const std::filesystem::path& p);
  // A child folder, created when absent. A link there fails with ELOOP
  // (is_link_error), a file with ENOTDIR.
  [[nodiscard]] IoResult<Dir> child(const std::string& name) const;

  // Every open refuses a link at `name`.
  [[nodiscard]] IoResult<File> open_file(const std::string& name, File::Mode mode) const;
  // Metadata of the name itself (a link is reported as a link, not followed).
  [[nodiscard]] IoResult<FileMeta> stat(const std::string& name) const;
  [[nodiscard]] IoStatus remove(const std::string& name) const;
  [[nodiscard]] IoStatus rename_replace(const std::string& from, const std::string& to) const;
  // A taken target fails with is_exists_error; a link there counts as taken.
  [[nodiscard]] IoStatus rename_no_replace(const std::string& from, const std::string& to) const;
  // Makes renames inside the folder durable; failures are ignored.
  void sync() const;
  // A new file in this folder without a name, open for reading and writing:
  // nothing of it can be seen or opened by name until `link_no_replace`
  // names it, and it vanishes with its descriptor if that never happens.
  // Fails on file systems without such files.
  [[nodiscard]] IoResult<File> open_unnamed() const;
  // Names an open file (one of `open_unnamed`) in this folder; a taken name
  // fails with is_exists_error and is left alone.
  [[nodiscard]] IoStatus link_no_replace(const File& f, const std::string& name) const;
  [[nodiscard]] IoResult<FileMeta> identity() const;

  // The folder's path as the caller gave it, for texts.
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  Dir(int fd, std::filesystem::path p) : fd_(fd), path_(std::move(p)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Metadata of a path (links followed).
[[nodiscard]] IoResult<FileMeta> metadata_of(const std::filesystem::path& p);
// Deletes a file; a missing file is an error with the system's code.
[[nodiscard]] IoStatus remove_file(const std::filesystem::path& p);
// Renames, replacing a file of the target name.
[[nodiscard]] IoStatus rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames only when the target does not exist; a taken target fails with
// the system's "file exists" code (see is_exists_error).
[[nodiscard]] IoStatus rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
bool is_exists_error(const IoError& e);
bool is_not_found_error(const IoError& e);
bool is_link_error(const IoError& e);
bool is_busy_error(const IoError& e);
// Creates a folder and its missing parents.
[[nodiscard]] IoStatus create_dirs(const std::filesystem::path& p);
// Makes a rename inside the folder durable; failures are ignored.
void flush_dir(const std::filesystem::path& dir);

}  // namespace vl_transfer
