#include "vl_transfer/bitmap.h"

#include <bit>

#include "vl_core/crypto.h"
#include "vl_core/labels.h"

namespace vl_transfer {

bool ChunkBitmap::is_set(uint32_t i) const {
  if (i >= chunks_) return false;
  return (words_[i / 64] >> (i % 64)) & 1;
}

void ChunkBitmap::set(uint32_t i) {
  if (i < chunks_) words_[i / 64] |= uint64_t{1} << (i % 64);
}

uint32_t ChunkBitmap::count_set() const {
  uint32_t n = 0;
  for (uint64_t w : words_) n += static_cast<uint32_t>(std::popcount(w));
  return n;
}

std::optional<uint32_t> ChunkBitmap::first_missing() const {
  for (size_t k = 0; k < words_.size(); ++k) {
    if (words_[k] == ~uint64_t{0}) continue;
    uint64_t candidate = 64 * uint64_t{k} + static_cast<uint64_t>(std::countr_one(words_[k]));
    if (candidate < chunks_) return static_cast<uint32_t>(candidate);
    return std::nullopt;
  }
  return std::nullopt;
}

bool ChunkBitmap::is_prefix() const {
  for (size_t k = 0; k < words_.size(); ++k) {
    if (words_[k] == ~uint64_t{0}) continue;
    uint64_t first_clear = 64 * uint64_t{k} + static_cast<uint64_t>(std::countr_one(words_[k]));
    for (uint64_t i = first_clear; i < chunks_; ++i)
      if (is_set(static_cast<uint32_t>(i))) return false;
    return true;
  }
  return true;
}

Bytes32 ChunkBitmap::digest() const {
  vl_core::crypto::Blake3 h;
  h.update(vl_core::labels::BITMAP_LABEL);
  uint8_t b[8];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(chunks_ >> (8 * i));
  h.update(std::span<const uint8_t>(b, 4));
  for (uint64_t w : words_) {
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(w >> (8 * i));
    h.update(std::span<const uint8_t>(b, 8));
  }
  return h.finalize();
}

void ChunkBitmap::write_json(vl_core::json::Writer& w) const {
  w.begin_object().member_u("chunks", chunks_).key("words").begin_array();
  for (uint64_t word : words_) w.number(word);
  w.end_array().end_object();
}

vl_core::json::JResult<ChunkBitmap> ChunkBitmap::read_json(vl_core::json::Value& v) {
  namespace json = vl_core::json;
  static constexpr json::Field kFields[] = {{"chunks"}, {"words"}};
  ChunkBitmap out;
  auto st = json::read_record(std::move(v), kFields, "struct ChunkBitmap", "struct ChunkBitmap with 2 elements",
                              [&](size_t i, json::Value& f) -> json::JStatus {
                                if (i == 0) {
                                  auto n = json::read_u32(f);
                                  if (!n) return vl_core::fail(std::move(n).error());
                                  out.chunks_ = *n;
                                  return vl_core::ok_unit;
                                }
                                auto words = json::read_list<uint64_t>(
                                    f, [](json::Value& e) { return json::read_u64(e); });
                                if (!words) return vl_core::fail(std::move(words).error());
                                out.words_ = std::move(words).value();
                                return vl_core::ok_unit;
                              });
  if (!st) return vl_core::fail(std::move(st).error());
  // The invariant guards every later index into the words.
  if (out.words_.size() != (uint64_t{out.chunks_} + 63) / 64)
    return json::error("bitmap words do not fit its chunk count");
  if (out.chunks_ % 64 != 0 && !out.words_.empty() && (out.words_.back() >> (out.chunks_ % 64)) != 0)
    return json::error("bitmap has bits past its chunk count");
  return out;
}

}  // namespace vl_transfer
