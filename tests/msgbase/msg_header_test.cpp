/*
 * Checks the fixed 238-byte stored form of a message header and the small conversions around it:
 * packed dates, date texts and name hashes. The expected bytes are put together by hand with
 * Bytes, so an encoder and a decoder that share the same mistake cannot hide it from each other.
 * The tests share no state and open no kit, so they use plain TEST and can run in any order.
 */
#include "msgbase/msg_header.h"

#include <gtest/gtest.h>

#include "msgbase/msg_format.h"
#include "msgbase/msgbase_testing.h"
#include "msgbase/squish_format.h"

namespace ulvane::msgapi {
namespace {

using testing::Bytes;

TEST(MsgHeaderCoding, EncodesEveryFieldAtItsOffset) {
  MsgHeader h;
  h.attr = attr::Private | attr::Local | attr::Scanned;
  h.from.assign("Sysop");
  h.to.assign("All");
  h.subject.assign("Test");
  h.orig = MsgAddress{2, 250, 1, 3};
  h.dest = MsgAddress{1, 100, 2, 4};
  h.date_written = MsgStamp{0x1E21, 0x6457};
  h.date_arrived = MsgStamp{0x5865, 0x30E4};
  h.utc_offset = -60;
  h.reply_to = 0x01020304;
  for (uint32_t i = 0; i < MsgHeader::kReplies; ++i) h.replies[i] = 100 + i;
  h.fts_date.assign("01 Jan 95  12:34:56");

  Bytes expected;
  // The fields follow one another without gaps: texts at 4, 40 and 76, addresses from 148, stamps
  // from 164, utc_offset at 172, reply_to at 174, replies from 178 and fts_date at 218, which ends
  // at 238.
  expected.u32(0x10101).text("Sysop", 36).text("All", 36).text("Test", 72);
  expected.u16(2).u16(250).u16(1).u16(3).u16(1).u16(100).u16(2).u16(4);
  // The offset is stored as 16-bit two's complement: -60 becomes 65536 - 60 = 0xFFC4.
  expected.u16(0x1E21).u16(0x6457).u16(0x5865).u16(0x30E4).u16(0xFFC4).u32(0x01020304);
  for (uint32_t i = 0; i < 10; ++i) expected.u32(100 + i);
  expected.text("01 Jan 95  12:34:56", 20);
  ASSERT_EQ(expected.s.size(), 238u);

  unsigned char out[MsgHeader::kEncodedLength];
  encode_header(h, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof out), expected.s);

  MsgHeader back;
  decode_header(out, &back);
  unsigned char again[MsgHeader::kEncodedLength];
  encode_header(back, again);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(again), sizeof again), expected.s);
  // Checked apart from the bytes, because an offset read back as 65476 would encode to the same
  // two bytes.
  EXPECT_EQ(back.utc_offset, -60);
}

TEST(MsgHeaderCoding, DecodingCutsTextsAndBlanksControlCharacters) {
  std::string raw(238, 'X');                   // no NUL anywhere in the texts
  // The literal is split so that b is not taken as another hex digit of the escape.
  raw.replace(4, 3, "a\x01" "b");              // from
  raw.replace(40, 2, "\t\r");                  // to
  unsigned char in[MsgHeader::kEncodedLength];
  std::memcpy(in, raw.data(), sizeof in);
  MsgHeader h;
  decode_header(in, &h);
  // The 36-byte field keeps one place for the NUL, so 3 + 32 = 35 characters survive.
  EXPECT_EQ(h.from.view(), "a b" + std::string(32, 'X'));  // 35 characters
  EXPECT_EQ(h.to.view(), "  " + std::string(33, 'X'));
  EXPECT_EQ(h.subject.size(), 71u);
  EXPECT_EQ(h.fts_date.size(), 19u);
}

