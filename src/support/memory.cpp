/*
 * Hands out malloc blocks that release gives back through free, and posts ESL001 when malloc
 * fails.
 */
#include "support/memory.h"

#include <cstdlib>

#include "support/messages.h"

namespace ulvane {

void* allocate(size_t size) {
  if (size == 0) return nullptr;
  void* block = std::malloc(size);
  if (!block) post_message(code::ESL001, static_cast<unsigned long>(size));
  return block;
}

void release(void* block) { std::free(block); }

}  // namespace ulvane
