#pragma once
// One LZ4 block from outside, read without trusting it: the block's
// sequences are walked before any output is made, so a caller learns what
// the block decodes to (or what is wrong with it) before it sets memory
// aside. The transfer chunks and the remote picture's tiles share this one
// set of rules.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "vl_core/result.h"

namespace vl_core {

// The number of bytes the block decodes to, at most `capacity`, found
// without writing anything. Fails with the reason: "expected another byte,
// found none", "literal is out of bounds of the input", "0 is not a valid
// match offset", "the offset to copy is not contained in the decompressed
// buffer" or "provided output is too small for the decompressed data, actual
// {capacity}, expected {needed}".
[[nodiscard]] Result<size_t, std::string> lz4_block_length(std::span<const uint8_t> block,
                                                           size_t capacity);

// Whether the block walks to its end in bounds with every match inside what
// came before it (and so no match offset of 0).
bool lz4_offsets_sound(std::span<const uint8_t> block);

// Decodes a block that lz4_block_length measured as `len` bytes into
// dst[0, len). A plain decoder for the blocks that liblz4 refuses for the
// room it wants near the end of a block, which the format itself does not
// ask for; a `len` other than the measured one is a broken invariant.
void lz4_block_decode(std::span<const uint8_t> block, uint8_t* dst, size_t len);

}  // namespace vl_core
