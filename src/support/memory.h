// allocate and release: the one place where memory is asked for, so that a
// shortage is reported with ESL001 and never crashes the run.
#pragma once

#include <cstddef>
#include <memory>

namespace ulvane {

// Returns a block of size bytes, or nullptr. A shortage for more than 0 bytes
// posts ESL001; a request for 0 bytes returns nullptr and posts nothing.
[[nodiscard]] void* allocate(size_t size);
void release(void* block);

// A block from allocate that gives itself back.
struct Release {
  void operator()(void* block) const { release(block); }
};
template <typename T>
using Allocated = std::unique_ptr<T, Release>;

template <typename T>
Allocated<T> allocate_owned(size_t size) {
  return Allocated<T>(static_cast<T*>(allocate(size)));
}

}  // namespace ulvane
