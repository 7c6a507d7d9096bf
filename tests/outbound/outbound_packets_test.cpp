/*
 * Drives Outbound through a real temporary directory and a fixed clock, then compares the packet
 * files it leaves byte for byte. A test takes a reference from packet(), has packet_for() open the
 * file behind it, writes message bytes into packet_file, and ends with commit(), close() or plain
 * destruction. The expected bytes come from PacketBuilder, or are a 58-byte header, the messages
 * and two NULs. Further tests use flock from a second open file to act as another process. The
 * last group runs cut_back_outbound_packets on prepared files and checks both the printed lines
 * and the bytes that remain.
 */
#include "outbound/outbound_packets.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>

#include "packet/packet_format.h"
#include "support/messages.h"
#include "config/setup.h"
#include "support/platform.h"
#include "testing/packet_builder.h"
#include "testing/testing.h"

namespace ulvane {
namespace {

using ::ulvane::testing::list_dir;
using ::ulvane::testing::PacketBuilder;
using ::ulvane::testing::read_file;
using ::ulvane::testing::TempDir;
using ::ulvane::testing::write_file;

// 2 January 2026, 12:00:00 UTC: 129600 seconds into the year.
constexpr std::time_t kNoonJan2 = 1767355200;

// Each test starts at noon on 2 January as node 2:250/300 with two links, 200 at index 0 and 201
// at index 1. Those indexes are what packet() and packet_for() are given below.
class OutboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // File names and header dates are derived from the clock, so the zone is pinned as well; in
    // another zone the hour would not be 12 and the names would not start at 01FA4000.
    setenv("TZ", "UTC", 1);
    tzset();
    platform::set_fixed_time(kNoonJan2);
    error_flag = 0;
    setup.main_address.zone = 2, setup.main_address.net = 250, setup.main_address.node = 300;
    // The slash is needed because the directory is a plain prefix: the file name is joined to it
    // with nothing in between.
    setup.outbound_directory.assign(dir.path() + "/");
    FidoAddress link;
    link.zone = 2, link.net = 250, link.node = 200;
    setup.links.push_back(link);
    link.node = 201;
    setup.links.push_back(link);
    // Built last, once the address, the directory and both links are in place.
    outbound = std::make_unique<Outbound>(setup);
  }
  void TearDown() override {
    // One test destroys the object itself, which leaves this pointer null.
    if (outbound) outbound->close();
    platform::set_fixed_time(0);
  }
  std::string name(const char* hex) { return dir.path() + "/" + hex + ".PKT"; }

  // Declared first and so destroyed last: the directory outlives the Outbound that has files open
  // in it.
  TempDir dir;
  ulvane::Setup setup;
  std::unique_ptr<Outbound> outbound;
};

TEST_F(OutboundTest, NamesFromTheSecondsOfTheYearAndACounter) {
  // The first six digits are the seconds of the year and the last two the counter: 129600 is
  // 0x01FA40, followed by 00.
  EXPECT_EQ(outbound->next_name().view(), name("01FA4000"));
  EXPECT_EQ(outbound->next_name().view(), name("01FA4001"));
  // Takes 253 names, 02 to FE. With the two above that makes 255, so the next name ends in FF and
  // the one after it starts again at 00.
  for (int i = 2; i < 255; ++i) outbound->next_name();
  EXPECT_EQ(outbound->next_name().view(), name("01FA40FF"));
  EXPECT_EQ(outbound->next_name().view(), name("01FA4000"));  // the counter wraps
}

TEST_F(OutboundTest, NewPacketHasItsHeaderAndATerminator) {
  OutboundPacket& p = outbound->packet(0);
  // Opens the file behind the entry that p already refers to, which is why p.is_open can be
  // checked without using the return value.
  outbound->packet_for(0);
  ASSERT_EQ(error_flag, 0);
  ASSERT_TRUE(p.is_open);
  // The length is passed because the text contains a NUL: two bytes of message type and seven of
  // "message". The terminator is not written here; the two extra bytes in the size below come from
  // Outbound.
  p.packet_file.write("\x02\x00message", 9);
  outbound->close();
  std::string bytes = read_file(name("01FA4000"));
  ASSERT_EQ(bytes.size(), 58u + 9 + 2);
  PacketHeader h;
  decode_packet_header(reinterpret_cast<const unsigned char*>(bytes.data()), h);
  // Months count from 0, days from 1.
  EXPECT_EQ(h.month, 0);
  EXPECT_EQ(h.day, 2);
  EXPECT_EQ(h.hour, 12);
  EXPECT_EQ(h.dest_node, 200);
  EXPECT_EQ(h.orig_node, 300);
  // The capability word 1 stands high byte first at 40 and once more low byte first at 44, with
  // two zero bytes between them.
  EXPECT_EQ(bytes.substr(40, 6), std::string("\x00\x01\x00\x00\x01\x00", 6));
  EXPECT_EQ(bytes.substr(54, 4), "XPKT");
  EXPECT_EQ(bytes.substr(58), std::string("\x02\x00message\x00\x00", 11));
}

