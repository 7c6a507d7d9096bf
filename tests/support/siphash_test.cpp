// SipHash-2-4 against the reference vectors (key 00 01 .. 0f, message 00 01
// .. n-1) of both output widths, and the same value whatever the pieces.
#include "support/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace ulvane {
namespace {

// Byte i has the value i, so the 63 bytes at most that are used here stay below the point where
// the cast would wrap.
std::string counting_bytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(i);
  return s;
}

// The key bytes 00 to 0f are read as two little-endian words, so byte 00 is the lowest of kK0 and
// byte 08 the lowest of kK1.
constexpr uint64_t kK0 = 0x0706050403020100ull, kK1 = 0x0f0e0d0c0b0a0908ull;

TEST(SipHash, ReferenceVectors) {
  struct {
    size_t length;
    uint64_t h64, lo, hi;
  } cases[] = {
      {0, 0x726fdb47dd0e0e31, 0xe6a825ba047f81a3, 0x930255c71472f66d},
      {1, 0x74f839c593dc67fd, 0x44af996bd8c187da, 0x45fc229b11597634},
      {7, 0xab0200f58b01d137, 0x53c1dbd8beebf1a1, 0x3982f01fa64ab8c0},
      {8, 0x93f5f5799a932462, 0x61f55862baa9623b, 0xb49714f364e2830f},
      {9, 0x9e0082df0ba9e4b0, 0xabbad90a06994426, 0xed716dbb028b7fc4},
      {15, 0xa129ca6149be45e5, 0x11a8b03399e99354, 0xd9c3cf970fec087e},
      {16, 0x3f2acc7f57c29bdb, 0xbb54b067caa4e26e, 0x77052385bf1533fd},
      {63, 0x958a324ceb064572, 0x4a83502f77d15051, 0x7cbd3f979a063e50},
  };
  // The lengths lie around the 8-byte words that SipHash takes in: 7 fits in the closing word
  // beside the length byte, 8 fills one word and leaves an empty tail, 9 leaves one byte.
  for (const auto& c : cases) {
    std::string m = counting_bytes(c.length);
    SipHash narrow(kK0, kK1, false);
    narrow.update(m);
    EXPECT_EQ(narrow.finish64(), c.h64) << c.length;
    // The width is fixed at construction because it changes the starting state, so the 64-bit
    // value is not half of the wide one.
    SipHash wide(kK0, kK1, true);
    wide.update(m);
    EXPECT_EQ(wide.finish128(), (Hash128{c.lo, c.hi})) << c.length;
  }
}

TEST(SipHash, PiecesOfAnySizeGiveTheSameValue) {
  std::string m = counting_bytes(41);
  SipHash whole(kK0, kK1, true);
  whole.update(m);
  Hash128 expected = whole.finish128();
  // The message is 41 bytes, five words and one byte. With first 3 and second 6 it goes in as 3
  // bytes, 3 bytes and 35 single ones; equal cuts add an empty piece, which must change nothing.
  for (size_t first = 0; first <= m.size(); ++first) {
    for (size_t second = first; second <= m.size(); second += 3) {
      SipHash h(kK0, kK1, true);
      h.update(m.substr(0, first));
      h.update(m.substr(first, second - first));
      for (size_t i = second; i < m.size(); ++i) h.update(m.substr(i, 1));
      ASSERT_EQ(h.finish128(), expected) << first << " " << second;
    }
  }
}

TEST(SipHash, NumbersGoInAsEightLittleEndianBytes) {
  SipHash a(kK0, kK1, false);
  // The lowest byte, 00, goes in first, which gives the bytes 00 to 07 of counting_bytes(8).
  a.update_u64(0x0706050403020100ull);
  SipHash b(kK0, kK1, false);
  b.update(counting_bytes(8));
  EXPECT_EQ(a.finish64(), b.finish64());
}

}  // namespace
}  // namespace ulvane
