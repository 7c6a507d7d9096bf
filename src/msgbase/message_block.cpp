/*
 * Serves a message's first bytes from memory: load_block fills the block with one read, and
 * read_through copies from it, turning to the file for the rest.
 */
#include "msgbase/message_block.h"

#include <algorithm>
#include <cstring>

#include "support/platform.h"

namespace ulvane::msgapi {

bool load_block(int fd, uint64_t offset, size_t want, MessageBlock* block) {
  want = std::min(want, MessageBlock::kSize);
  block->start = offset;
  // Emptied before the read, so a failure leaves no earlier bytes counted as held.
  block->length = 0;
  block->file_ends = false;
  int64_t n = platform::read_at_most(fd, offset, block->bytes, want);
  if (n < 0) return false;
  block->length = static_cast<size_t>(n);
  // A short read of a regular file stopped at its end.
  block->file_ends = block->length < want;
  return true;
}

int64_t read_through(const MessageBlock& block, int fd, uint64_t offset, void* out, size_t size) {
  auto* to = static_cast<unsigned char*>(out);
  size_t done = 0;
  if (offset >= block.start && offset < block.end()) {
    // With 100 bytes held from offset 0, a request for 20 at 90 takes 10 here.
    done = static_cast<size_t>(std::min<uint64_t>(size, block.end() - offset));
    std::memcpy(to, block.bytes + (offset - block.start), done);
  }
  if (done == size) return static_cast<int64_t>(done);
  uint64_t at = offset + done;
  // Nothing lies behind a block that reaches the file's end; an offset before start must still be
  // read.
  if (block.file_ends && at >= block.start) return static_cast<int64_t>(done);
  int64_t n = platform::read_at(fd, at, to + done, size - done);
  if (n < 0) return -1;
  return static_cast<int64_t>(done) + n;
}

}  // namespace ulvane::msgapi