TEST_F(OutboundTest, ANameTakenByAnotherLinksPacketIsNeverUsed) {
  // The packet comes from our own node but goes to 999, which is not link 0's node 200, so it must
  // be neither appended to nor overwritten.
  std::string other = PacketBuilder({2, 250, 300, 0}, {2, 250, 999, 0}).terminator().bytes();
  write_file(name("01FA4000"), other);
  OutboundPacket& p = outbound->packet(0);
  outbound->packet_for(0);
  ASSERT_TRUE(p.is_open);
  EXPECT_EQ(p.packet_path.view(), name("01FA4001"));
  outbound->close();
  EXPECT_EQ(read_file(name("01FA4000")), other);
}

TEST_F(OutboundTest, OwnPacketIsAppendedToInPlaceOfItsTerminator) {
  std::string mine = PacketBuilder({2, 250, 300, 0}, {2, 250, 200, 0}).message("old\r").terminator().bytes();
  write_file(name("01FA4000"), mine);
  OutboundPacket& p = outbound->packet(0);
  outbound->packet_for(0);
  ASSERT_TRUE(p.is_open);
  p.packet_file.write("\x02\x00new", 5);
  outbound->close();
  // The old terminator's two bytes give way to the new message, and a fresh terminator follows it.
  // Left in place, it would end the packet before the new message.
  EXPECT_EQ(read_file(name("01FA4000")), mine.substr(0, mine.size() - 2) + std::string("\x02\x00new\x00\x00", 7));
}

TEST_F(OutboundTest, CutPacketKeepsItsLastBytes) {
  std::string cut = PacketBuilder({2, 250, 300, 0}, {2, 250, 200, 0}).message("old\r").bytes();
  // Takes off the text's NUL and the two characters before it, so the file ends in "ol" and has no
  // terminator that an append could replace.
  cut.resize(cut.size() - 3);
  write_file(name("01FA4000"), cut);
  OutboundPacket& p = outbound->packet(0);
  outbound->packet_for(0);
  p.packet_file.write("\x02\x00new", 5);
  outbound->close();
  // The append starts at the very end of the file; taking two bytes off unconditionally would lose
  // "ol".
  EXPECT_EQ(read_file(name("01FA4000")), cut + std::string("\x02\x00new\x00\x00", 7));
}

TEST_F(OutboundTest, PacketIsCompleteAtEveryCommitAndBetween) {
  OutboundPacket& p = outbound->packet(0);
  outbound->packet_for(0);
  // More than two stages of data, so that part of it has to reach the file before commit() is
  // called.
  std::string big(PacketFile::kStageSize * 2 + 100, 'x');
  // A real message type at the front makes the check below tell something: were the data already
  // part of the packet, 02 00 would stand at offset 58 and not the terminator.
  big[0] = 2, big[1] = 0;
  p.packet_file.write(big.data(), big.size());
  // Spilled behind the terminator, nothing of it is part of the packet yet.
  std::string before = read_file(name("01FA4000"));
  EXPECT_EQ(before.substr(58, 2), std::string(2, '\0'));
  // The commit turns the spilled bytes into packet content: the message type now stands at 58,
  // where the terminator was, and a new terminator follows the data.
  ASSERT_TRUE(p.packet_file.commit());
  std::string after = read_file(name("01FA4000"));
  EXPECT_EQ(after.substr(58), big + std::string(2, '\0'));
}


// An open file with an exclusive flock, as another process writing the
// packet holds it.
class HeldLock {
 public:
  // An flock belongs to the open file, not to the process, so this separate open() conflicts with
  // Outbound's own even within one process.
  explicit HeldLock(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << path;
    // Without LOCK_NB a lock held elsewhere would hang the test here instead of failing it.
    EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0) << path;
  }
  // Closing the only descriptor of this open file also gives up its lock.
  ~HeldLock() { close(fd_); }

 private:
  int fd_;
};

// Whether someone (another open file of this process counts) holds the lock.
bool is_locked(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened counts as not locked, so a false result does not show that the
  // file exists.
  if (fd < 0) return false;
  // The probe takes the lock if it is free; the close below gives it back at once.
  bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return locked;
}

