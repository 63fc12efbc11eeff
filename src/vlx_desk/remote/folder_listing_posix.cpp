#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "vlx_desk/remote/folder_listing.h"

namespace vlx_desk::files_panel {

namespace {

using Type = FolderEntry::Type;

Type from_mode(mode_t m) {
  if (S_ISREG(m)) return Type::File;
  if (S_ISDIR(m)) return Type::Folder;
  if (S_ISLNK(m)) return Type::Link;
  return Type::Other;
}

}  // namespace

bool list_folder(const std::string& path, LastLink last, std::vector<FolderEntry>& out) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (last == LastLink::Refuse ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  while (const dirent* e = ::readdir(dir)) {
    const char* n = e->d_name;
    if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
    Type t = Type::Other;
    switch (e->d_type) {
      case DT_REG: t = Type::File; break;
      case DT_DIR: t = Type::Folder; break;
      case DT_LNK: t = Type::Link; break;
      case DT_UNKNOWN: {
        // Some file systems leave the type out of the listing: ask for it, without following a link.
        struct stat st {};
        if (::fstatat(::dirfd(dir), n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        t = from_mode(st.st_mode);
        break;
      }
      default: break;
    }
    out.push_back({n, t});
  }
  ::closedir(dir);
  return true;
}

}  // namespace vlx_desk::files_panel
