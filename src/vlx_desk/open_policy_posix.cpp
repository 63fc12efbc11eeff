#include "vlx_desk/open_policy.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <string>
#include <string_view>

namespace vlx_desk {

OpenWay open_way(const std::filesystem::path& file) {
  struct stat st {};
  // lstat: a link is revealed, never followed into something else.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return OpenWay::Reveal;
  if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return OpenWay::Reveal;
  static const std::array<std::string_view, 24> RUNNABLE = {
      ".desktop", ".sh",  ".bash", ".zsh", ".csh",      ".ksh", ".py",  ".pyw", ".pl", ".rb", ".php", ".jar",
      ".exe",     ".msi", ".bat",  ".cmd", ".com",      ".scr", ".lnk", ".run", ".bin", ".appimage", ".deb",
      ".rpm"};
  std::string ext = file.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (std::find(RUNNABLE.begin(), RUNNABLE.end(), ext) != RUNNABLE.end()) return OpenWay::Reveal;
  std::ifstream in(file, std::ios::binary);
  char head[4] = {};
  in.read(head, sizeof head);
  const auto n = in.gcount();
  if (n >= 2 && head[0] == '#' && head[1] == '!') return OpenWay::Reveal;                         // script
  if (n >= 4 && head[0] == '\x7f' && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') return OpenWay::Reveal;  // program
  if (n >= 2 && head[0] == 'M' && head[1] == 'Z') return OpenWay::Reveal;                         // Windows program
  return OpenWay::Open;
}

}  // namespace vlx_desk
