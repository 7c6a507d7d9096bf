// The first block of an opened message's bytes, taken with one read when the
// message is opened, so that its header, control information and the start of
// its text are served from memory. Bytes behind the block are read from the
// file when they are asked for.
//
// The buffer belongs to the message handle (message_buffer in area_ops.h) and
// is reused by every message opened through it. A message rewritten through
// its handle keeps its block up to date; a file changed by another program
// while the message is open may be seen partly as it was.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ulvane::msgapi {

struct MessageBlock {
  static constexpr size_t kSize = 16384;

  unsigned char* bytes = nullptr;  // kSize bytes
  uint64_t start = 0;              // file offset of bytes[0]
  size_t length = 0;               // bytes held
  bool file_ends = false;          // the file ends at start + length

  uint64_t end() const { return start + length; }
};

// Reads up to want bytes (at most kSize) at offset into block->bytes with one
// request. False on a read error (then the block holds nothing).
bool load_block(int fd, uint64_t offset, size_t want, MessageBlock* block);

// Copies up to size bytes at file offset into out: what lies in the block
// from it, the rest from the file, which is not asked once the block shows
// where it ends. Returns the bytes copied (fewer at the end of the file) or -1.
int64_t read_through(const MessageBlock& block, int fd, uint64_t offset, void* out, size_t size);

}  // namespace ulvane::msgapi
