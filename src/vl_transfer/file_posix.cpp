// Linux layer of the transfer engine's file calls.
#include <fcntl.h>
#include <sys/file.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "vl_transfer/file.h"

namespace vl_transfer {
namespace {

IoError last_error() { return IoError::os(errno); }

// Repeats `step(done)` until `total` bytes moved: interrupted calls are
// retried, a call that moves nothing fails with `zero_text`.
template <typename Step>
IoStatus transfer_all(size_t total, const char* zero_text, Step step) {
  size_t done = 0;
  while (done < total) {
    const ssize_t n = step(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return vl_core::fail(last_error());
    }
    if (n == 0) return vl_core::fail(IoError::custom(zero_text));
    done += static_cast<size_t>(n);
  }
  return vl_core::ok_unit;
}

FileMeta meta_from(const struct stat& st) {
  FileMeta m;
  m.size = static_cast<uint64_t>(st.st_size);
  m.device = static_cast<uint64_t>(st.st_dev);
  m.inode = static_cast<uint64_t>(st.st_ino);
  m.links = static_cast<uint64_t>(st.st_nlink);
  m.regular = S_ISREG(st.st_mode);
  if (st.st_mtim.tv_sec >= 0)
    m.mtime_ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                 static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  return m;
}

}  // namespace

File::~File() { close(); }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void File::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

int open_flags(File::Mode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case File::Mode::Read: flags |= O_RDONLY; break;
    case File::Mode::ReadWrite: flags |= O_RDWR | O_CREAT; break;
    case File::Mode::WriteTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case File::Mode::ReadWriteExisting: flags |= O_RDWR; break;
    case File::Mode::ReadWriteNew: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    case File::Mode::WriteNew: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
  }
  return flags;
}

IoResult<int> open_at(int dir, const char* name, int flags) {
  int fd;
  do fd = ::openat(dir, name, flags, 0644);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return vl_core::fail(last_error());
  return fd;
}

}  // namespace

IoResult<File> File::open(const std::filesystem::path& p, Mode mode) {
  VL_TRY(int fd, open_at(AT_FDCWD, p.c_str(), open_flags(mode)));
  return File(fd);
}

IoResult<FileMeta> File::metadata() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return vl_core::fail(last_error());
  return meta_from(st);
}

IoResult<uint64_t> File::position() const {
  off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return vl_core::fail(last_error());
  return static_cast<uint64_t>(at);
}

IoStatus File::seek(uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return vl_core::fail(last_error());
  return vl_core::ok_unit;
}

IoResult<size_t> File::read_some(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return vl_core::fail(last_error());
  }
}

IoStatus File::read_exact(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = read_some(buf.subspan(done));
    if (!n) return vl_core::fail(n.error());
    if (*n == 0) return vl_core::fail(IoError::custom(FILL_BUFFER_EOF));
    done += *n;
  }
  return vl_core::ok_unit;
}

IoStatus File::read_exact_at(std::span<uint8_t> buf, uint64_t offset) const {
  return transfer_all(buf.size(), SHORT_READ, [&](size_t done) {
    return ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
  });
}

