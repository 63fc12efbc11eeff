#pragma once
// Whole files as text, for tests that build small trees.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vl_test {

// Writes `content` to `p`, creating its folders; gives `p` back.
inline std::filesystem::path write_text(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  return p;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vl_test
