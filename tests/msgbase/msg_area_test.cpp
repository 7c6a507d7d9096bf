// *.MSG directories: files byte for byte against the header table, the kludges
// derived from the header and folded back on reading, numbering, the
// high-water message, a full disk, and new messages that get their number
// only when whole.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstdio>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "msgbase/msgbase_testing.h"

namespace ulvane::msgapi {
namespace {

using testing::Bytes;
using testing::get16;
using testing::read_file;
using testing::write_file;

const std::string kHighWaterName = "-=|\xFFSquishMail\xFF|=-";
const std::string kHighWaterText =
    "NOECHO\r\rPlease ignore.  This message is only used by the SquishMail system to store\r"
    "the high water mark for each conference area." + std::string(27, '\r') + "Ulvane high-mark." +
    "\r\r\r" + std::string(1, '\0');

// The 190-byte header from the table.
std::string file_header(std::string_view from, std::string_view to, std::string_view subject,
                        std::string_view date_time, uint16_t times_read, uint16_t dest_node, uint16_t orig_node,
                        uint16_t cost, uint16_t orig_net, uint16_t dest_net, MsgStamp written, MsgStamp arrived,
                        uint16_t reply_to, uint16_t attribute, uint16_t next_reply) {
  Bytes b;
  b.text(from, 36).text(to, 36).text(subject, 72).text(date_time, 20);
  b.u16(times_read).u16(dest_node).u16(orig_node).u16(cost).u16(orig_net).u16(dest_net);
  b.u16(written.date).u16(written.time).u16(arrived.date).u16(arrived.time);
  b.u16(reply_to).u16(attribute).u16(next_reply);
  return b.s;
}

std::string high_water_file(uint16_t mark, MsgStamp when, std::string_view date_time) {
  return file_header(kHighWaterName, kHighWaterName, "High wadda' mark", date_time, 0, 0, 0, 0, 0, 0, when, when,
                     mark, 0x010D, 0) + kHighWaterText;
}

// The two ways a new message is written before it has a number: into an
// unnamed file, and where the file system has none, under a hidden
// temporary name.
struct Way {
  const char* name;
  bool unnamed;
};
const Way kWays[] = {{"unnamed file", true}, {"temporary name", false}};

class MsgDir : public testing::KitTest {
 protected:
  std::string area_ = dir_ / "area";
  std::string file(const std::string& name) const { return area_ + "/" + name; }
  AreaHandle* open(bool echomail, uint16_t mode = kAreaCreateIfNeeded) {
    return open_area(area_.c_str(), mode, kTypeMsg | (echomail ? kTypeEchomail : 0));
  }
  // New messages are written the given way, into an area of its own.
  void take_way(const Way& way) {
    platform::set_unnamed_files(way.unnamed);
    area_ = dir_ / (std::string("area-") + (way.unnamed ? "unnamed" : "temporary"));
    testing::make_dirs(area_);
  }
  // A plain message file written by "another program".
  void put_message(const std::string& name, std::string_view from, std::string_view text) {
    write_file(file(name), file_header(from, "All", "S", "01 Jan 95  12:34:56", 0, 2, 1, 0, 250, 250,
                                       pack_stamp(15, 1, 1, 12, 34, 56), pack_stamp(15, 1, 1, 12, 34, 56), 0, 0, 0) +
                               std::string(text));
  }
};

TEST_F(MsgDir, NewMessageGetsHeaderAndDerivedKludges) {
  AreaHandle* a = open(false);
  ASSERT_NE(a, nullptr);
  MsgHeader h = header("Sysop", "Someone", "Test");
  h.attr = attr::Private | attr::Local | attr::Scanned;  // Scanned is not kept
  h.orig = MsgAddress{2, 250, 1, 3};
  h.dest = MsgAddress{1, 100, 2, 0};
  h.reply_to = 0x10005;
  h.replies[0] = 0x20007;
  ASSERT_EQ(add(a, h, "Hello\r", "\x01MSGID: 2:250/1.3 abcd"), 0);

  std::string expected = file_header("Sysop", "Someone", "Test", "01 Jan 95  12:34:56", 3, 2, 1, 0xFFFC, 250, 100,
                                     h.date_written, h.date_arrived, 5, 0x0101, 7) +
                         "\x01INTL 1:100/2 2:250/1\r\x01" "FMPT 3\r\x01MSGID: 2:250/1.3 abcd\rHello\r";
  EXPECT_EQ(read_file(file("1.msg")), expected);

  auto r = read(a, 1);
  EXPECT_EQ(r.result, 6);
  EXPECT_EQ(r.text, "Hello\r");
  EXPECT_EQ(r.control, "\x01MSGID: 2:250/1.3 abcd");
  EXPECT_EQ(r.header.orig, (MsgAddress{2, 250, 1, 3}));
  EXPECT_EQ(r.header.dest, (MsgAddress{1, 100, 2, 0}));
  EXPECT_EQ(r.header.attr, 0x0101u);
  EXPECT_EQ(r.header.reply_to, 5u);
  EXPECT_EQ(r.header.replies[0], 7u);
  EXPECT_EQ(r.header.date_written, h.date_written);
  EXPECT_EQ(r.header.fts_date.view(), "01 Jan 95  12:34:56");
  EXPECT_EQ(close_area(a), 0);
}

TEST_F(MsgDir, DerivedKludgesYieldToTheCallersAndFollowTheirCaseRules) {
  AreaHandle* a = open(true);
  struct Case {
    MsgAddress orig, dest;
    std::string control;
    std::string fts_date;
    std::string kludges;  // what follows the header
  } cases[] = {
      // Same zones, no points: nothing derived; an AREA kludge goes without its 0x01.
      {{2, 250, 1, 0}, {2, 250, 2, 0}, "\x01" "AREA:TEST\x01PID: x", "", "AREA:TEST\r\x01PID: x\r"},
      // INTL in any case suppresses the derived one; FMPT only in capitals.
      {{2, 250, 1, 3}, {1, 100, 2, 4}, "\x01intl 1:100/2 2:250/1\x01" "fmpt 3", "",
       "\x01" "FMPT 3\r\x01TOPT 4\r\x01intl 1:100/2 2:250/1\r\x01" "fmpt 3\r"},
      {{2, 250, 1, 3}, {2, 250, 2, 4}, "\x01" "FMPT 3\x01TOPT 4", "", "\x01" "FMPT 3\r\x01TOPT 4\r"},
      {{3, 1, 1, 0}, {2, 250, 2, 0}, "", "", "\x01INTL 2:250/2 3:1/1\r"},
  };
  uint32_t number = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kludges);
    MsgHeader h = header("A", "B", "C");
    h.orig = c.orig;
    h.dest = c.dest;
    ASSERT_EQ(add(a, h, "text", c.control), 0);
    std::string bytes = read_file(file(std::to_string(number++) + ".msg"));
    EXPECT_EQ(bytes.substr(190), c.kludges + "text");
  }
  close_area(a);
}

