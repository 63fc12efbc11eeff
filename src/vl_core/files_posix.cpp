#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vl_core/crypto.h"
#include "vl_core/files.h"
#include "vl_core/hex.h"

namespace vl_core::files {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes a descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string, std::error_code> read_whole(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(last_error());
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::error_code create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return last_error();
    struct stat st {};
    if (::stat(partial.c_str(), &st) != 0) return last_error();
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

std::error_code replace_private(const std::filesystem::path& path, std::string_view data) {
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  uint8_t nonce[8];
  crypto::random_bytes(nonce);
  const auto tmp = dir / ("." + path.filename().string() + ".tmp-" + hex_encode(nonce));

  Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (f.fd < 0) return last_error();
  auto give_up = [&](std::error_code ec) {
    ::unlink(tmp.c_str());
    return ec;
  };
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(f.fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(last_error());
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(f.fd) != 0) return give_up(last_error());
  if (::close(f.fd) != 0) {
    f.fd = -1;
    return give_up(last_error());
  }
  f.fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return give_up(last_error());
  // The rename itself is made durable by flushing the folder; a failure here
  // leaves a complete file either way.
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) (void)::fsync(d.fd);
  return {};
}

}  // namespace vl_core::files
