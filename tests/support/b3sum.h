#pragma once
// The BLAKE3 hash of a file as the independent `b3sum` tool computes it.
#include <cstdio>
#include <filesystem>
#include <string>

namespace vl_test {

inline std::string b3sum(const std::filesystem::path& p) {
  std::string cmd = "b3sum --no-names '" + p.string() + "'";
  FILE* f = popen(cmd.c_str(), "r");
  char buf[128] = {};
  size_t n = f ? fread(buf, 1, sizeof buf - 1, f) : 0;
  if (f) pclose(f);
  std::string out(buf, n);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace vl_test
