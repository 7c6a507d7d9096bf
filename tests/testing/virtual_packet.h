// A packet that exists only as a description: some bytes, a run of filler
// bytes of any length, and more bytes. A stream reader reads it through the
// source's operations, so that offsets past 2 and 4 GiB are tried without
// such a file on the disk.
#pragma once

#include <cstdint>
#include <string>

#include "packet/stream_reader.h"

namespace ulvane::testing {

struct VirtualPacket {
  std::string before, after;
  int64_t filler = 0;  // bytes of filler_byte between before and after
  char filler_byte = 'x';
  int64_t pos = 0;

  int64_t size() const { return static_cast<int64_t>(before.size()) + filler + static_cast<int64_t>(after.size()); }
  // Makes source read this packet; call after the reader's prepare.
  void attach(StreamSource& source);
};

}  // namespace ulvane::testing
