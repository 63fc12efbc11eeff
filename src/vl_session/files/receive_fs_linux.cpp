#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "vl_session/files/receive_fs.h"

namespace vl_session::files {

using vl_core::AnyError;

namespace {
AnyError os_error(int code) { return AnyError(std::system_category().message(code) + " (os error " + std::to_string(code) + ")"); }
}  // namespace

DirHandle& DirHandle::operator=(DirHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}
DirHandle::~DirHandle() {
  if (fd_ >= 0) ::close(fd_);
}

WriteHandle& WriteHandle::operator=(WriteHandle&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}
WriteHandle::~WriteHandle() { close(); }
void WriteHandle::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

vl_core::Status<AnyError> WriteHandle::write_all(std::span<const uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return vl_core::fail(os_error(errno));
    if (n == 0) return vl_core::fail(AnyError("failed to write whole buffer"));
    data = data.subspan(static_cast<size_t>(n));
  }
  return vl_core::ok_unit;
}

vl_core::Status<AnyError> WriteHandle::sync() {
  if (::fsync(fd_) != 0) return vl_core::fail(os_error(errno));
  return vl_core::ok_unit;
}

vl_core::Result<DirHandle, AnyError> open_levels(const std::filesystem::path& base,
                                                 const std::vector<std::string>& levels) {
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  DirHandle dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd() < 0) return vl_core::fail(AnyError::caused_by("cannot create " + base.string(), os_error(errno)));
  std::filesystem::path shown = base;
  for (const auto& level : levels) {
    shown /= level;
    if (::mkdirat(dir.fd(), level.c_str(), 0755) != 0 && errno != EEXIST)
      return vl_core::fail(AnyError::caused_by("cannot create " + shown.string(), os_error(errno)));
    // A link planted under the receive folder is refused (ELOOP/ENOTDIR), never followed.
    DirHandle next(::openat(dir.fd(), level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd() < 0) return vl_core::fail(AnyError::caused_by("cannot create " + shown.string(), os_error(errno)));
    dir = std::move(next);
  }
  return dir;
}

bool name_free(const DirHandle& dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
}

vl_core::Result<WriteHandle, AnyError> create_new(const DirHandle& dir, const std::string& name) {
  const int fd = ::openat(dir.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return vl_core::fail(os_error(errno));
  return WriteHandle(fd);
}

vl_core::Status<AnyError> rename_no_replace(const DirHandle& dir, const std::string& from, const std::string& to,
                                            bool& taken) {
  taken = false;
  if (::renameat2(dir.fd(), from.c_str(), dir.fd(), to.c_str(), RENAME_NOREPLACE) == 0) return vl_core::ok_unit;
  taken = errno == EEXIST;
  return vl_core::fail(os_error(errno));
}

void remove_name(const DirHandle& dir, const std::string& name) { ::unlinkat(dir.fd(), name.c_str(), 0); }

}  // namespace vl_session::files
