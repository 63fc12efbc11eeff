#pragma once
// Every fixed value that two installations must agree on and that is ours to
// choose: domain labels hashed before their input, and the reduction of a key
// digest to a device ID. Changing any of them breaks interoperation.
#include <cstdint>
#include <string_view>

namespace vl_core::labels {

// Verification code of a connection (10 bytes).
inline constexpr std::string_view SAS_LABEL = "vorlan-sas";
// File fingerprint (18 bytes).
inline constexpr std::string_view FINGERPRINT_LABEL = "vorlan-fingerprint";
// Resume token (13 bytes).
inline constexpr std::string_view RESUME_LABEL = "vorlan-resume";
// Chunk bitmap digest (13 bytes).
inline constexpr std::string_view BITMAP_LABEL = "vorlan-bitmap";

static_assert(SAS_LABEL.size() == 10);
static_assert(FINGERPRINT_LABEL.size() == 18);
static_assert(RESUME_LABEL.size() == 13);
static_assert(BITMAP_LABEL.size() == 13);

// A device ID from the BLAKE3 digest of a public key: the first eight digest
// bytes as a little-endian u64, reduced into 100000000..=999999999.
inline constexpr uint64_t DEVICE_ID_BASE = 100000000;
inline constexpr uint64_t DEVICE_ID_SPAN = 900000000;

}  // namespace vl_core::labels
