#pragma once
// Every heap byte of a test process, counted through replacements of the
// plain operator new and delete (heap_count.cpp). A test executable that
// compiles heap_count.cpp counts all of its threads' allocations, both ends
// of a session included, so its tests run alone in an executable of their own.
#include <cstdint>

namespace vl_test::heap {

// Bytes held now, as the allocator sized each block.
int64_t live();
// The most held at once since the last `restart_peak`.
int64_t peak();
// Starts the peak afresh from what is held now; returns that.
int64_t restart_peak();

}  // namespace vl_test::heap
