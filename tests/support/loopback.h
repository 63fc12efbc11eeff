#pragma once
// Test data that several tests share.
#include <random>
#include <string>

namespace vl_test {

// Reproducible incompressible bytes.
inline std::string random_string(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

}  // namespace vl_test
