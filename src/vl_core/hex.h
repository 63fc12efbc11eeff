#pragma once
// Lower-case hexadecimal text of bytes, and its strict reading.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vl_core {

std::string hex_encode(std::span<const uint8_t> bytes);
// Even length, every pair two hex digits of either case; else nullopt.
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);
// Exactly 64 hex digits of either case; else nullopt.
std::optional<std::array<uint8_t, 32>> hex_decode32(std::string_view text);

}  // namespace vl_core
