// SipHash-2-4 (Aumasson and Bernstein), with 64-bit and 128-bit output, fed
// in pieces of any size. A keyed hash whose output is spread evenly over all
// its bits, so that a 128-bit value can stand for a message in the dupe base.
// Not for secrets: our keys are constants that every run must share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ulvane {

struct Hash128 {
  uint64_t lo = 0;  // the first 8 bytes of the output, little-endian
  uint64_t hi = 0;
  friend bool operator==(const Hash128&, const Hash128&) = default;
};

class SipHash {
 public:
  // k0 and k1: the 16-byte key as two little-endian words. wide: 128-bit output.
  SipHash(uint64_t k0, uint64_t k1, bool wide);

  void update(const void* data, size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // A number as 8 little-endian bytes, for length prefixes.
  void update_u64(uint64_t v);

  // REQUIRES: constructed with wide false. Ends the hash.
  uint64_t finish64();
  // REQUIRES: constructed with wide true. Ends the hash.
  Hash128 finish128();

 private:
  void compress(uint64_t m);
  void finish_rounds(uint64_t final_xor);

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;        // the bytes of an unfinished word, little-endian
  unsigned tail_size_ = 0;   // 0..7
  uint64_t length_ = 0;      // only its low byte enters the hash
};

}  // namespace ulvane