IoStatus File::write_all_at(std::span<const uint8_t> buf, uint64_t offset) {
  return transfer_all(buf.size(), WRITE_AT_ZERO, [&](size_t done) {
    return ::pwrite(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
  });
}

IoStatus File::write_all(std::span<const uint8_t> buf) {
  return transfer_all(buf.size(), WRITE_ZERO,
                      [&](size_t done) { return ::write(fd_, buf.data() + done, buf.size() - done); });
}

IoStatus File::set_len(uint64_t len) {
  // ftruncate leaves the grown range as a hole: the file is sparse already.
  int r;
  do r = ::ftruncate(fd_, static_cast<off_t>(len));
  while (r != 0 && errno == EINTR);
  if (r != 0) return vl_core::fail(last_error());
  return vl_core::ok_unit;
}

IoStatus File::sync_all() {
  if (::fsync(fd_) != 0) return vl_core::fail(last_error());
  return vl_core::ok_unit;
}

IoStatus File::sync_data() {
  if (::fdatasync(fd_) != 0) return vl_core::fail(last_error());
  return vl_core::ok_unit;
}

IoStatus File::try_lock() {
  int r;
  do r = ::flock(fd_, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  if (r != 0) return vl_core::fail(last_error());
  return vl_core::ok_unit;
}

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

Dir& Dir::operator=(Dir&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

IoResult<Dir> Dir::open_or_create(const std::filesystem::path& p) {
  const auto folder = p.empty() ? std::filesystem::path(".") : p;
  VL_TRY_STATUS(create_dirs(folder));
  VL_TRY(int fd, open_at(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return Dir(fd, p);
}

IoResult<Dir> Dir::child(const std::string& name) const {
  if (::mkdirat(fd_, name.c_str(), 0755) != 0 && errno != EEXIST) return vl_core::fail(last_error());
  auto fd = open_at(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!fd) {
    // With O_DIRECTORY a link reads as "not a folder"; say what it is.
    struct stat st;
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return vl_core::fail(IoError::os(ELOOP));
    return vl_core::fail(fd.error());
  }
  return Dir(*fd, path_ / name);
}

IoResult<File> Dir::open_file(const std::string& name, File::Mode mode) const {
  // Non-blocking so that a pipe planted at the name cannot hold the open.
  const int extra = mode == File::Mode::Read ? O_NONBLOCK : 0;
  VL_TRY(int fd, open_at(fd_, name.c_str(), open_flags(mode) | O_NOFOLLOW | extra));
  return File(fd);
}

IoResult<FileMeta> Dir::stat(const std::string& name) const {
  struct stat st;
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return vl_core::fail(last_error());
  return meta_from(st);
}

IoResult<FileMeta> Dir::identity() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return vl_core::fail(last_error());
  return meta_from(st);
}

IoStatus Dir::remove(const std::string& name) const {
  if (::unlinkat(fd_, name.c_str(), 0) != 0) return vl_core::fail(last_error());
  return vl_core::ok_unit;
}

IoStatus Dir::rename_replace(const std::string& from, const std::string& to) const {
  if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) return vl_core::fail(last_error());
  return vl_core::ok_unit;
}

IoStatus Dir::rename_no_replace(const std::string& from, const std::string& to) const {
  if (::renameat2(fd_, from.c_str(), fd_, to.c_str(), RENAME_NOREPLACE) == 0) return vl_core::ok_unit;
  if (errno != EINVAL && errno != ENOSYS) return vl_core::fail(last_error());
  // File systems without the flag: a hard link also refuses a taken name.
  if (::linkat(fd_, from.c_str(), fd_, to.c_str(), 0) != 0) return vl_core::fail(last_error());
  ::unlinkat(fd_, from.c_str(), 0);
  return vl_core::ok_unit;
}

void Dir::sync() const { (void)::fsync(fd_); }

IoResult<File> Dir::open_unnamed() const {
  VL_TRY(int fd, open_at(fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC));
  return File(fd);
}

IoStatus Dir::link_no_replace(const File& f, const std::string& name) const {
  // Through the descriptor's entry in /proc, which any user may link; a
  // link from the descriptor itself needs a privilege, so it is the way
  // only where /proc is missing.
  const std::string own = "/proc/self/fd/" + std::to_string(f.fd_);
  if (::linkat(AT_FDCWD, own.c_str(), fd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return vl_core::ok_unit;
  if (errno != ENOENT || ::access("/proc/self/fd", F_OK) == 0) return vl_core::fail(last_error());
  if (::linkat(f.fd_, "", fd_, name.c_str(), AT_EMPTY_PATH) != 0) return vl_core::fail(last_error());
  return vl_core::ok_unit;
}

IoResult<FileMeta> metadata_of(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return vl_core::fail(last_error());
  return meta_from(st);
}

IoStatus remove_file(const std::filesystem::path& p) {
  if (::unlink(p.c_str()) != 0) return vl_core::fail(last_error());
  return vl_core::ok_unit;
}

IoStatus rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return vl_core::fail(last_error());
  return vl_core::ok_unit;
}

IoStatus rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return vl_core::ok_unit;
  if (errno != EINVAL && errno != ENOSYS) return vl_core::fail(last_error());
  // File systems without the flag: a hard link also refuses a taken name.
  if (::link(from.c_str(), to.c_str()) != 0) return vl_core::fail(last_error());
  ::unlink(from.c_str());
  return vl_core::ok_unit;
}

bool is_exists_error(const IoError& e) { return e.code() == EEXIST; }
bool is_not_found_error(const IoError& e) { return e.code() == ENOENT; }
bool is_link_error(const IoError& e) { return e.code() == ELOOP; }
bool is_busy_error(const IoError& e) { return e.code() == EWOULDBLOCK; }

IoStatus create_dirs(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  if (ec) return vl_core::fail(IoError::os(ec.value()));
  return vl_core::ok_unit;
}

void flush_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace vl_transfer