// A run cut short (an exception on its way out) closes nothing: each packet
// ends where its last commit ended it, and is unlocked.
TEST_F(OutboundTest, APacketNotClosedKeepsWhatWasCommitted) {
  OutboundPacket& p = outbound->packet(0);
  ASSERT_NE(outbound->packet_for(0), nullptr);
  p.packet_file.write("\x02\x00one", 5);
  ASSERT_TRUE(p.packet_file.commit());
  p.packet_file.write("\x02\x00two", 5);
  // Destroys the Outbound without close(). The second message was written but not committed, so
  // only the first may be found in the file.
  outbound.reset();
  EXPECT_EQ(read_file(name("01FA4000")).substr(58), std::string("\x02\x00one\x00\x00", 7));
  EXPECT_FALSE(is_locked(name("01FA4000")));
}

TEST_F(OutboundTest, AnOwnPacketThatAnotherProcessHoldsIsPassedOver) {
  std::string mine = PacketBuilder({2, 250, 300, 0}, {2, 250, 200, 0}).message("old\r").terminator().bytes();
  write_file(name("01FA4000"), mine);
  {
    // Held until after outbound->close(), so the packet is taken during the whole time in which
    // Outbound could use it.
    HeldLock other(name("01FA4000"));
    OutboundPacket& p = outbound->packet(0);
    outbound->packet_for(0);
    // A held packet is no failure: link 0 moves on to the next name and gets a new file.
    ASSERT_EQ(error_flag, 0);
    ASSERT_TRUE(p.is_open);
    EXPECT_EQ(p.packet_path.view(), name("01FA4001"));
    p.packet_file.write("\x02\x00new", 5);
    outbound->close();
  }
  EXPECT_EQ(read_file(name("01FA4000")), mine);
  EXPECT_EQ(read_file(name("01FA4001")).substr(58), std::string("\x02\x00new\x00\x00", 7));
}

TEST_F(OutboundTest, APacketIsLockedFromBeforeItsNameAppearsUntilItIsClosed) {
  std::string mine = PacketBuilder({2, 250, 300, 0}, {2, 250, 200, 0}).terminator().bytes();
  write_file(name("01FA4000"), mine);
  OutboundPacket& appended = outbound->packet(0);
  // Link 1 has no packet yet. Name 00 is used by link 0's file, so this one is created under 01,
  // and both ways of opening are checked for their lock.
  OutboundPacket& created = outbound->packet(1);
  outbound->packet_for(0);
  outbound->packet_for(1);
  ASSERT_TRUE(appended.is_open && created.is_open);
  EXPECT_EQ(appended.packet_path.view(), name("01FA4000"));
  EXPECT_EQ(created.packet_path.view(), name("01FA4001"));
  EXPECT_TRUE(is_locked(name("01FA4000")));
  EXPECT_TRUE(is_locked(name("01FA4001")));
  // The staging name is gone: the lock came with the file under its own name.
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"01FA4000.PKT", "01FA4001.PKT"}));
  outbound->close();
  EXPECT_FALSE(is_locked(name("01FA4000")));
  EXPECT_FALSE(is_locked(name("01FA4001")));
}

// ---- cutting back own packets at the start of a run ----

std::string captured_cut_back(const Setup& setup) {
  ::ulvane::testing::capture_stdout();
  // An empty capture means that no packet was reported as cut.
  cut_back_outbound_packets(setup);
  return ::ulvane::testing::captured_stdout();
}

