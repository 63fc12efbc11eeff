// Opening the shared file without following links: each folder below the
// shared folder is opened with O_NOFOLLOW relative to its parent.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "vl_session/agent/shared_file.h"

namespace vl_session::agent {

namespace fs = std::filesystem;
using vl_core::AnyError;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace

OpenSharedFile::~OpenSharedFile() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path OpenSharedFile::stable_path() const { return fs::path("/proc/self/fd") / std::to_string(fd_); }

vl_transfer::Result<vl_transfer::File> OpenSharedFile::reader() const {
  // Through the descriptor's own entry: the same file, with a position of its own.
  auto f = vl_transfer::File::open(stable_path(), vl_transfer::File::Mode::Read);
  if (!f) return vl_core::fail(vl_transfer::Error::io_at(path_, f.error()));
  return std::move(f).value();
}

uint64_t OpenSharedFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

vl_core::Result<OpenSharedFile, AnyError> open_shared_file(const fs::path& folder, const fs::path& resolved) {
  auto refuse = [] { return vl_core::fail(AnyError("requested path is not a shared file")); };
  std::error_code ec;
  const fs::path base = fs::canonical(folder, ec);
  if (ec) return vl_core::fail(AnyError(ec.message()));
  const fs::path rel = resolved.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return refuse();

  Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return vl_core::fail(AnyError(std::error_code(errno, std::system_category()).message()));
  std::vector<fs::path> parts(rel.begin(), rel.end());
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "." || parts[i] == "..") return refuse();
    int next = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return refuse();
    dir.reset(next);
  }
  if (parts.back() == "." || parts.back() == "..") return refuse();
  Fd file(::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return refuse();
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse();
  // Reads block normally from here on.
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  return OpenSharedFile(file.release(), resolved);
}

}  // namespace vl_session::agent