// Years count from 1980 and seconds are stored halved: 59 becomes 29 and reads back as 58.
TEST(MsgStampTest, PacksAndUnpacksFields) {
  struct Case {
    unsigned year, month, day, hours, minutes, seconds;
    uint16_t date, time;
  } cases[] = {
      {15, 1, 1, 12, 34, 56, (15 << 9) | (1 << 5) | 1, (12 << 11) | (34 << 5) | 28},
      {0, 12, 31, 23, 59, 59, (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
      {127, 6, 15, 0, 0, 1, (127 << 9) | (6 << 5) | 15, 0},
  };
  for (const Case& c : cases) {
    MsgStamp s = pack_stamp(c.year, c.month, c.day, c.hours, c.minutes, c.seconds);
    EXPECT_EQ(s.date, c.date);
    EXPECT_EQ(s.time, c.time);
    EXPECT_EQ(s.year(), c.year);
    EXPECT_EQ(s.month(), c.month);
    EXPECT_EQ(s.day(), c.day);
    EXPECT_EQ(s.hours(), c.hours);
    EXPECT_EQ(s.minutes(), c.minutes);
    EXPECT_EQ(s.seconds(), c.seconds / 2 * 2);
  }
  std::tm tm{};
  tm.tm_year = 75;  // 1975: the 7-bit year field wraps
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  // 75 - 80 = -5, and -5 modulo 128 is 123.
  EXPECT_EQ(stamp_from_tm(tm).year(), 123u);
}

TEST(NameHash, FoldsCaseAndKeeps31Bits) {
  // Each step shifts left by four bits and adds the lower-case letter: 0x73, 0x7A9, 0x7B03,
  // 0x7B09F, 0x7B0A60.
  EXPECT_EQ(name_hash("Sysop"), 0x7B0A60u);  // worked by hand from the rule
  EXPECT_EQ(name_hash("SYSOP"), name_hash("Sysop"));
  EXPECT_EQ(name_hash("sysop"), name_hash("Sysop"));
  EXPECT_EQ(name_hash("Sysop Of The Board"), 0x6FF9FEE4u);  // goes through the high-nibble fold
  EXPECT_EQ(name_hash(""), 0u);
}

TEST(MsgFileDates, DateTimeFormsAndStampValidity) {
  FixedText<20> text;
  format_date_time(pack_stamp(15, 1, 1, 12, 34, 56), &text);
  EXPECT_EQ(text.view(), "01 Jan 95  12:34:56");
  format_date_time(MsgStamp{}, &text);  // day 0 and month 0 read as 1 and Jan
  EXPECT_EQ(text.view(), "01 Jan 80  00:00:00");

  struct Case {
    const char* text;
    bool ok;
    unsigned year, month, day, hours, minutes, seconds;
  } cases[] = {
      {"01 Jan 95  12:34:56", true, 15, 1, 1, 12, 34, 56},
      {"5 dec 99 23:59", true, 19, 12, 5, 23, 59, 0},
      {"Sun 15 Mar 98 01:02", true, 18, 3, 15, 1, 2, 0},
      {"7/4/96 10:20:30", true, 16, 7, 4, 10, 20, 30},
      {"01 Foo 95 12:00:00", true, 15, 1, 1, 12, 0, 0},   // unknown month name: January
      {"02 Feb 05 08:00:00", true, 25, 2, 2, 8, 0, 0},    // 05 is 2005
      {"02 Feb 2012 08:00:00", true, 32, 2, 2, 8, 0, 0},  // a four-digit year
      {"", false, 0, 0, 0, 0, 0, 0},
      {"yesterday", false, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    MsgStamp s;
    ASSERT_EQ(parse_date_time(c.text, &s), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(s, pack_stamp(c.year, c.month, c.day, c.hours, c.minutes, c.seconds)) << c.text;
  }

  EXPECT_TRUE(stamp_valid(pack_stamp(50, 1, 1, 23, 59, 0)));
  EXPECT_FALSE(stamp_valid(pack_stamp(51, 1, 1, 0, 0, 0)));  // year above 50
  EXPECT_FALSE(stamp_valid(pack_stamp(10, 1, 0, 0, 0, 0)));  // day 0
  // 24 fits the five hour bits and 60 the six minute bits, so both reach the check unchanged by
  // packing.
  EXPECT_FALSE(stamp_valid(pack_stamp(10, 1, 1, 24, 0, 0)));
  EXPECT_FALSE(stamp_valid(pack_stamp(10, 1, 1, 0, 60, 0)));
}

}  // namespace
}  // namespace ulvane::msgapi