TEST_F(OutboundTest, BytesBehindTheEndOfOwnPacketsAreCutBack) {
  const PacketBuilder mine({2, 250, 300, 0}, {2, 250, 200, 0});
  const std::string whole = PacketBuilder(mine).message("one\r").message("two\r").terminator().bytes();
  // This makes 3005 bytes, and they end in two NULs themselves. The file's last two bytes thus
  // look like a terminator, and the true end can only be found by walking the messages from the
  // header on.
  const std::string spilled = std::string("\x00\x01\x00", 3) + std::string(3000, 'x') + std::string(2, '\0');
  struct Case {
    const char* name;
    const char* file;
    std::string bytes;
    size_t kept;  // bytes left afterwards; all when nothing is cut
  };
  // Comes from node 999 and is addressed to our link, so its origin tells that it is not our own.
  const std::string other = PacketBuilder({2, 250, 999, 0}, {2, 250, 200, 0}).message("x\r").terminator().bytes();
  const std::string unended = PacketBuilder(mine).message("one\r").message("cut sho").bytes();
  const std::string empty = PacketBuilder(mine).terminator().bytes();
  // An empty date padded to its field: 20 NULs, where a reader of five
  // NUL-terminated texts would see a terminator.
  testing::PacketMessage padded;
  padded.date.clear();
  padded.pad_date = true;
  const std::string padded_dates = PacketBuilder(mine).message(padded).message("two\r").terminator().bytes();
  // A file is cut only if its name is eight digits of 0-9 and capital A-F plus .PKT, its origin is
  // our address and a terminator ends its messages. The other rows each miss one of these, or have
  // nothing behind the end, and must stay as they are.
  const Case cases[] = {
      {"own packet with a padded date and bytes behind its end", "0123ABD0.PKT", padded_dates + spilled,
       padded_dates.size()},
      {"own packet with bytes behind its end", "0123ABCD.PKT", whole + spilled, whole.size()},
      {"own packet of no message", "0123ABCE.PKT", empty + "xy", empty.size()},
      {"a single byte behind the end", "0123ABCF.PKT", whole + "z", whole.size()},
      {"whole own packet", "01234567.PKT", whole, whole.size() + 0},
      {"another system's packet", "00000002.PKT", other + spilled, other.size() + spilled.size()},
      {"own packet that ends within a message", "00000003.PKT", unended, unended.size()},
      {"own packet that ends with a message", "00000004.PKT", PacketBuilder(mine).message("m\r").bytes(),
       PacketBuilder(mine).message("m\r").size()},
      {"not a message behind the header", "00000005.PKT", PacketBuilder(mine).raw("\x03\x00").terminator().bytes() + "x",
       PacketBuilder(mine).size() + 5},
      {"shorter than a header", "00000006.PKT", whole.substr(0, 40), 40},
      {"name with small letters", "0123abcd.PKT", whole + spilled, whole.size() + spilled.size()},
      {"small-letter extension", "0123ABCD.pkt", whole + spilled, whole.size() + spilled.size()},
      {"name of another program", "OTHER.PKT", whole + spilled, whole.size() + spilled.size()},
      {"nine digits", "0123ABCD0.PKT", whole + spilled, whole.size() + spilled.size()},
  };
  // Some names differ only in the case of their letters, so this needs a file system that keeps
  // such names apart.
  for (const Case& c : cases) write_file(dir.path() + "/" + c.file, c.bytes);
  std::string out = captured_cut_back(setup);
  EXPECT_EQ(error_flag, 0);
  std::string lines;
  // The lines are expected in the order of the names, not of the table: 0123ABD0 is written first
  // and reported last.
  for (const char* file : {"0123ABCD.PKT", "0123ABCE.PKT", "0123ABCF.PKT", "0123ABD0.PKT"}) {
    for (const Case& c : cases) {
      if (std::string(c.file) != file) continue;
      lines += "ULV011 Outbound packet " + dir.path() + "/" + file + " had " + std::to_string(c.bytes.size() - c.kept) +
               " bytes after its end, cut back\n";
    }
  }
  EXPECT_EQ(out, lines);
  for (const Case& c : cases) {
    EXPECT_EQ(read_file(dir.path() + "/" + c.file), c.bytes.substr(0, c.kept)) << c.name;
  }
}

TEST_F(OutboundTest, APacketThatAnotherProcessHoldsIsNotCut) {
  std::string bytes = PacketBuilder({2, 250, 300, 0}, {2, 250, 200, 0}).terminator().bytes() + "spilled";
  write_file(name("01FA4000"), bytes);
  {
    // Bytes behind the terminator may be what the other process has spilled and not yet committed,
    // so a locked packet must be neither cut nor reported.
    HeldLock other(name("01FA4000"));
    EXPECT_EQ(captured_cut_back(setup), "");
  }
  EXPECT_EQ(read_file(name("01FA4000")), bytes);
}

TEST_F(OutboundTest, OnlyPacketsOfTheOutboundNamesAreLookedAt) {
  // "dir/pre" makes the names dir/preXXXXXXXX.PKT.
  setup.outbound_directory.assign(dir.path() + "/pre");
  std::string whole = PacketBuilder({2, 250, 300, 0}, {2, 250, 200, 0}).terminator().bytes();
  write_file(dir.path() + "/pre0000ABCD.PKT", whole + "x");
  // The same bytes, but without "pre" in the name: the file lies in the same directory and still
  // must not be touched.
  write_file(dir.path() + "/0000ABCD.PKT", whole + "x");
  EXPECT_EQ(captured_cut_back(setup),
            "ULV011 Outbound packet " + dir.path() + "/pre0000ABCD.PKT had 1 bytes after its end, cut back\n");
  EXPECT_EQ(read_file(dir.path() + "/pre0000ABCD.PKT"), whole);
  EXPECT_EQ(read_file(dir.path() + "/0000ABCD.PKT"), whole + "x");
}

}  // namespace
}  // namespace ulvane
