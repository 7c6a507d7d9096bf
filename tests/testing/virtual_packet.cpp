/*
 * Serves reads from three regions laid end to end, of which only the outer two are held in memory.
 * The stream operations get the packet back through the context pointer and share its pos, which
 * seek sets and read advances.
 */
#include "testing/virtual_packet.h"

#include <algorithm>
#include <cstring>

namespace ulvane::testing {

namespace {

VirtualPacket& as_packet(void* context) { return *static_cast<VirtualPacket*>(context); }

bool open(void*) { return true; }
void close(void*) {}

bool seek(void* context, int64_t offset) {
  as_packet(context).pos = offset;
  return true;
}

size_t read(void* context, void* destination, size_t count) {
  VirtualPacket& v = as_packet(context);
  char* to = static_cast<char*>(destination);
  const int64_t filler_start = static_cast<int64_t>(v.before.size());
  const int64_t after_start = filler_start + v.filler;
  size_t done = 0;
  // Each pass copies from one region and stops at its end. With 58 bytes before the filler,
  // reading 10 from offset 50 takes 8 bytes and then 2 of filler. A position outside the packet
  // reads 0 bytes.
  while (done < count && v.pos >= 0 && v.pos < v.size()) {
    const int64_t want = static_cast<int64_t>(count - done);
    size_t n;
    if (v.pos < filler_start) {
      n = static_cast<size_t>(std::min(want, filler_start - v.pos));
      std::memcpy(to + done, v.before.data() + v.pos, n);
    } else if (v.pos < after_start) {
      n = static_cast<size_t>(std::min(want, after_start - v.pos));
      std::memset(to + done, v.filler_byte, n);
    } else {
      n = static_cast<size_t>(std::min(want, v.size() - v.pos));
      std::memcpy(to + done, v.after.data() + (v.pos - after_start), n);
    }
    done += n;
    v.pos += static_cast<int64_t>(n);
  }
  return done;
}

}  // namespace

void VirtualPacket::attach(StreamSource& source) {
  // The source keeps a plain pointer, so the packet must stay in place while it is read.
  source.context = this;
  source.open = open;
  source.close = close;
  source.seek = seek;
  source.read = read;
}

}  // namespace ulvane::testing
