// Squish bases: the files byte for byte against the layout tables, the write
// forms, frame allocation from the free chain, the high-water mark, damaged
// bases, two writers at once and a full disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "msgbase/msgbase_testing.h"
#include "msgbase/squish_format.h"

namespace ulvane::msgapi {
namespace {

using testing::Bytes;
using testing::get16;
using testing::get32;
using testing::put16;
using testing::put32;
using testing::read_file;
using testing::stored_header;
using testing::write_file;

// The type given to open_area throughout: the Squish format together with the echomail flag.
constexpr uint32_t kSquish = kTypeSquish | kTypeEchomail;

// Builds the 256 bytes at the start of an .sqd file. The tests read and patch them by offset: the
// count at 4 and again at 8, the high-water UMSGID at 16, the next UMSGID at 20, the first and
// last message frame at 104 and 108, the first and last free frame at 112 and 116, the end of the
// used data at 120 and the frame header size at 130. The named fields take 132 bytes, and 124
// zeros fill up the rest.
std::string base_header(const std::string& name, uint32_t count, uint32_t high_water, uint32_t next_umsgid,
                        uint32_t first, uint32_t last, uint32_t first_free, uint32_t last_free, uint32_t end) {
  Bytes b;
  b.u16(256).u16(0).u32(count).u32(count).u32(0).u32(high_water).u32(next_umsgid).text(name, 80);
  b.u32(first).u32(last).u32(first_free).u32(last_free).u32(end).u32(0).u16(0).u16(28).zeros(124);
  return b.s;
}

// Builds the 28 bytes in front of a frame: id at 0, next at 4, prev at 8, frame length at 12,
// message length at 16, control length at 20, type at 24. The frame length counts only the space
// behind these 28 bytes, so the following frame starts at offset + 28 + frame length. In the bases
// built here type 0 is a message and type 1 a free frame.
std::string frame_header(uint32_t next, uint32_t prev, uint32_t frame_length, uint32_t message_length,
                         uint32_t control_length, uint16_t type) {
  return Bytes().u32(0xAFAE4453).u32(next).u32(prev).u32(frame_length).u32(message_length)
      .u32(control_length).u16(type).u16(0).s;
}

uint32_t message_count_of(const std::string& sqd) { return get32(sqd, 4); }

// The message chain and the index agree: count frames from first to last,
// back links right, entry n pointing at the n-th frame with UMSGID n.
void expect_intact(const std::string& sqd, const std::string& sqi, uint32_t count) {
  // The ASSERT macros leave only this helper, not the test that called it. They stop the walk
  // before a bad size or link is used for reading.
  ASSERT_GE(sqd.size(), 256u);
  EXPECT_EQ(get32(sqd, 4), count);
  EXPECT_EQ(get32(sqd, 8), count);
  // UMSGIDs start at 1 and rise by one with each message, so this holds only for bases from which
  // nothing was deleted.
  EXPECT_EQ(get32(sqd, 20), count + 1);
  EXPECT_EQ(get32(sqd, 120), sqd.size());
  ASSERT_EQ(sqi.size(), count * 12u);
  uint32_t offset = get32(sqd, 104);
  uint32_t prev = 0;
  for (uint32_t n = 1; n <= count; ++n) {
    ASSERT_NE(offset, 0u) << n;
    // The whole frame header must lie inside the data before its fields are read, since get32
    // throws past the end.
    ASSERT_LE(offset + 28u, sqd.size());
    ASSERT_EQ(get32(sqd, offset), 0xAFAE4453u) << n;
    ASSERT_EQ(get32(sqd, offset + 8), prev) << n;
    ASSERT_EQ(get32(sqi, (n - 1) * 12), offset) << n;
    ASSERT_EQ(get32(sqi, (n - 1) * 12 + 4), n) << n;
    prev = offset;
    offset = get32(sqd, offset + 4);
  }
  // After count steps the next link must be 0, so no further frame hangs behind the counted ones,
  // and prev now holds the frame that the header should name as the last.
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(get32(sqd, 108), prev);
}

// base_ is the path without an extension. It is built from dir_, which the KitTest part has
// constructed before. sqd() and sqi() read the files afresh at each call, so a test can look at
// the state on disk while the area is still open.
class Squish : public testing::KitTest {
 protected:
  std::string base_ = dir_ / "echo";
  std::string sqd() const { return read_file(base_ + ".sqd"); }
  std::string sqi() const { return read_file(base_ + ".sqi"); }
};

TEST_F(Squish, NewBaseIsHeaderAndEmptyIndex) {
  AreaHandle* a = open_area(base_.c_str(), kAreaCreateIfNeeded, kSquish);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(message_count(a), 0u);
  EXPECT_EQ(get_high_water(a), 0u);
  EXPECT_EQ(close_area(a), 0);
  // An empty base already has 1 as its next UMSGID, and its used data ends at 256, right behind
  // the header.
  EXPECT_EQ(sqd(), base_header(base_, 0, 0, 1, 0, 0, 0, 0, 256));
  EXPECT_EQ(sqi(), "");
}

TEST_F(Squish, MissingBaseWithoutCreateIsError5) {
  EXPECT_EQ(open_area(base_.c_str(), kAreaOpen, kSquish), nullptr);
  EXPECT_EQ(msgapierr, 5);
  // A refused open must not leave a new file behind, or the next open would find a base.
  EXPECT_FALSE(testing::exists(base_ + ".sqd"));
}

TEST_F(Squish, MessagesLandWhereTheLayoutSays) {
  AreaHandle* a = open_area(base_.c_str(), kAreaCreateIfNeeded, kSquish);
  ASSERT_NE(a, nullptr);
  MsgHeader first = header("Sysop", "All", "Hello there");
  const std::string control = "\x01MSGID: 2:250/1 1";  // stored with its NUL: 18 bytes
  ASSERT_EQ(add(a, first, "Hello\r", control), 0);

  // 238 header bytes, 18 of control information and 6 of text make 262, so the next frame starts
  // at 256 + 28 + 262 = 546.
  const uint32_t length1 = 238 + 18 + 6;
  const uint32_t frame2 = 256 + 28 + length1;
  std::string message1 = stored_header(first) + control + '\0' + "Hello\r";
  EXPECT_EQ(sqd(), base_header(base_, 1, 0, 2, 256, 256, 0, 0, frame2) +
                       frame_header(0, 0, length1, length1, 18, 0) + message1);
  EXPECT_EQ(sqi(), Bytes().u32(256).u32(1).u32(name_hash("All")).s);

  MsgHeader second = header("Joe", "Sysop", "Re: Hello");
  second.attr = attr::Received;
  ASSERT_EQ(add(a, second, "Second"), 0);
  const uint32_t length2 = 238 + 6;
  // Adding the second message also changes the first frame: its next link turns from 0 into 546.
  // The new end is 546 + 28 + 244 = 818.
  EXPECT_EQ(sqd(), base_header(base_, 2, 0, 3, 256, frame2, 0, 0, frame2 + 28 + length2) +
                       frame_header(frame2, 0, length1, length1, 18, 0) + message1 +
                       frame_header(0, 256, length2, length2, 0, 0) + stored_header(second) + "Second");
  // A received message has the top bit of its index hash set, which the 31-bit name hash leaves
  // free. The lookup name differs in case from the header's Sysop, which gives the same hash.
  EXPECT_EQ(sqi(), Bytes().u32(256).u32(1).u32(name_hash("All"))
                       .u32(frame2).u32(2).u32(name_hash("SYSOP") | 0x80000000u).s);

  auto r = read(a, 1);
  EXPECT_EQ(r.result, 6);
  EXPECT_EQ(r.text, "Hello\r");
  EXPECT_EQ(r.control, control);
  EXPECT_EQ(r.header.from.view(), "Sysop");
  EXPECT_EQ(r.header.fts_date.view(), "01 Jan 95  12:34:56");
  EXPECT_EQ(stored_header(r.header), stored_header(first));
  r = read(a, 2);
  EXPECT_EQ(r.text, "Second");
  EXPECT_EQ(r.control, "");
  EXPECT_EQ(close_area(a), 0);
}

TEST_F(Squish, ReadCopiesControlWithItsNulOnlyWhenItFitsAndTextFromAnOffset) {
  AreaHandle* a = open_area(base_.c_str(), kAreaCreateIfNeeded, kSquish);
  ASSERT_EQ(add(a, header("A", "B", "C"), "0123456789", "\x01PID: x"), 0);  // control 8 bytes
  MessageHandle* m = open_message(a, kMessageReadWrite, 1);
  ASSERT_NE(m, nullptr);
  char control[16];
  char text[16];
  std::memset(control, '#', sizeof control);
  // Offset 4 and length 3 pick out 456. The limit of 8 just holds seven characters and the NUL,
  // and the # in the ninth byte shows that nothing is written behind them.
  EXPECT_EQ(read_message(m, nullptr, 4, 3, text, 8, control), 3);
  EXPECT_EQ(std::string(text, 3), "456");
  EXPECT_EQ(std::string(control, 9), std::string("\x01PID: x\0#", 9));
  std::memset(control, '#', sizeof control);
  EXPECT_EQ(read_message(m, nullptr, 8, 100, text, 4, control), 2);  // only what is left
  EXPECT_EQ(std::string(control, 5), "\x01PID#");                       // no room for the NUL
  EXPECT_EQ(read_message(m, nullptr, 10, 100, text, 0, nullptr), 0);  // offset at the end
  EXPECT_EQ(close_message(m), 0);
  // Only one message exists, so number 2 gives the same error 5 as a missing base.
  EXPECT_EQ(open_message(a, kMessageRead, 2), nullptr);
  EXPECT_EQ(msgapierr, 5);
  close_area(a);
}

TEST_F(Squish, FurtherTextNeverGoesBeyondTheDeclaredTotal) {
  AreaHandle* a = open_area(base_.c_str(), kAreaCreateIfNeeded, kSquish);
  MsgHeader h = header("A", "B", "C");
  MessageHandle* m = open_message(a, kMessageCreate, 0);
  ASSERT_NE(m, nullptr);
  // The first write fixes the total at 10. Of the nine bytes that follow seven fit, so kl is
  // dropped, and the third write finds no room at all; all three still report success.
  ASSERT_EQ(write_message(m, 0, &h, "abc", 3, 10, 0, nullptr), 0);
  ASSERT_EQ(write_message(m, 1, &h, "defghijkl", 9, 10, 0, nullptr), 0);
  ASSERT_EQ(write_message(m, 1, &h, "zz", 2, 10, 0, nullptr), 0);
  ASSERT_EQ(close_message(m), 0);
  // Fewer text bytes than declared: the frame is filled out with zeros.
  m = open_message(a, kMessageCreate, 0);
  ASSERT_EQ(write_message(m, 0, &h, "xyz", 3, 10, 0, nullptr), 0);
  ASSERT_EQ(close_message(m), 0);

  EXPECT_EQ(read(a, 1).text, "abcdefghij");
  EXPECT_EQ(read(a, 2).text, std::string("xyz\0\0\0\0\0\0\0", 10));
  std::string data = sqd();
  // Both messages take 238 + 10 = 248 bytes, so the second frame starts at 532 and the file ends
  // at 532 + 28 + 248 = 808, although only 3 of the second message's 10 text bytes were supplied.
  const uint32_t frame2 = 256 + 28 + 248;
  EXPECT_EQ(get32(data, 256 + 16), 248u);  // message length 238 + 10
  EXPECT_EQ(data.size(), frame2 + 28 + 248u);
  EXPECT_EQ(get32(data, 120), data.size());
  close_area(a);
}

TEST_F(Squish, HeaderRewriteChangesOnlyTheHeaderAndTheIndexHash) {
  AreaHandle* a = open_area(base_.c_str(), kAreaCreateIfNeeded, kSquish);
  MsgHeader h = header("Sysop", "All", "Subject");
  h.attr = attr::Local;
  ASSERT_EQ(add(a, h, "Body text\r", "\x01MSGID: 1"), 0);
  ASSERT_EQ(add(a, header("X", "Y", "Z"), "Other"), 0);
  std::string before = sqd();
  std::string index_before = sqi();

  MessageHandle* m = open_message(a, kMessageReadWrite, 1);
  ASSERT_NE(m, nullptr);
  MsgHeader changed;
  // Asks for the header alone; with no room for text the result is 0, which is not a failure.
  ASSERT_EQ(read_message(m, &changed, 0, 0, nullptr, 0, nullptr), 0);
  changed.attr = (changed.attr | attr::Scanned | attr::Received) & ~attr::Local;
  // Null text with a length and total of 0 on a further write leaves the stored body alone. The
  // zeros must not be taken as new lengths, or the text and control information checked below
  // would be lost.
  ASSERT_EQ(write_message(m, 1, &changed, nullptr, 0, 0, 0, nullptr), 0);
  ASSERT_EQ(close_message(m), 0);

  std::string after = sqd();
  ASSERT_EQ(after.size(), before.size());
  // Only the 238 header bytes behind the first frame header are replaced in the old contents, so a
  // change anywhere else in the file makes the comparison fail.
  before.replace(256 + 28, 238, stored_header(changed));
  EXPECT_EQ(after, before);
  // The addressee is still All, so only the top bit for Received is new in the first entry's hash,
  // which lies at offset 8.
  put32(index_before, 8, name_hash("All") | 0x80000000u);
  EXPECT_EQ(sqi(), index_before);
  auto r = read(a, 1);
  EXPECT_EQ(r.header.attr, attr::Scanned | attr::Received);
  EXPECT_EQ(r.text, "Body text\r");
  EXPECT_EQ(r.control, "\x01MSGID: 1");
  close_area(a);
}

TEST_F(Squish, HighWaterMarkIsKeptAsUmsgid) {
  AreaHandle* a = open_area(base_.c_str(), kAreaCreateIfNeeded, kSquish);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(add(a, header("A", "B", "C"), "x"), 0);
  EXPECT_EQ(get_high_water(a), 0u);
  // The call takes a message number, while the file keeps a UMSGID. Here both are 3, because no
  // message was deleted.
  EXPECT_EQ(set_high_water(a, 3), 0);
  EXPECT_EQ(get_high_water(a), 3u);
  EXPECT_EQ(get32(sqd(), 16), 0u);  // stored when the area is closed
  // 6 lies beyond the five messages. The refused call must not disturb the earlier mark, which is
  // still stored as 3 on closing.
  EXPECT_EQ(set_high_water(a, 6), -1);
  EXPECT_EQ(msgapierr, 6);
  EXPECT_EQ(close_area(a), 0);
  EXPECT_EQ(get32(sqd(), 16), 3u);

  // UMSGIDs with gaps (messages deleted by another program): the mark is the
  // last message whose UMSGID is not above the stored one.
  std::string index = sqi();
  const uint32_t umsgids[] = {1, 2, 5, 9, 10};
  for (uint32_t i = 0; i < 5; ++i) put32(index, i * 12 + 4, umsgids[i]);
  write_file(base_ + ".sqi", index);
  std::string data = sqd();
  // Messages 1 to 5 now have UMSGIDs 1, 2, 5, 9 and 10. A stored 6 falls between 5 and 9 and gives
  // message 3, 4 gives message 2, 100 lies above them all and gives the last one, and 0 means that
  // there is no mark.
  for (const auto& [stored, expected] : {std::pair{6u, 3u}, {9u, 4u}, {4u, 2u}, {100u, 5u}, {0u, 0u}}) {
    put32(data, 16, stored);
    write_file(base_ + ".sqd", data);
    a = open_area(base_.c_str(), kAreaOpen, kSquish);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(get_high_water(a), expected) << stored;
    close_area(a);
  }
  a = open_area(base_.c_str(), kAreaOpen, kSquish);
  // Message 4 carries UMSGID 9, so 9 and not 4 has to reach the file.
  EXPECT_EQ(set_high_water(a, 4), 0);
  EXPECT_EQ(close_area(a), 0);
  EXPECT_EQ(get32(sqd(), 16), 9u);
}

// A base built by hand: free frames A and B side by side, a message frame M,
// then a large free frame D; the free chain is A, B, D.
struct FreeBase {
  // Each offset is the one before plus 28 and that frame's length: 256, 484, 712 and 1040, with
  // the end at 2068. write() must append the frames in this order and with these lengths, or the
  // links would point into the middle of frames.
  static constexpr uint32_t kA = 256, kB = kA + 28 + 200, kM = kB + 28 + 200, kD = kM + 28 + 300;
  static constexpr uint32_t kEnd = kD + 28 + 1000;
  static void write(const std::string& base) {
    MsgHeader h;
    h.from.assign("Old");
    h.to.assign("Reader");
    std::string sqd = base_header(base, 1, 0, 2, kM, kM, kA, kD, kEnd);
    // A and B are neighbours both in the file and in the free chain, so they can be merged. M lies
    // between B and D and keeps D apart.
    sqd += frame_header(kB, 0, 200, 0, 0, 1) + std::string(200, 'a');
    sqd += frame_header(kD, kA, 200, 0, 0, 1) + std::string(200, 'b');
    sqd += frame_header(0, 0, 300, 300, 0, 0) + stored_header(h) + std::string(62, 'm');
    sqd += frame_header(0, kB, 1000, 0, 0, 1) + std::string(1000, 'd');
    write_file(base + ".sqd", sqd);
    write_file(base + ".sqi", Bytes().u32(kM).u32(1).u32(name_hash("Reader")).s);
  }
};

TEST_F(Squish, FramesComeFromTheFreeChainWithNeighboursMerged) {
  using F = FreeBase;
  // The space needed is 238 plus the text: 288, 838 and 2238 bytes. Merging A and B yields 200 +
  // 28 + 200 = 428, because B's frame header turns into usable space. The first message fits
  // there, the second needs D, and the third goes to 2068 and moves the end to 4334.
  struct Case {
    uint32_t text_length;
    uint32_t frame, frame_length;
    uint32_t first_free, last_free, end;
    uint32_t a_next, a_length;  // frame A afterwards (when still free)
    uint32_t d_prev;            // frame D afterwards (when still free)
  } cases[] = {
      // A (200) is short; B follows it in the file and the chain: A grows to 428 and is taken.
      {50, F::kA, 428, F::kD, F::kD, F::kEnd, 0, 0, 0},
      // A+B (428) stays short and stays merged; D is taken.
      {600, F::kD, 1000, F::kA, F::kA, F::kEnd, 0, 428, 0},
      // Nothing serves: appended at the end with exactly the space needed.
      {2000, F::kEnd, 2238, F::kA, F::kD, F::kEnd + 28 + 2238, F::kD, 428, F::kA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text_length);
    // Allocation changes the free chain and the base header, so each case starts from a freshly
    // written base.
    F::write(base_);
    AreaHandle* a = open_area(base_.c_str(), kAreaOpen, kSquish);
    ASSERT_NE(a, nullptr);
    std::string text(c.text_length, 't');
    ASSERT_EQ(add(a, header("New", "Reader", "S"), text), 0);
    std::string data = sqd();
    EXPECT_EQ(get32(sqi(), 12), c.frame);
    // A reused frame is taken whole and not split: in the second case a message of 838 bytes sits
    // in a frame of 1000. That is why frame length and message length are checked separately.
    EXPECT_EQ(get32(data, c.frame + 12), c.frame_length);
    EXPECT_EQ(get32(data, c.frame + 16), 238 + c.text_length);
    EXPECT_EQ(get16(data, c.frame + 24), 0);
    EXPECT_EQ(get32(data, c.frame + 8), F::kM);  // linked behind the old last message
    EXPECT_EQ(get32(data, F::kM + 4), c.frame);
    EXPECT_EQ(get32(data, 108), c.frame);
    EXPECT_EQ(get32(data, 112), c.first_free);
    EXPECT_EQ(get32(data, 116), c.last_free);
    EXPECT_EQ(get32(data, 120), c.end);
    // Once a frame is taken, its links belong to the message chain, so free-chain values are
    // checked only on a frame that is still free.
    if (c.frame != F::kA) {
      EXPECT_EQ(get32(data, F::kA + 4), c.a_next);
      EXPECT_EQ(get32(data, F::kA + 12), c.a_length);
    }
    if (c.frame != F::kD) {
      EXPECT_EQ(get32(data, F::kD + 8), c.d_prev);
    }
    EXPECT_EQ(read(a, 2).text, text);
    // M lies between the free frames, so its unchanged text shows that merging and writing did not
    // run over it.
    EXPECT_EQ(read(a, 1).text, std::string(62, 'm'));
    close_area(a);
  }
}

// Opening a message reads its frame's first 16 KiB at most, bounded by the
// next message's frame or the end of the used file; the rest comes from the
// file. A base built by hand with the frames out of message order: message 1
// (long text) lies behind message 2 (control information longer than the
// block), message 3 (small, the last) after both.
TEST_F(Squish, ReadsAroundTheEndOfTheFirstBlock) {
  constexpr uint32_t kBlock = 16384;
  // The bytes of a frame in front of its control information: frame header and message header, 266
  // together.
  constexpr uint32_t kFront = 28 + 238;
  auto text_of = [](size_t length) {
    std::string t;
    // 7 and 26 have no common factor, so each full run of 26 characters holds every letter once,
    // and i / 26 shifts the next run by one. Text fetched from a slightly wrong offset therefore
    // does not match.
    for (size_t i = 0; i < length; ++i) t += static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return t;
  };
  struct Message {
    std::string control;  // with its NUL, or empty
    std::string text;
    MsgHeader header;
    uint32_t at = 0;
    uint32_t length() const { return static_cast<uint32_t>(238 + control.size() + text.size()); }
  } messages[3] = {
      {std::string("\x01PID: one\0", 10), text_of(40000), header("One", "Reader", "First"), 0},
      {"\x01" + std::string(19998, 'C') + '\0', text_of(50), header("Two", "Reader", "Second"), 0},
      {"", text_of(30), header("Three", "Reader", "Third"), 0},
  };
  // In the file message 2 comes first, at 256, with 238 + 20000 + 50 = 20288 bytes. Message 1
  // follows at 20572 with 40248 bytes, message 3 at 60848 with 268, and the end is 61144.
  messages[1].at = 256;
  messages[0].at = messages[1].at + 28 + messages[1].length();
  messages[2].at = messages[0].at + 28 + messages[0].length();
  uint32_t end = messages[2].at + 28 + messages[2].length();
  std::string data = base_header(base_, 3, 0, 4, messages[0].at, messages[2].at, 0, 0, end);
  std::string index;
  // The links go by message number, so the next link of message 1 points backwards in the file,
  // from 20572 to 256.
  uint32_t next[3] = {messages[1].at, messages[2].at, 0};
  uint32_t prev[3] = {0, messages[0].at, messages[1].at};
  // The frames must be appended in file order, 2, 1, 3, or the offsets worked out above would no
  // longer match the data.
  for (int i : {1, 0, 2}) {
    const Message& m = messages[i];
    data += frame_header(next[i], prev[i], m.length(), m.length(), static_cast<uint32_t>(m.control.size()), 0) +
            stored_header(m.header) + m.control + m.text;
  }
  // The index goes by message number, so here the array order is right. The pointer difference
  // runs from 0 to 2, and the UMSGID is one more.
  for (const Message& m : messages) index += Bytes().u32(m.at).u32(static_cast<uint32_t>(&m - messages + 1))
                                                 .u32(name_hash("Reader")).s;
  write_file(base_ + ".sqd", data);
  write_file(base_ + ".sqi", index);

  AreaHandle* a = open_area(base_.c_str(), kAreaOpen, kSquish);
  ASSERT_NE(a, nullptr);
  for (uint32_t number = 1; number <= 3; ++number) {
    SCOPED_TRACE(number);
    const Message& expected = messages[number - 1];
    MessageHandle* m = open_message(a, kMessageRead, number);
    ASSERT_NE(m, nullptr);
    MsgHeader h;
    EXPECT_EQ(read_message(m, &h, 0, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(h.subject.view(), expected.header.subject.view());
    // The buffer is ten bytes longer than the text, so the result shows the real length and not
    // just the limit.
    std::string text(expected.text.size() + 10, '#');
    std::string control(expected.control.size() + 1, '#');
    int32_t n = read_message(m, &h, 0, static_cast<uint32_t>(text.size()), text.data(),
                             static_cast<uint32_t>(control.size()), control.data());
    ASSERT_EQ(n, static_cast<int32_t>(expected.text.size()));
    EXPECT_TRUE(text.compare(0, expected.text.size(), expected.text) == 0);
    EXPECT_EQ(control.substr(0, expected.control.size()), expected.control);
    // Control information cut before, at and behind the end of the block.
    uint32_t control_in_block = kBlock - kFront;
    for (uint32_t limit : {control_in_block - 1, control_in_block, control_in_block + 1}) {
      SCOPED_TRACE(limit);
      std::string cut(limit, '#');
      ASSERT_EQ(read_message(m, nullptr, 0, 0, nullptr, limit, cut.data()), 0);
      size_t held = std::min<size_t>(limit, expected.control.size());
      EXPECT_EQ(cut.substr(0, held), expected.control.substr(0, held));
    }
    // Stretches of text around the end of the block and at the end of the text.
    size_t text_start = kFront + expected.control.size();
    size_t block_end = kBlock > text_start ? kBlock - text_start : 0;
    size_t length = expected.text.size();
    // The subtractions are unsigned; std::min keeps them from wrapping round when the block end is
    // below 3 or the length below 2.
    for (size_t offset : {block_end - std::min<size_t>(block_end, 3), block_end, block_end + 1,
                          length - std::min<size_t>(length, 2), length}) {
      SCOPED_TRACE(offset);
      char stretch[7];
      int32_t got = read_message(m, nullptr, static_cast<uint32_t>(offset), sizeof stretch, stretch, 0, nullptr);
      // substr throws for an offset beyond the string, so the offset is compared first. At or past
      // the end, 0 bytes are expected and not an error.
      std::string want = offset < length ? expected.text.substr(offset, sizeof stretch) : "";
      ASSERT_EQ(got, static_cast<int32_t>(want.size()));
      EXPECT_EQ(std::string(stretch, want.size()), want);
    }
    EXPECT_EQ(close_message(m), 0);
  }
  EXPECT_EQ(close_area(a), 0);
  // Opening, reading and closing must not write: both files still equal the bytes built by hand.
  EXPECT_EQ(sqd(), data);
  EXPECT_EQ(sqi(), index);
}

TEST_F(Squish, DamagedBasesGiveErrorsAndStayAsTheyWere) {
  // The step at which the damage must be noticed. The steps before it have to succeed, so a base
  // with one bad frame can still be opened, and the error comes only when that frame is used.
  enum Action { kOpenArea, kOpenMessage2, kReadMessage2, kAddMessage };
  // This is 527. The second message is 238 + 6 = 244 bytes long, so a message length of 245 is one
  // more than its frame holds, and a control length of 10 exceeds the 6 bytes behind the message
  // header.
  const uint32_t f2 = 256 + 28 + 238 + 5;  // second frame behind a first message of 5 text bytes
  struct Case {
    const char* what;
    // Changes copies of the two files in memory, which the loop then writes back; a case may leave
    // either of them alone.
    std::function<void(std::string& sqd, std::string& sqi)> damage;
    Action action;
    uint16_t error;
  } cases[] = {
      {"short base header", [](std::string& d, std::string&) { d.resize(100); }, kOpenArea, 2},
      {"header length not 256", [](std::string& d, std::string&) { put16(d, 0, 200); }, kOpenArea, 6},
      {"frame header size not 28", [](std::string& d, std::string&) { put16(d, 130, 20); }, kOpenArea, 6},
      {"frame without its id", [&](std::string& d, std::string&) { put32(d, f2, 0); }, kOpenMessage2, 2},
      {"index shorter than the count", [](std::string&, std::string& i) { i.resize(12); }, kOpenArea, 2},
      {"index a byte short of the count", [](std::string&, std::string& i) { i.resize(23); }, kOpenArea, 2},
      {"count one beyond the index", [](std::string& d, std::string&) { put32(d, 4, 3); }, kOpenArea, 2},
      {"huge count", [](std::string& d, std::string&) { put32(d, 4, 0x7FFFFFFF); }, kOpenArea, 2},
      {"largest count", [](std::string& d, std::string&) { put32(d, 4, 0xFFFFFFFF); }, kOpenArea, 2},
      {"end beyond the data file", [](std::string& d, std::string&) { put32(d, 120, get32(d, 120) + 1); },
       kOpenArea, 2},
      {"huge end", [](std::string& d, std::string&) { put32(d, 120, 0xFFFFFFF0); }, kOpenArea, 2},
      {"index offset beyond the file", [](std::string&, std::string& i) { put32(i, 12, 0x7FFFFFF0); },
       kOpenMessage2, 2},
      {"index offset inside the base header", [](std::string&, std::string& i) { put32(i, 12, 100); },
       kOpenMessage2, 6},
      {"message length beyond frame length", [&](std::string& d, std::string&) { put32(d, f2 + 16, 245); },
       kOpenMessage2, 6},
      {"control length beyond message length",
       [&](std::string& d, std::string&) { put32(d, f2 + 20, 10); }, kOpenMessage2, 6},
      {"index pointing at a free frame", [&](std::string& d, std::string&) { put16(d, f2 + 24, 1); },
       kOpenMessage2, 6},
      {"text cut short by the end of the file",
       [&](std::string& d, std::string&) { d.resize(f2 + 28 + 240); put32(d, 120, f2 + 28 + 240); },
       kReadMessage2, 2},
      {"last frame outside the file", [](std::string& d, std::string&) { put32(d, 108, 0x10000000); },
       kAddMessage, 6},
      {"last frame without its id", [&](std::string& d, std::string&) { put32(d, f2, 0x12345678); },
       kAddMessage, 2},
      {"messages counted but no last frame", [](std::string& d, std::string&) { put32(d, 108, 0); },
       kAddMessage, 6},
      {"free chain outside the file",
       [](std::string& d, std::string&) { put32(d, 112, 0x7FFFFFF0); put32(d, 116, 0x7FFFFFF0); },
       kAddMessage, 6},
      {"free chain into a message frame", [](std::string& d, std::string&) { put32(d, 112, 256); put32(d, 116, 256); },
       kAddMessage, 6},
      {"free frame without its id", [](std::string& d, std::string&) { put32(d, 112, 300); put32(d, 116, 300); },
       kAddMessage, 2},
      {"free chain in a loop",
       [&](std::string& d, std::string&) {
         // Frame 2 becomes a free frame whose next link is itself.
         put32(d, 4, 1); put32(d, 8, 1); put32(d, 108, 256); put32(d, 256 + 4, 0);
         // Frame 2 is now both the first and the last free frame. Its 100 bytes are too few for
         // the 238 + 5 needed, so the search moves on along the next link and comes back to the
         // same frame; it has to end with an error instead of going round for ever.
         put32(d, 112, f2); put32(d, 116, f2); put16(d, f2 + 24, 1); put32(d, f2 + 4, f2);
         put32(d, f2 + 8, 0); put32(d, f2 + 12, 100);
       },
       kAddMessage, 6},
      {"high-water mark over an empty index",
       [](std::string& d, std::string& i) { put32(d, 16, 2); i.clear(); }, kOpenArea, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without the removal, kAreaCreateIfNeeded would meet the damaged base of the case before.
    std::remove((base_ + ".sqd").c_str());
    std::remove((base_ + ".sqi").c_str());
    AreaHandle* a = open_area(base_.c_str(), kAreaCreateIfNeeded, kSquish);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(add(a, header("A", "B", "C"), "first"), 0);
    ASSERT_EQ(add(a, header("D", "E", "F"), "second"), 0);
    // Closed before the damage is done, so that nothing the area still has to store is written
    // over it.
    ASSERT_EQ(close_area(a), 0);
    std::string data = sqd(), index = sqi();
    c.damage(data, index);
    write_file(base_ + ".sqd", data);
    write_file(base_ + ".sqi", index);

    a = open_area(base_.c_str(), kAreaOpen, kSquish);
    // No handle was given out, so there is nothing to close before the next case.
    if (c.action == kOpenArea) {
      EXPECT_EQ(a, nullptr);
      EXPECT_EQ(msgapierr, c.error);
      continue;
    }
    ASSERT_NE(a, nullptr);
    switch (c.action) {
      case kOpenMessage2:
        EXPECT_EQ(open_message(a, kMessageReadWrite, 2), nullptr);
        EXPECT_EQ(msgapierr, c.error);
        break;
      case kReadMessage2: {
        // Opening succeeds, because the message header is complete: the file is cut 240 bytes
        // behind the frame header, which leaves 2 of the 6 text bytes. The read must then fail
        // with -1 and not return the 2 bytes as if they were the whole text.
        MessageHandle* m = open_message(a, kMessageRead, 2);
        ASSERT_NE(m, nullptr);
        char text[100];
        EXPECT_EQ(read_message(m, nullptr, 0, sizeof text, text, 0, nullptr), -1);
        EXPECT_EQ(msgapierr, c.error);
        close_message(m);
        break;
      }
      case kAddMessage:
        // Both files must still equal the damaged bytes, so a refused message leaves no half-made
        // change such as a longer file or a new index entry.
        EXPECT_EQ(add(a, header("G", "H", "I"), "third"), c.error);
        EXPECT_EQ(sqd(), data);
        EXPECT_EQ(sqi(), index);
        break;
      case kOpenArea:
        break;
    }
    // An error on a message or an add does not spoil the area handle: closing it still returns 0.
    EXPECT_EQ(close_area(a), 0);
  }
}

// A header changed on disk behind an open handle is checked again before
// anything is written or looked up: nothing is written and no file grows.
TEST_F(Squish, CountOrEndBeyondTheFilesFoundWhileOpenIsError2AndNothingGrows) {
  // at is an offset in the base header: 4 for the count, 120 for the end of the used data.
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  } cases[] = {
      {"huge count", 4, 0x7FFFFFFF},
      {"count one beyond the index", 4, 3},
      {"end beyond the data file", 120, 0x7FFFFFF0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove((base_ + ".sqd").c_str());
    std::remove((base_ + ".sqi").c_str());
    AreaHandle* a = open_area(base_.c_str(), kAreaCreateIfNeeded, kSquish);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(add(a, header("A", "B", "C"), "first"), 0);
    ASSERT_EQ(add(a, header("D", "E", "F"), "second"), 0);
    // Leaves a mark waiting to be stored, so that close_area has something to write and meets the
    // changed header as well.
    ASSERT_EQ(set_high_water(a, 1), 0);
    std::string data = sqd();
    put32(data, c.at, c.value);
    write_file(base_ + ".sqd", data);
    const std::string index = sqi();

    EXPECT_EQ(add(a, header("G", "H", "I"), "third"), 2);
    // A result of 0 could also mean an empty base, so msgapierr has to tell the two apart.
    EXPECT_EQ(message_count(a), 0u);
    EXPECT_EQ(msgapierr, 2);
    EXPECT_EQ(get_high_water(a), 0u);
    EXPECT_EQ(msgapierr, 2);
    // With the true count of 2, number 3 would be a missing message and give error 5. Error 2
    // shows that the header is checked before the number is looked up.
    EXPECT_EQ(open_message(a, kMessageRead, 3), nullptr);
    EXPECT_EQ(msgapierr, 2);
    EXPECT_NE(close_area(a), 0);  // the pending high-water mark cannot be stored
    EXPECT_EQ(sqd(), data);
    EXPECT_EQ(sqi(), index);
  }
}

// Other programs may leave an index longer than the count needs (entries of
// deleted messages) and bytes behind the used part of the data file (a frame
// whose header was never counted): such a base is sound, and a new message
// goes where the header says.
TEST_F(Squish, FilesLongerThanTheHeaderNeedsAreTaken) {
  AreaHandle* a = open_area(base_.c_str(), kAreaCreateIfNeeded, kSquish);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(add(a, header("A", "B", "C"), "first"), 0);
  ASSERT_EQ(close_area(a), 0);
  const std::string data = sqd(), index = sqi();
  // One whole 12-byte entry whose frame offset lies far outside the file. Two of these and the
  // three bytes abc leave an index that is longer than needed and not a multiple of 12; with a
  // count of 1 none of this may matter.
  const std::string stale_entry = Bytes().u32(0x12345678).u32(99).u32(7).s;
  write_file(base_ + ".sqd", data + std::string(100, 'x'));
  write_file(base_ + ".sqi", index + stale_entry + stale_entry + "abc");

  a = open_area(base_.c_str(), kAreaOpen, kSquish);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(message_count(a), 1u);
  EXPECT_EQ(read(a, 1).text, "first");
  ASSERT_EQ(add(a, header("D", "E", "F"), "second"), 0);
  EXPECT_EQ(read(a, 2).text, "second");
  EXPECT_EQ(close_area(a), 0);
  EXPECT_EQ(get32(sqd(), 4), 2u);
  EXPECT_EQ(get32(sqi(), 12), data.size());  // the new frame at the old end, over the stray bytes
  // The entry of the new message replaces the first stale one, so the index keeps its length of 12
  // + 24 + 3 = 39 bytes.
  EXPECT_EQ(sqi().size(), index.size() + 2 * 12 + 3);
}

TEST_F(Squish, TwoProcessesAddingAtOnceLoseNothing) {
  constexpr int kEach = 1000;
  pid_t children[2];
  for (int child = 0; child < 2; ++child) {
    // No area is open yet at this point, so the children share no handle and each opens the base
    // for itself.
    children[child] = fork();
    ASSERT_GE(children[child], 0);
    if (children[child] == 0) {
      // Both children create the base if needed, at the same moment.
      AreaHandle* a = open_area(base_.c_str(), kAreaCreateIfNeeded, kSquish);
      // A failed gtest assertion in a child would not reach the parent, so the child counts its
      // failures and reports them by its exit status. _exit leaves without running destructors, so
      // the clean-up of the fixture is left to the parent.
      int failures = a ? 0 : 1;
      for (int i = 0; a && i < kEach; ++i) {
        std::string text = "child " + std::to_string(child) + " message " + std::to_string(i);
        if (add(a, header(child ? "One" : "Zero", "All", "Load"), text) != 0) ++failures;
      }
      if (a && close_area(a) != 0) ++failures;
      _exit(failures == 0 ? 0 : 1);
    }
  }
  // Both children must have ended before the files are read, or the check could see a message half
  // added.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Needs 2000 messages with chain, index and UMSGIDs in step. If both writers had taken the same
  // number, the same end or the same last frame, one of these checks would fail.
  expect_intact(sqd(), sqi(), 2 * kEach);

  // Each child's messages are there once, in its own order.
  AreaHandle* a = open_area(base_.c_str(), kAreaOpen, kSquish);
  ASSERT_NE(a, nullptr);
  // Counts the messages seen so far from each child. The two may be mixed in any way, but each
  // child's own numbers must run upwards from 0 without a gap.
  int next[2] = {0, 0};
  for (uint32_t n = 1; n <= 2 * kEach; ++n) {
    auto r = read(a, n);
    int child = r.header.from == std::string_view("One") ? 1 : 0;
    ASSERT_EQ(r.text, "child " + std::to_string(child) + " message " + std::to_string(next[child])) << n;
    ++next[child];
  }
  close_area(a);
}

TEST_F(Squish, FailedWriteIsError4AndLeavesTheBaseReadable) {
  AreaHandle* a = open_area(base_.c_str(), kAreaCreateIfNeeded, kSquish);
  ASSERT_EQ(add(a, header("A", "B", "C"), "before the disk filled up"), 0);
  ASSERT_EQ(close_area(a), 0);
  std::string data_before = sqd();

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A write past the file size limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored, the write fails with an error, much as on a full disk.
    signal(SIGXFSZ, SIG_IGN);
    // The base has 256 + 28 + 238 + 25 = 547 bytes, so the limit is 1747. Each new frame takes 28
    // + 238 + 500 = 766 bytes: the first ends at 1313, and the second would end at 2079.
    struct rlimit limit = {data_before.size() + 1200, data_before.size() + 1200};
    AreaHandle* area = open_area(base_.c_str(), kAreaOpen, kSquish);
    // The limit applies to this child alone, so the parent can go on adding to the base
    // afterwards.
    if (!area || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(100);
    int written = 0;
    uint16_t result = 0;
    while ((result = add(area, header("A", "B", "C"), std::string(500, 'x'))) == 0) ++written;
    close_area(area);
    // The exit status carries the number of messages written, while 100 means a failed start and
    // 101 a wrong error code. The parent therefore accepts only values below 100.
    _exit(result == 4 ? written : 101);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  int written = WEXITSTATUS(status);
  ASSERT_LT(written, 100);
  EXPECT_EQ(written, 1);  // 766 bytes fit; the second frame would pass the limit

  std::string data = sqd();
  a = open_area(base_.c_str(), kAreaOpen, kSquish);
  ASSERT_NE(a, nullptr);
  // The count must include the message written before the failure and leave out the one that
  // failed.
  EXPECT_EQ(message_count(a), 1u + written);
  EXPECT_EQ(read(a, 1).text, "before the disk filled up");
  EXPECT_EQ(read(a, 2).text, std::string(500, 'x'));
  // The next message after the failure goes where the failed one would have.
  ASSERT_EQ(add(a, header("A", "B", "C"), "after"), 0);
  EXPECT_EQ(read(a, 3).text, "after");
  close_area(a);
  // This also wants the file to stop at the recorded end, 1313 + 28 + 243 = 1584, so nothing of
  // the failed frame may stick out behind the new one.
  expect_intact(sqd(), sqi(), 3);
}


// ---- batches ----

// Adds one message in pieces: the first write declares the total.
uint16_t add_in_pieces(AreaHandle* area, const MsgHeader& header, const std::string& text, size_t first) {
  MessageHandle* m = open_message(area, kMessageCreate, 0);
  if (!m) return msgapierr;
  uint32_t total = static_cast<uint32_t>(text.size());
  // The header and the full total go with the first piece, so the frame can be sized before the
  // rest of the text is there.
  uint16_t result = write_message(m, 0, &header, text.data(), static_cast<uint32_t>(first), total, 0, nullptr);
  if (result == 0) {
    // Passes no header, so the one from the first write has to stay as it is.
    result = write_message(m, 1, nullptr, text.data() + first, static_cast<uint32_t>(text.size() - first), total, 0,
                           nullptr);
  }
  close_message(m);
  return result;
}

// A batch leaves the files byte for byte as the same messages written one by
// one: gathered ones, and among them those written on their own (in pieces,
// large, into a free frame), with reads in between.
TEST_F(Squish, BatchWritesWhatSingleMessagesWrite) {
  // The meaning of length depends on the kind of step: the text length for kAdd and kPieces, the
  // message number for kRead, and nothing for kCount.
  struct Step {
    enum { kAdd, kPieces, kCount, kRead } what;
    size_t length;
  };
  // In the free-frame case the texts of 50, 2000 and 60 bytes need 288, 2238 and 298. The first
  // takes the merged A and B, the second is appended, and the third fits into D. Gathering
  // messages must not change these choices or their order.
  struct Case {
    const char* name;
    bool free_base;  // starting from a base with free frames
    std::vector<Step> steps;
  } cases[] = {
      {"small ones", false, {{Step::kAdd, 10}, {Step::kAdd, 300}, {Step::kAdd, 0}, {Step::kAdd, 5000}}},
      {"past what one area gathers", false, std::vector<Step>(300, Step{Step::kAdd, 1500})},
      {"in pieces and large among them",
       false,
       {{Step::kAdd, 10}, {Step::kPieces, 900}, {Step::kAdd, 20}, {Step::kAdd, 70000}, {Step::kAdd, 30}}},
      {"reads in between",
       false,
       {{Step::kAdd, 10}, {Step::kCount, 0}, {Step::kAdd, 20}, {Step::kRead, 2}, {Step::kAdd, 30}}},
      {"free frames", true, {{Step::kAdd, 50}, {Step::kAdd, 2000}, {Step::kAdd, 60}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first index tells single writes from the batch, the second the data file from the index
    // file.
    std::string files[2][2];
    for (int batched = 0; batched < 2; ++batched) {
      // Both runs use the same path, because the base header contains the name and the data files
      // could not be equal otherwise.
      std::filesystem::remove(base_ + ".sqd");
      std::filesystem::remove(base_ + ".sqi");
      if (c.free_base) FreeBase::write(base_);
      AreaHandle* a = open_area(base_.c_str(), kAreaCreateIfNeeded, kSquish);
      ASSERT_NE(a, nullptr);
      if (batched) {
        ASSERT_EQ(begin_batch(a), 0);
      }
      // Starts at 1 for the base with free frames, which already holds a message, and at 0 for the
      // others.
      uint32_t count = message_count(a);
      for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        std::string text(step.length, static_cast<char>('a' + i % 26));
        MsgHeader h = header("From " + std::to_string(i), "To", "S");
        switch (step.what) {
          case Step::kAdd: ASSERT_EQ(add(a, h, text), 0); ++count; break;
          case Step::kPieces: ASSERT_EQ(add_in_pieces(a, h, text, step.length / 3), 0); ++count; break;
          // Inside a batch the count must include messages that were only gathered so far, just as
          // it does for single writes.
          case Step::kCount: EXPECT_EQ(message_count(a), count); break;
          // Step 1 only counted, so the add in step 2 made message 2.
          case Step::kRead:  // the message of step 2, just gathered
            EXPECT_STREQ(read(a, static_cast<uint32_t>(step.length)).header.from.c_str(), "From 2");
            break;
        }
      }
      if (batched) {
        ASSERT_EQ(end_batch(a), 0);
      }
      EXPECT_EQ(message_count(a), count);
      ASSERT_EQ(close_area(a), 0);
      files[batched][0] = sqd();
      files[batched][1] = sqi();
    }
    // Comparing inside EXPECT_TRUE keeps gtest from printing both files on a mismatch; with 300
    // messages they hold more than 500,000 bytes.
    EXPECT_TRUE(files[0][0] == files[1][0]) << "data files differ";
    EXPECT_TRUE(files[0][1] == files[1][1]) << "index files differ";
    if (!c.free_base) expect_intact(files[1][0], files[1][1], static_cast<uint32_t>(message_count_of(files[1][0])));
  }
}

// Another program that adds a message waits until the batch ends, and its
// message follows the batch's; one that only reads does not wait, and finds
// the base as it was before the batch.
TEST_F(Squish, BatchHoldsTheLockUntilItEnds) {
  AreaHandle* a = open_area(base_.c_str(), kAreaCreateIfNeeded, kSquish);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(begin_batch(a), 0);
  ASSERT_EQ(add(a, header("Batch", "All", "S"), "first"), 0);
  pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    // Opens the base itself, as another program would, and does not use the inherited handle. It
    // must find no messages, because the gathered one is not yet visible in the files.
    AreaHandle* other = open_area(base_.c_str(), kAreaOpen, kSquish);
    _exit(other && message_count(other) == 0 && close_area(other) == 0 ? 0 : 1);
  }
  int reader_status = 0;
  bool reader_ended = false;
  // Asks without blocking for up to 500 * 10 ms = 5 seconds, so a reader that is held up makes the
  // test fail and does not hang it.
  for (int i = 0; i < 500 && !reader_ended; ++i) {
    reader_ended = waitpid(reader, &reader_status, WNOHANG) == reader;
    if (!reader_ended) usleep(10 * 1000);
  }
  EXPECT_TRUE(reader_ended) << "the reader waited for the batch";
  if (!reader_ended) {
    // A reader that is still blocked has to be ended and collected, or it would outlive the test
    // and could use the base later.
    kill(reader, SIGKILL);
    waitpid(reader, &reader_status, 0);
  } else {
    EXPECT_TRUE(WIFEXITED(reader_status) && WEXITSTATUS(reader_status) == 0);
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    AreaHandle* other = open_area(base_.c_str(), kAreaOpen, kSquish);
    _exit(other && add(other, header("Other", "All", "S"), "second") == 0 && close_area(other) == 0 ? 0 : 1);
  }
  // Gives the other program 0.2 seconds to start and reach the lock. On a slow machine the check
  // below still passes; it is then merely less strict.
  usleep(200 * 1000);
  int status = 0;
  // With WNOHANG, waitpid returns 0 as long as the child is still running.
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the other program did not wait";
  // Added while the other program is waiting, yet it must become message 2, ahead of the other's:
  // the lock covers the whole batch and not just single messages.
  ASSERT_EQ(add(a, header("Batch", "All", "S"), "third"), 0);
  ASSERT_EQ(end_batch(a), 0);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The handle was opened before the other program wrote, and it has to see that program's message
  // as well.
  EXPECT_EQ(message_count(a), 3u);
  EXPECT_EQ(read(a, 1).text, "first");
  EXPECT_EQ(read(a, 2).text, "third");
  EXPECT_EQ(read(a, 3).text, "second");
  close_area(a);
  expect_intact(sqd(), sqi(), 3);
}

// Gathered messages that cannot be written are reported by end_batch (and
// every later write), and the base stays as it was before them.
TEST_F(Squish, FailedBatchIsError4AtTheEndAndTheBaseStaysAsItWas) {
  AreaHandle* a = open_area(base_.c_str(), kAreaCreateIfNeeded, kSquish);
  ASSERT_EQ(add(a, header("A", "B", "C"), "before the batch"), 0);
  ASSERT_EQ(close_area(a), 0);
  std::string data_before = sqd(), index_before = sqi();

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    // The base has 256 + 28 + 238 + 16 = 538 bytes, so the limit is 2538, while the ten frames of
    // 766 bytes need 7660 more.
    struct rlimit limit = {data_before.size() + 2000, data_before.size() + 2000};
    AreaHandle* area = open_area(base_.c_str(), kAreaOpen, kSquish);
    if (!area || setrlimit(RLIMIT_FSIZE, &limit) != 0 || begin_batch(area) != 0) _exit(100);
    for (int i = 0; i < 10; ++i) {
      if (add(area, header("A", "B", "C"), std::string(500, 'x')) != 0) _exit(101);  // gathered
    }
    // The adds above returned 0 although their data was not on disk, so a caller has to check this
    // result before relying on them.
    if (end_batch(area) != -1 || msgapierr != 4) _exit(102);
    // Closing returns 0, as the failure was already reported by end_batch. The exit codes 100 to
    // 103 tell the parent which stage went wrong.
    _exit(close_area(area) == 0 ? 0 : 103);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string data = sqd();
  // Two of the ten frames would have fitted below the limit, 538 + 2 * 766 = 2070, but a batch
  // that fails stores none of its messages.
  EXPECT_EQ(data, data_before);
  // Only the old part of the index is compared. Entries behind it may remain, because the count in
  // the header decides how many are used.
  EXPECT_EQ(sqi().substr(0, index_before.size()), index_before);
  expect_intact(data, index_before, 1);
}

}  // namespace
}  // namespace ulvane::msgapi