TEST_F(MsgDir, ReadingFoldsAddressKludgesAndSplitsTheKludgeBlock) {
  testing::make_dirs(area_);
  const MsgStamp stamp = pack_stamp(16, 7, 4, 10, 20, 30);
  struct Case {
    const char* what;
    uint16_t times_read, cost;
    std::string body;
    MsgAddress orig, dest;
    std::string control, text;
  } cases[] = {
      {"kludges between line ends", 0, 0,
       "\r\n\x01MSGID: a\r\n\x8d\x01INTL 1:100/2 2:250/1\rAREA:FOO\r\x01TOPT 7\rText line\r\x01NOT: kludge\r",
       {2, 250, 1, 0}, {1, 100, 2, 7}, "\x01MSGID: a\x01" "AREA:FOO", "Text line\r\x01NOT: kludge\r"},
      {"INTL for other nodes gives no zones but goes", 0, 0, "\x01INTL 1:100/9 3:250/1\r\x01" "FMPT 4\rBody",
       {2, 250, 1, 4}, {2, 100, 2, 0}, "", "Body"},
      {"point from timesRead and its complement", 5, 0xFFFA, "Body", {2, 250, 1, 5}, {2, 100, 2, 0}, "", "Body"},
      {"timesRead without its complement is no point", 5, 0, "Body", {2, 250, 1, 0}, {2, 100, 2, 0}, "", "Body"},
      {"only kludges", 0, 0, "\x01PID: y\r", {2, 250, 1, 0}, {2, 100, 2, 0}, "\x01PID: y", ""},
      {"empty body", 0, 0, "", {2, 250, 1, 0}, {2, 100, 2, 0}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(file("1.msg"), file_header("From", "To", "Subj", "Sun 15 Mar 98 01:02", c.times_read, 2, 1, c.cost,
                                          250, 100, MsgStamp{}, stamp, 0, 0, 0) + c.body);
    AreaHandle* a = open(false);
    auto r = read(a, 1);
    EXPECT_EQ(r.result, static_cast<int32_t>(c.text.size()));
    EXPECT_EQ(r.header.orig, c.orig);
    EXPECT_EQ(r.header.dest, c.dest);
    EXPECT_EQ(r.control, c.control);
    EXPECT_EQ(r.text, c.text);
    // An invalid stamp is read from DateTime; a valid one is kept.
    EXPECT_EQ(r.header.date_written, pack_stamp(18, 3, 15, 1, 2, 0));
    EXPECT_EQ(r.header.date_arrived, stamp);
    close_area(a);
  }
}

TEST_F(MsgDir, KludgeBlockLongerThanOneReadIsReadWhole) {
  testing::make_dirs(area_);
  std::string body, control;
  for (int i = 0; i < 120; ++i) {
    std::string line = "\x01X-KLUDGE-" + std::to_string(i) + ": " + std::string(50, 'k');
    body += line + "\r\n";
    control += line;
  }
  put_message("1.msg", "A", body + "The text");
  AreaHandle* a = open(false);
  MessageHandle* m = open_message(a, kMessageRead, 1);
  std::string control_read(control.size() + 10, '#');
  char text[100];
  int32_t n = read_message(m, nullptr, 4, sizeof text, text, static_cast<uint32_t>(control_read.size()),
                           control_read.data());
  EXPECT_EQ(std::string(text, n > 0 ? n : 0), "text");
  EXPECT_EQ(control_read.substr(0, control.size() + 2), control + '\0' + '#');
  close_message(m);
  close_area(a);
}

// A message file is read in one block of 16 KiB when it is opened; what lies
// behind the block comes from the file. Kludge blocks and texts that end
// before, at and behind the block's end, a kludge line whose "AREA:" straddles
// it and an FMPT kludge found only behind it, read whole and in stretches
// around the block's end.
TEST_F(MsgDir, ReadsAroundTheEndOfTheFirstBlock) {
  testing::make_dirs(area_);
  constexpr size_t kBlock = 16384;
  constexpr size_t kHead = 190;
  // Text bytes: never a line end, 0x01 or NUL, so nothing of it is a kludge.
  auto text_of = [](size_t length) {
    std::string t;
    for (size_t i = 0; i < length; ++i) t += static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return t;
  };
  // A filler kludge "\x01" "FILL: fff...\r" of exactly length bytes (at least 8).
  auto filler = [](size_t length) { return "\x01" "FILL: " + std::string(length - 8, 'f') + "\r"; };
  const std::string pid = "\x01PID: x\r";
  struct Case {
    const char* what;
    std::string kludges;  // the kludge block as written, before the text
    size_t text_length;
  } cases[] = {
      {"small file", pid, 1000},
      {"file one byte short of the block", pid, kBlock - kHead - pid.size() - 1},
      {"file exactly one block", pid, kBlock - kHead - pid.size()},
      {"file one byte over the block", pid, kBlock - kHead - pid.size() + 1},
      {"long text", pid, 40000},
      {"text starts at the end of the block", filler(kBlock - kHead), 3000},
      {"kludge block ends one byte behind the block", filler(kBlock - kHead + 1), 10},
      {"AREA: straddles the end of the block", filler(kBlock - kHead - 2) + "AREA:TEST\r", 500},
      {"kludge block longer than the block", filler(9000) + filler(9000) + "\x01" "FMPT 9\r", 100},
      {"kludges only, longer than the block", filler(9000) + filler(9000), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = text_of(c.text_length);
    put_message("1.msg", "A", c.kludges + text);
    // The control information expected: each kludge line with one 0x01, FMPT folded away.
    std::string control;
    bool point = false;
    for (size_t at = 0; at < c.kludges.size();) {
      size_t end = c.kludges.find('\r', at);
      std::string line = c.kludges.substr(at, end - at);
      at = end + 1;
      if (line.rfind("\x01" "FMPT ", 0) == 0) {
        point = true;
        continue;
      }
      control += line[0] == '\x01' ? line : '\x01' + line;
    }
    AreaHandle* a = open(false);
    MessageHandle* m = open_message(a, kMessageReadWrite, 1);
    ASSERT_NE(m, nullptr);
    // The header alone first, as the scan reads it; then all of it on the same handle.
    MsgHeader h;
    EXPECT_EQ(read_message(m, &h, 0, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(h.orig.point, point ? 9 : 0);
    std::string control_read(control.size() + 1, '#');
    std::string text_read(text.size() + 100, '#');
    int32_t n = read_message(m, &h, 0, static_cast<uint32_t>(text_read.size()), text_read.data(),
                             static_cast<uint32_t>(control_read.size()), control_read.data());
    ASSERT_EQ(n, static_cast<int32_t>(text.size()));
    EXPECT_TRUE(text_read.compare(0, text.size(), text) == 0);
    EXPECT_EQ(control_read, control + '\0');
    // Stretches around the text offset where the block ends, and at the end of the text.
    size_t text_start = kHead + c.kludges.size();
    size_t block_end = kBlock > text_start ? kBlock - text_start : 0;
    for (size_t offset : {block_end - std::min<size_t>(block_end, 3), block_end, block_end + 1,
                          text.size() - std::min<size_t>(text.size(), 2), text.size(), text.size() + 5}) {
      SCOPED_TRACE(offset);
      char stretch[7];
      int32_t got = read_message(m, nullptr, static_cast<uint32_t>(offset), sizeof stretch, stretch, 0, nullptr);
      std::string expected = offset < text.size() ? text.substr(offset, sizeof stretch) : "";
      ASSERT_EQ(got, static_cast<int32_t>(expected.size()));
      EXPECT_EQ(std::string(stretch, expected.size()), expected);
    }
    // A header rewrite through the handle is seen by its next read, the rest stays.
    std::string before = read_file(file("1.msg"));
    h.attr |= attr::Sent;
    ASSERT_EQ(write_message(m, 1, &h, nullptr, 0, 0, 0, nullptr), 0);
    MsgHeader again;
    EXPECT_EQ(read_message(m, &again, 0, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(again.attr, attr::Sent);
    EXPECT_EQ(again.orig.point, point ? 9 : 0);
    EXPECT_EQ(read_file(file("1.msg")).substr(kHead), before.substr(kHead));
    EXPECT_EQ(close_message(m), 0);
    close_area(a);
  }
}

TEST_F(MsgDir, NumberingSkipsShortFilesAndNamesTakenMeanwhile) {
  testing::make_dirs(area_);
  for (int n = 1; n <= 5; ++n) put_message(std::to_string(n) + (n == 2 ? ".MSG" : ".msg"), "A", "x");
  write_file(file("7.MSG"), std::string(150, 'z'));  // too short for a message
  for (const char* other : {"0.msg", "abc.msg", "12.msg.bak", "4x.msg", "99999.msg"}) write_file(file(other), "...");

  AreaHandle* a = open(false);
  EXPECT_EQ(message_count(a), 5u);
  EXPECT_EQ(highest_message(a), 5u);
  EXPECT_EQ(read(a, 2).text, "x");  // found under 2.MSG
  MessageHandle* missing = open_message(a, kMessageRead, 7);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(msgapierr, 5);

  ASSERT_EQ(add(a, header("A", "B", "C"), "six"), 0);
  EXPECT_EQ(read(a, 6).text, "six");
  ASSERT_EQ(add(a, header("A", "B", "C"), "eight"), 0);  // 7 has a file, if no message
  EXPECT_EQ(read(a, 8).text, "eight");
  EXPECT_EQ(read_file(file("7.MSG")), std::string(150, 'z'));

  // Another program takes 9 and 10 (in capitals) after the listing: the kit
  // never writes over them and goes on at 11.
  put_message("9.msg", "Other", "theirs");
  put_message("10.MSG", "Other", "theirs too");
  std::string theirs = read_file(file("9.msg"));
  ASSERT_EQ(add(a, header("A", "B", "C"), "eleven"), 0);
  EXPECT_EQ(read(a, 11).text, "eleven");
  EXPECT_EQ(read_file(file("9.msg")), theirs);
  EXPECT_FALSE(testing::exists(file("10.msg")));
  EXPECT_EQ(highest_message(a), 11u);
  close_area(a);
}

TEST_F(MsgDir, EmptyEchomailAreaStartsAtTwo) {
  AreaHandle* a = open(true);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(add(a, header("A", "B", "C"), "first"), 0);
  EXPECT_EQ(testing::list_dir(area_), std::vector<std::string>{"2.msg"});
  close_area(a);

  // A netmail area starts at 1; a message opened and closed without a write
  // leaves no file behind.
  area_ = dir_ / "net";
  a = open(false);
  MessageHandle* m = open_message(a, kMessageCreate, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(close_message(m), 0);
  ASSERT_EQ(add(a, header("A", "B", "C"), "first"), 0);
  EXPECT_EQ(testing::list_dir(area_), std::vector<std::string>{"1.msg"});
  close_area(a);
}

TEST_F(MsgDir, FurtherTextIsAppendedWholeAndHeaderRewriteTouchesOnlyTheHeader) {
  AreaHandle* a = open(false);
  MsgHeader h = header("A", "B", "C");
  MessageHandle* m = open_message(a, kMessageCreate, 0);
  ASSERT_EQ(write_message(m, 0, &h, "abc", 3, 5, 0, nullptr), 0);
  ASSERT_EQ(write_message(m, 1, &h, "defghij", 7, 5, 0, nullptr), 0);
  ASSERT_EQ(close_message(m), 0);
  EXPECT_EQ(read(a, 1).text, "abcdefghij");

  std::string before = read_file(file("1.msg"));
  m = open_message(a, kMessageReadWrite, 1);
  MsgHeader changed;
  ASSERT_EQ(read_message(m, &changed, 0, 0, nullptr, 0, nullptr), 0);
  changed.attr |= attr::Sent;
  changed.subject.assign("Changed");
  ASSERT_EQ(write_message(m, 1, &changed, nullptr, 0, 0, 0, nullptr), 0);
  MsgHeader again;
  ASSERT_EQ(read_message(m, &again, 0, 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(again.subject.view(), "Changed");
  ASSERT_EQ(close_message(m), 0);
  std::string after = read_file(file("1.msg"));
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(190), before.substr(190));
  EXPECT_EQ(get16(after, 186), attr::Sent);
  EXPECT_EQ(after.substr(72, 8), std::string("Changed\0", 8));
  close_area(a);
}

TEST_F(MsgDir, HighWaterMessageInEchomailAreas) {
  const MsgStamp fixed = pack_stamp(15, 1, 1, 12, 34, 56);

  // No high-water message yet: setting any mark, 0 too, writes 1.MSG at close.
  AreaHandle* a = open(true);
  EXPECT_EQ(get_high_water(a), 0u);
  EXPECT_EQ(set_high_water(a, 0), 0);
  EXPECT_EQ(read_file(file("1.msg")), "");
  ASSERT_EQ(close_area(a), 0);
  EXPECT_EQ(read_file(file("1.msg")), high_water_file(0, fixed, "01 Jan 95  12:34:56"));

  // Setting the mark it holds rewrites nothing (a rewrite would carry the new time).
  platform::set_fixed_time(testing::kFixedTime + 3600);
  a = open(true);
  EXPECT_EQ(set_high_water(a, 0), 0);
  ASSERT_EQ(close_area(a), 0);
  EXPECT_EQ(read_file(file("1.msg")), high_water_file(0, fixed, "01 Jan 95  12:34:56"));

  a = open(true);
  EXPECT_EQ(set_high_water(a, 9), 0);
  ASSERT_EQ(close_area(a), 0);
  EXPECT_EQ(read_file(file("1.msg")),
            high_water_file(9, pack_stamp(15, 1, 1, 13, 34, 56), "01 Jan 95  13:34:56"));
  a = open(true);
  EXPECT_EQ(get_high_water(a), 9u);
  EXPECT_EQ(set_high_water(a, 65536), -1);
  EXPECT_EQ(msgapierr, 6);
  close_area(a);
}

TEST_F(MsgDir, HighWaterMarkNeverCostsAMessage) {
  // An echomail area whose 1.MSG is a real message: the mark lives while the area is open.
  testing::make_dirs(area_);
  put_message("1.MSG", "Real Person", "keep me");
  std::string real = read_file(file("1.MSG"));
  AreaHandle* a = open(true);
  EXPECT_EQ(get_high_water(a), 0u);
  EXPECT_EQ(set_high_water(a, 4), 0);
  EXPECT_EQ(get_high_water(a), 4u);
  ASSERT_EQ(close_area(a), 0);
  EXPECT_EQ(read_file(file("1.MSG")), real);
  EXPECT_FALSE(testing::exists(file("1.msg")));

  // Outside echomail areas nothing is written, and a high-water message left
  // by another program is not read.
  area_ = dir_ / "netmail";
  a = open(false);
  EXPECT_EQ(set_high_water(a, 3), 0);
  EXPECT_EQ(get_high_water(a), 3u);
  ASSERT_EQ(close_area(a), 0);
  EXPECT_TRUE(testing::list_dir(area_).empty());
  write_file(file("1.msg"), high_water_file(7, pack_stamp(15, 1, 1, 12, 34, 56), "01 Jan 95  12:34:56"));
  a = open(false);
  EXPECT_EQ(get_high_water(a), 0u);
  close_area(a);
}

TEST_F(MsgDir, CutShortHighWaterMessageIsWrittenAgain) {
  // A run killed while it wrote the mark leaves a 1.msg too short for a header.
  testing::make_dirs(area_);
  for (size_t size : {0u, 100u}) {
    write_file(file("1.msg"), high_water_file(3, pack_stamp(15, 1, 1, 12, 34, 56), "01 Jan 95  12:34:56").substr(0, size));
    AreaHandle* a = open(true);
    EXPECT_EQ(get_high_water(a), 0u);
    EXPECT_EQ(set_high_water(a, 5), 0);
    ASSERT_EQ(close_area(a), 0);
    a = open(true);
    EXPECT_EQ(get_high_water(a), 5u) << size;
    close_area(a);
  }
}

TEST_F(MsgDir, AFileThatIsNoMessageIsToldFromAGap) {
  testing::make_dirs(area_);
  for (int n : {1, 5}) put_message(std::to_string(n) + ".msg", "A", "x");
  write_file(file("2.msg"), "");
  write_file(file("3.MSG"), std::string(100, 'z'));
  testing::make_dirs(file("4.msg"));  // no file to read
  struct Case {
    uint32_t number;
    uint16_t error;
    bool file_present;
    int os_error;
    std::string file;
  } cases[] = {
      {2, 5, true, 0, file("2.msg")},
      {3, 5, true, 0, file("3.MSG")},
      {4, 2, true, EISDIR, file("4.msg")},
      {6, 5, false, 0, ""},
  };
  AreaHandle* a = open(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(open_message(a, kMessageReadWrite, c.number), nullptr);
    EXPECT_EQ(msgapierr, c.error);
    const OpenFailure& f = last_open_failure();
    EXPECT_EQ(f.file_present, c.file_present);
    EXPECT_EQ(f.os_error, c.os_error);
    EXPECT_EQ(std::string(f.file), c.file);
  }
  MessageHandle* m = open_message(a, kMessageRead, 5);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(last_open_failure().file_present);
  close_message(m);
  close_area(a);
}

TEST_F(MsgDir, MissingAreaAndFiles) {
  EXPECT_EQ(open(false, kAreaOpen), nullptr);
  EXPECT_EQ(msgapierr, 5);
  EXPECT_FALSE(testing::exists(area_));
  AreaHandle* a = open(false);  // created on first use
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(open_message(a, kMessageRead, 1), nullptr);
  EXPECT_EQ(msgapierr, 5);
  EXPECT_EQ(open_message(a, kMessageRead, 70000), nullptr);
  EXPECT_EQ(msgapierr, 5);
  close_area(a);
}

TEST_F(MsgDir, FailedWriteIsError4AndLeavesNoHalfMessage) {
  AreaHandle* a = open(false);
  ASSERT_EQ(add(a, header("A", "B", "C"), "before"), 0);
  close_area(a);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {400, 400};
    AreaHandle* area = open(false, kAreaOpen);
    if (!area || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(100);
    uint16_t small = add(area, header("A", "B", "C"), std::string(100, 's'));
    uint16_t large = add(area, header("A", "B", "C"), std::string(1000, 'l'));
    // Further text that fails: the message gets no number.
    MessageHandle* m = open_message(area, kMessageCreate, 0);
    MsgHeader h = header("A", "B", "C");
    uint16_t first = write_message(m, 0, &h, "first", 5, 1005, 0, nullptr);
    std::string more(1000, 'm');
    uint16_t further = write_message(m, 1, &h, more.data(), 1000, 1005, 0, nullptr);
    int closed = close_message(m);
    close_area(area);
    _exit(small == 0 && large == 4 && first == 0 && further == 4 && closed == 0 ? 0 : 101);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testing::list_dir(area_), (std::vector<std::string>{"1.msg", "2.msg"}));
  a = open(false);
  EXPECT_EQ(read(a, 1).text, "before");
  EXPECT_EQ(read(a, 2).text, std::string(100, 's'));
  close_area(a);
}

bool is_temporary_name_of(const std::string& name, pid_t pid) {
  std::string prefix = ".ulvane-" + std::to_string(pid) + "-";
  return name.starts_with(prefix) && name.ends_with(".tmp");
}

TEST_F(MsgDir, NewMessageGetsItsNumberWholeWhenClosedAndNeverOverAnotherFile) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    take_way(way);
    AreaHandle* a = open(false);
    ASSERT_NE(a, nullptr);
    MsgHeader h = header("A", "B", "C");
    MessageHandle* m = open_message(a, kMessageCreate, 0);
    ASSERT_EQ(write_message(m, 0, &h, "abc", 3, 10, 0, nullptr), 0);
    ASSERT_EQ(write_message(m, 1, &h, "defghij", 7, 10, 0, nullptr), 0);
    // No file under a number while it is written, at most the temporary name.
    std::vector<std::string> names = testing::list_dir(area_);
    if (way.unnamed) {
      EXPECT_TRUE(names.empty());
    } else {
      ASSERT_EQ(names.size(), 1u);
      EXPECT_TRUE(is_temporary_name_of(names[0], getpid())) << names[0];
    }
    // Another program takes number 1 meanwhile: the message becomes 2.
    put_message("1.msg", "Other", "theirs");
    std::string theirs = read_file(file("1.msg"));
    EXPECT_EQ(created_uid(m), 2u);
    EXPECT_EQ(close_message(m), 0);
    EXPECT_EQ(testing::list_dir(area_), (std::vector<std::string>{"1.msg", "2.msg"}));
    EXPECT_EQ(read_file(file("1.msg")), theirs);
    EXPECT_EQ(read_file(file("2.msg")), file_header("A", "B", "C", "01 Jan 95  12:34:56", 0, 2, 1, 0, 250, 250,
                                                    h.date_written, h.date_arrived, 0, 0, 0) + "abcdefghij");
    EXPECT_EQ(message_count(a), 2u);
    EXPECT_EQ(highest_message(a), 2u);
    EXPECT_EQ(close_area(a), 0);
  }
}

TEST_F(MsgDir, AKillWhileAMessageIsWrittenLeavesNothingUnderANumber) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    take_way(way);
    put_message("1.msg", "A", "x");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      AreaHandle* a = open(false, kAreaOpen);
      MessageHandle* m = a ? open_message(a, kMessageCreate, 0) : nullptr;
      MsgHeader h = header("A", "B", "C");
      if (!m || write_message(m, 0, &h, "the first part", 14, 100, 0, nullptr) != 0) _exit(100);
      raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::vector<std::string> names = testing::list_dir(area_);
    ASSERT_EQ(names.size(), way.unnamed ? 1u : 2u);
    EXPECT_EQ(names.back(), "1.msg");
    if (!way.unnamed) {
      EXPECT_TRUE(is_temporary_name_of(names[0], pid)) << names[0];
    }
    // The next opening removes the name of the process that is gone.
    AreaHandle* a = open(false);
    EXPECT_EQ(message_count(a), 1u);
    ASSERT_EQ(add(a, header("A", "B", "C"), "second"), 0);
    EXPECT_EQ(testing::list_dir(area_), (std::vector<std::string>{"1.msg", "2.msg"}));
    close_area(a);
  }
}

TEST_F(MsgDir, OpeningRemovesTheTemporaryNamesOfGoneProcessesOnly) {
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone);
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {".ulvane-" + dead + "-1.tmp", true},
      {".ulvane-" + dead + "-123456.tmp", true},
      {".ulvane-" + std::to_string(getpid()) + "-1.tmp", false},  // this process may still write it
      {".ulvane-" + std::to_string(getppid()) + "-1.tmp", false},
      {".ulvane-" + dead + "-.tmp", false},
      {".ulvane-" + dead + "-1x.tmp", false},
      {".ulvane-" + dead + "-1.tmp.bak", false},
      {".ulvane--1.tmp", false},
      {".other-" + dead + "-1.tmp", false},
  };
  testing::make_dirs(area_);
  for (const Case& c : cases) write_file(file(c.name), "partial");
  AreaHandle* a = open(true);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(message_count(a), 0u);
  close_area(a);
  for (const Case& c : cases) EXPECT_EQ(testing::exists(file(c.name)), !c.removed) << c.name;
}

TEST_F(MsgDir, AMessageThatGetsNoNumberIsReportedAndLeavesNothing) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    take_way(way);
    put_message("65534.msg", "A", "x");
    AreaHandle* a = open(false);
    MsgHeader h = header("A", "B", "C");
    // Another program takes the last number while the message is written;
    // its id is asked first, then it is closed.
    MessageHandle* m = open_message(a, kMessageCreate, 0);
    ASSERT_EQ(write_message(m, 0, &h, "text", 4, 4, 0, nullptr), 0);
    put_message("65535.msg", "Other", "theirs");
    EXPECT_EQ(created_uid(m), 0u);
    EXPECT_EQ(msgapierr, 4);
    EXPECT_EQ(close_message(m), -1);
    EXPECT_EQ(msgapierr, 4);
    // With no number left a new message is refused before it is written.
    EXPECT_EQ(open_message(a, kMessageCreate, 0), nullptr);
    EXPECT_EQ(msgapierr, 4);
    EXPECT_EQ(close_area(a), 0);

    // In a batch, end_batch tells, once; so does close_area.
    std::remove(file("65535.msg").c_str());
    for (bool closing : {false, true}) {
      a = open(false);
      ASSERT_EQ(begin_batch(a), 0);
      m = open_message(a, kMessageCreate, 0);
      ASSERT_EQ(write_message(m, 0, &h, "text", 4, 4, 0, nullptr), 0);
      put_message("65535.msg", "Other", "theirs");
      EXPECT_EQ(close_message(m), -1);
      if (closing) {
        EXPECT_EQ(close_area(a), -1);
        EXPECT_EQ(msgapierr, 4);
      } else {
        EXPECT_EQ(end_batch(a), -1);
        EXPECT_EQ(msgapierr, 4);
        EXPECT_EQ(end_batch(a), 0);
        EXPECT_EQ(close_area(a), 0);
      }
      std::remove(file("65535.msg").c_str());
    }
    EXPECT_EQ(testing::list_dir(area_), std::vector<std::string>{"65534.msg"});
  }
}

}  // namespace
}  // namespace ulvane::msgapi
