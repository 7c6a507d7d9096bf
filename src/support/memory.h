// allocate and release: the one place where memory is asked for, so that a
// shortage is reported with ESL001 and never crashes the run.
#pragma once

#include <cstddef>

namespace ulvane {

// Returns a block of size bytes, or nullptr. A shortage for more than 0 bytes
// posts ESL001; a request for 0 bytes returns nullptr and posts nothing.
[[nodiscard]] void* allocate(size_t size);
void release(void* block);

}  // namespace ulvane
