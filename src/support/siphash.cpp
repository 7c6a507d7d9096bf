/*
 * Gathers input into little-endian 64-bit words and mixes them into four state words, so the
 * result depends on the bytes and not on how callers split them. An update first completes the
 * word held in tail_, then compresses whole words straight from the buffer and keeps up to seven
 * bytes for the next call. Both finish calls change the state in place, so an object gives one
 * result and takes no input afterwards.
 */
#include "support/siphash.h"

#include <bit>

namespace ulvane {

namespace {

inline uint64_t load64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

SipHash::SipHash(uint64_t k0, uint64_t k1, bool wide)
    : v0_(k0 ^ 0x736f6d6570736575ull),
      v1_(k1 ^ 0x646f72616e646f6dull),
      v2_(k0 ^ 0x6c7967656e657261ull),
      v3_(k1 ^ 0x7465646279746573ull) {
  if (wide) v1_ ^= 0xee;
}

#define ULVANE_SIPROUND                                                         \
  do {                                                                          \
    v0_ += v1_; v1_ = std::rotl(v1_, 13); v1_ ^= v0_; v0_ = std::rotl(v0_, 32); \
    v2_ += v3_; v3_ = std::rotl(v3_, 16); v3_ ^= v2_;                           \
    v0_ += v3_; v3_ = std::rotl(v3_, 21); v3_ ^= v0_;                           \
    v2_ += v1_; v1_ = std::rotl(v1_, 17); v1_ ^= v2_; v2_ = std::rotl(v2_, 32); \
  } while (0)

void SipHash::compress(uint64_t m) {
  v3_ ^= m;
  ULVANE_SIPROUND;
  ULVANE_SIPROUND;
  v0_ ^= m;
}

void SipHash::update(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  length_ += size;
  // Complete a word begun by an earlier piece.
  while (tail_size_ != 0 && size != 0) {
    tail_ |= static_cast<uint64_t>(*p++) << (8 * tail_size_);
    --size;
    if (++tail_size_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_size_ = 0;
    }
  }
  // Either tail_size_ is 0 here or the input is used up, so a whole word never lands on a partial
  // one.
  for (; size >= 8; p += 8, size -= 8) compress(load64(p));
  for (; size != 0; --size) tail_ |= static_cast<uint64_t>(*p++) << (8 * tail_size_++);
}

void SipHash::update_u64(uint64_t v) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
  update(bytes, sizeof bytes);
}

void SipHash::finish_rounds(uint64_t final_xor) {
  // The length's low byte takes the top byte, which at most seven tail bytes leave free: after 10
  // bytes, tail_ holds 2 and the top byte is 10.
  compress(tail_ | (length_ << 56));
  v2_ ^= final_xor;
  for (int i = 0; i < 4; ++i) ULVANE_SIPROUND;
}

uint64_t SipHash::finish64() {
  finish_rounds(0xff);
  return v0_ ^ v1_ ^ v2_ ^ v3_;
}

Hash128 SipHash::finish128() {
  finish_rounds(0xee);
  Hash128 out;
  out.lo = v0_ ^ v1_ ^ v2_ ^ v3_;
  v1_ ^= 0xdd;
  for (int i = 0; i < 4; ++i) ULVANE_SIPROUND;
  out.hi = v0_ ^ v1_ ^ v2_ ^ v3_;
  return out;
}

#undef ULVANE_SIPROUND

}  // namespace ulvane
