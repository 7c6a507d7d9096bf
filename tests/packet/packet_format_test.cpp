/*
 * Checks the conversion between raw packet bytes and the structures PacketHeader and PackedMessage
 * in both directions. Decoding tests patch single words of a prepared 58-byte header and look at
 * the resulting fields; encoding tests compare whole byte strings, so that a misplaced or
 * unwritten byte shows. The central rule is the capability word, which is stored twice in opposite
 * byte orders: points and product data count only if both copies agree. Expected numbers pass
 * through to_platform_int where they exceed 32767, as the platform integer may have 16 bits.
 */
#include "packet/packet_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testing/packet_builder.h"

namespace ulvane {
namespace {

using testing::PacketAddress;
using testing::packet_header;

// The decoder gets a bare pointer and no length, so the string must hold at least the 58 bytes of
// a header.
PacketHeader decode(const std::string& bytes) {
  PacketHeader h;
  decode_packet_header(reinterpret_cast<const unsigned char*>(bytes.data()), h);
  return h;
}

std::string encode(const PacketHeader& h) {
  unsigned char b[kPacketHeaderSize];
  std::memset(b, 0xEE, sizeof b);  // every byte must be written
  encode_packet_header(h, b);
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

// Overwrites a word in place; the string keeps its length and later offsets stay valid.
void put(std::string& bytes, size_t offset, int value) { bytes.replace(offset, 2, testing::word(value)); }

// Each row patches a header that starts as a valid type 2+ from 2:250/100.7 to 2:250/200.3. When
// the capability reads as 0, the points must come out as 0 even where the bytes still hold 7 and
// 3.
TEST(PacketHeaderDecode, CapabilityAndPoints) {
  const PacketAddress point_from{2, 250, 100, 7};
  const PacketAddress to{2, 250, 200, 3};
  struct Case {
    const char* name;
    void (*patch)(std::string&);
    int capability, orig_net, orig_point, dest_point;
  } cases[] = {
      {"type 2+ as written", [](std::string&) {}, 1, 250, 7, 3},
      {"type 2: bytes 40 to 45 zero",
       [](std::string& b) { b.replace(40, 6, std::string(6, '\0')); }, 0, 250, 0, 0},
      {"copy disagrees: plain type 2 though bit 0 is set at 44", [](std::string& b) { b[41] = 3; }, 0, 250, 0, 0},
      {"0x8001 with its copy reads as 1",
       [](std::string& b) {
         // High byte first at 40 and low byte first at 44, so both places say 0x8001; the top bit
         // is dropped from the result.
         b[40] = static_cast<char>(0x80);
         b[41] = 1;
         put(b, 44, 0x8001);
       },
       1, 250, 7, 3},
      {"point with origNet 65535 takes the net at 38",
       [](std::string& b) {
         // A net of 65535 together with a point number means that the real net stands at 38, here
         // 4711.
         put(b, 20, 65535);
         put(b, 38, 4711);
       },
       1, 4711, 7, 3},
      {"origNet 65535 without a point stays",
       [](std::string& b) {
         put(b, 20, 65535);
         put(b, 38, 4711);
         // Without an origin point the word at 38 is not consulted and 65535 is kept; the
         // destination point has no say in this.
         put(b, 50, 0);
       },
       1, 65535, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = packet_header(point_from, to);
    c.patch(bytes);
    PacketHeader h = decode(bytes);
    EXPECT_EQ(h.capability, c.capability);
    EXPECT_EQ(h.orig_net, to_platform_int(c.orig_net));
    EXPECT_EQ(h.orig_point, c.orig_point);
    EXPECT_EQ(h.dest_point, c.dest_point);
    EXPECT_EQ(h.orig_zone, 2);
    EXPECT_EQ(h.dest_net, 250);
    // Product data follows the same rule as the points: four NULs once the header counts as plain
    // type 2.
    EXPECT_EQ(std::string(h.product_data, 4), c.capability ? "XPKT" : std::string(4, '\0'));
  }
}

TEST(PacketHeaderDecode, EveryWordAndByte) {
  std::string b(kPacketHeaderSize, '\0');
  // Each word holds 1000 plus its own offset, so a field read from the wrong place gives a number
  // that names that place.
  for (size_t i = 0; i < 24; i += 2) put(b, i, 1000 + static_cast<int>(i));
  b[24] = 0x12;
  b[25] = 0x34;
  std::memcpy(&b[26], "PASSWORD", 8);
  put(b, 34, 65535);
  put(b, 36, 0x8000);
  // Both copies of the capability must say 1 here, otherwise the points and product data below
  // would not be decoded.
  b[40] = 0;
  b[41] = 1;
  b[42] = 0x56;
  b[43] = 0x78;
  put(b, 44, 1);
  put(b, 50, 40000);
  put(b, 52, 9);
  std::memcpy(&b[54], "abcd", 4);
  PacketHeader h = decode(b);
  EXPECT_EQ(h.orig_node, 1000);
  EXPECT_EQ(h.dest_node, 1002);
  EXPECT_EQ(h.year, 1004);
  EXPECT_EQ(h.month, 1006);
  EXPECT_EQ(h.day, 1008);
  EXPECT_EQ(h.hour, 1010);
  EXPECT_EQ(h.minute, 1012);
  EXPECT_EQ(h.second, 1014);
  EXPECT_EQ(h.baud, 1016);
  EXPECT_EQ(h.packet_type, 1018);
  EXPECT_EQ(h.orig_net, 1020);
  EXPECT_EQ(h.dest_net, 1022);
  // The product code is split: its low byte 0x12 is at 24 and its high byte 0x56 at 42. The
  // revision is split likewise, major at 25 and minor at 43.
  EXPECT_EQ(h.product_code, 0x5612);
  EXPECT_EQ(h.revision_major, 0x34);
  EXPECT_EQ(h.revision_minor, 0x78);
  EXPECT_EQ(std::string(h.password, 8), "PASSWORD");
  // Unsigned words in the platform integer: they wrap in the 16-bit build.
  EXPECT_EQ(h.orig_zone, to_platform_int(65535));
  EXPECT_EQ(h.dest_zone, to_platform_int(0x8000));
  EXPECT_EQ(h.orig_point, to_platform_int(40000));
  EXPECT_EQ(h.dest_point, 9);
  EXPECT_EQ(std::string(h.product_data, 4), "abcd");
}

TEST(PacketHeaderEncode, OutboundHeaderIsByteExact) {
  PacketHeader h;
  h.orig_zone = 2;
  h.orig_net = 250;
  h.orig_node = 100;
  h.dest_zone = 2;
  h.dest_net = 250;
  h.dest_node = 200;
  h.year = 1995;
  h.month = 2;
  h.day = 5;
  h.hour = 10;
  h.minute = 20;
  h.second = 30;
  h.packet_type = 2;
  h.capability = 1;
  std::memcpy(h.product_data, "XPKT", 4);
  std::string bytes = encode(h);
  // The fields not set above, such as baud and password, rely on their defaults. The date has to
  // be the one packet_header uses when it is given none.
  EXPECT_EQ(bytes, packet_header({2, 250, 100, 0}, {2, 250, 200, 0}));
  // The same, spelled out where it matters to other programs.
  for (size_t at : {34u, 36u, 46u, 48u}) EXPECT_EQ(bytes.substr(at, 2), std::string("\x02\x00", 2)) << at;
  for (size_t at : {20u, 22u, 38u}) EXPECT_EQ(bytes.substr(at, 2), std::string("\xFA\x00", 2)) << at;
  // The one word stored high byte first; its copy at 44 has the usual order.
  EXPECT_EQ(bytes.substr(40, 2), std::string("\x00\x01", 2));
  EXPECT_EQ(bytes.substr(44, 2), std::string("\x01\x00", 2));
  EXPECT_EQ(bytes.substr(54, 4), "XPKT");
}

TEST(PacketHeaderEncode, DecodeGivesBackWhatWasEncoded) {
  struct {
    // In the third row the net 65535 does not survive. The encoder puts the destination's net 250
    // at 38, and the decoder takes it from there because the point is 5. The fourth row has no
    // point, so 65535 comes back.
    int orig_net, orig_point, dest_point, expected_orig_net;
  } cases[] = {{250, 0, 0, 250}, {250, 5, 6, 250}, {65535, 5, 0, 250}, {65535, 0, 0, 65535}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orig_net * 100 + c.orig_point);
    PacketHeader h;
    h.orig_node = 100;
    h.dest_node = 200;
    h.year = 2024;
    h.month = 11;
    h.day = 31;
    h.hour = 23;
    h.minute = 59;
    h.second = 58;
    h.baud = 9600;
    h.packet_type = 2;
    h.orig_net = to_platform_int(c.orig_net);
    h.dest_net = 250;
    h.product_code = 0x1234;
    h.revision_major = 3;
    h.revision_minor = 7;
    std::memcpy(h.password, "secret\0\0", 8);
    h.orig_zone = 2;
    h.dest_zone = 3;
    h.capability = 1;
    h.orig_point = to_platform_int(c.orig_point);
    h.dest_point = to_platform_int(c.dest_point);
    std::memcpy(h.product_data, "XPKT", 4);

    std::string bytes = encode(h);
    PacketHeader back = decode(bytes);
    PacketHeader expected = h;
    // The auxiliary net is written as the destination's net.
    expected.orig_net = to_platform_int(c.expected_orig_net);
    // Comparing the encoded forms covers the fields that are not checked one by one, such as the
    // date, password and zones.
    EXPECT_EQ(encode(back), encode(expected));
    EXPECT_EQ(back.orig_net, expected.orig_net);
    EXPECT_EQ(back.capability, 1);
    EXPECT_EQ(back.orig_point, h.orig_point);
  }
}

TEST(MessageWords, LittleEndianBothWays) {
  // Six words, low byte first: 0x64 is 100, and 01 80 is 0x8001. The two words above 32767 must
  // survive the trip through a 16-bit integer and encode to the same bytes again.
  const unsigned char bytes[kMessageWordsSize] = {0x64, 0x00, 0xC8, 0x00, 0xFA, 0x00,
                                                  0xFF, 0xFF, 0x01, 0x80, 0x34, 0x12};
  PackedMessage m;
  decode_message_words(bytes, m);
  EXPECT_EQ(m.orig_node, 100);
  EXPECT_EQ(m.dest_node, 200);
  EXPECT_EQ(m.orig_net, 250);
  EXPECT_EQ(m.dest_net, to_platform_int(65535));
  EXPECT_EQ(m.attribute, to_platform_int(0x8001));
  EXPECT_EQ(m.cost, 0x1234);
  EXPECT_EQ(m.text, nullptr);  // the numbers only

  unsigned char out[kMessageWordsSize];
  encode_message_words(m, out);
  EXPECT_EQ(std::memcmp(out, bytes, sizeof out), 0);
}

// Bytes that tell their place, so that a cut shows which end was kept.
std::string field_text(char first, size_t length) {
  std::string s;
  // For 'T' and 3 this gives "Tbc": the capital marks the start, and the letter at a place follows
  // from its index.
  for (size_t i = 0; s.size() < length; ++i) s += i == 0 ? first : static_cast<char>('a' + i % 26);
  return s;
}

// The limits are 35, 35 and 71 characters, each plus a NUL. The rows go to the limit, one past it
// and far past it.
TEST(MessageHeaderEncode, NamesAndSubjectAreCutToTheirFieldsAndTheRestIsByteExact) {
  struct {
    const char* date;
    size_t to_length, from_length, subject_length;
    size_t to_kept, from_kept, subject_kept;
  } cases[] = {
      {"05 Mar 95  10:20:30", 35, 35, 71, 35, 35, 71},
      {"05 Mar 95  10:20:30", 36, 36, 72, 35, 35, 71},
      {"05 Mar 95  10:20:30", 100, 100, 200, 35, 35, 71},
      {"5 Mar 95 10:20", 3, 0, 5, 3, 0, 5},
      {"05 Mar 95  10:20:30 and more", 36, 35, 200, 35, 35, 71},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.to_length << " " << c.from_length << " " << c.subject_length);
    const std::string to = field_text('T', c.to_length);
    const std::string from = field_text('F', c.from_length);
    const std::string subject = field_text('S', c.subject_length);
    PackedMessage m;
    m.orig_node = 100;
    m.dest_node = 200;
    m.orig_net = 250;
    m.dest_net = 251;
    m.attribute = 0x0101;
    m.cost = 7;
    m.date_text = c.date;
    m.to_name = to.c_str();
    m.from_name = from.c_str();
    m.subject = subject.c_str();

    // The date takes a fixed 20 bytes: cut to 19 characters, then filled with NULs. "5 Mar 95
    // 10:20" has 14 characters and so gets 6 of them.
    std::string date_field = std::string(c.date).substr(0, 19);
    date_field.resize(20, '\0');
    // The message type 2, then nodes 100 and 200, nets 250 and 251, the attribute and the cost, 14
    // bytes in all. With every text at its limit the header comes to 14 + 20 + 36 + 36 + 72 = 178
    // bytes.
    const std::string expected = std::string("\x02\x00\x64\x00\xC8\x00\xFA\x00\xFB\x00\x01\x01\x07\x00", 14) +
                                 date_field +
                                 to.substr(0, c.to_kept) + '\0' + from.substr(0, c.from_kept) + '\0' +
                                 subject.substr(0, c.subject_kept) + '\0';
    EncodedMessageHeader encoded = encode_message_header(m);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(encoded.bytes), encoded.size), expected);
  }
}

}  // namespace
}  // namespace ulvane
