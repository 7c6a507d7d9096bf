#include "outbound/outbound_packets.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>

#include "inbound/packet_format.h"
#include "run/messages.h"
#include "run/run_context.h"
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

class OutboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    platform::set_fixed_time(kNoonJan2);
    error_flag = 0;
    ctx->main_address.zone = 2, ctx->main_address.net = 250, ctx->main_address.node = 300;
    ctx->outbound_directory.assign(dir.path() + "/");
    OutboundPacket& p = ctx->outbound_table[ctx->outbound_count++];
    p.link.zone = 2, p.link.net = 250, p.link.node = 200;
  }
  void TearDown() override {
    close_outbound_packets(*ctx);
    platform::set_fixed_time(0);
  }
  std::string name(const char* hex) { return dir.path() + "/" + hex + ".PKT"; }

  TempDir dir;
  std::unique_ptr<RunContext> ctx = std::make_unique<RunContext>();
};

TEST_F(OutboundTest, NamesFromTheSecondsOfTheYearAndACounter) {
  ctx->name_counter = 3;
  make_outbound_name(*ctx);
  EXPECT_EQ(ctx->outbound_name.view(), name("01FA4003"));
  ctx->name_counter = 255;
  make_outbound_name(*ctx);
  EXPECT_EQ(ctx->outbound_name.view(), name("01FA40FF"));
  EXPECT_EQ(ctx->name_counter, 0);
}

TEST_F(OutboundTest, NewPacketHasItsHeaderAndATerminator) {
  OutboundPacket& p = ctx->outbound_table[0];
  open_outbound(*ctx, p);
  ASSERT_EQ(error_flag, 0);
  ASSERT_TRUE(p.is_open);
  p.packet_file.write("\x02\x00message", 9);
  close_outbound_packets(*ctx);
  std::string bytes = read_file(name("01FA4000"));
  ASSERT_EQ(bytes.size(), 58u + 9 + 2);
  PacketHeader h;
  decode_packet_header(reinterpret_cast<const unsigned char*>(bytes.data()), h);
  EXPECT_EQ(h.month, 0);
  EXPECT_EQ(h.day, 2);
  EXPECT_EQ(h.hour, 12);
  EXPECT_EQ(h.dest_node, 200);
  EXPECT_EQ(h.orig_node, 300);
  EXPECT_EQ(bytes.substr(40, 6), std::string("\x00\x01\x00\x00\x01\x00", 6));
  EXPECT_EQ(bytes.substr(54, 4), "XPKT");
  EXPECT_EQ(bytes.substr(58), std::string("\x02\x00message\x00\x00", 11));
}

TEST_F(OutboundTest, ANameTakenByAnotherLinksPacketIsNeverUsed) {
  std::string other = PacketBuilder({2, 250, 300, 0}, {2, 250, 999, 0}).terminator().bytes();
  write_file(name("01FA4000"), other);
  OutboundPacket& p = ctx->outbound_table[0];
  open_outbound(*ctx, p);
  ASSERT_TRUE(p.is_open);
  EXPECT_EQ(p.packet_path.view(), name("01FA4001"));
  close_outbound_packets(*ctx);
  EXPECT_EQ(read_file(name("01FA4000")), other);
}

TEST_F(OutboundTest, OwnPacketIsAppendedToInPlaceOfItsTerminator) {
  std::string mine = PacketBuilder({2, 250, 300, 0}, {2, 250, 200, 0}).message("old\r").terminator().bytes();
  write_file(name("01FA4000"), mine);
  OutboundPacket& p = ctx->outbound_table[0];
  open_outbound(*ctx, p);
  ASSERT_TRUE(p.is_open);
  p.packet_file.write("\x02\x00new", 5);
  close_outbound_packets(*ctx);
  EXPECT_EQ(read_file(name("01FA4000")), mine.substr(0, mine.size() - 2) + std::string("\x02\x00new\x00\x00", 7));
}

TEST_F(OutboundTest, CutPacketKeepsItsLastBytes) {
  std::string cut = PacketBuilder({2, 250, 300, 0}, {2, 250, 200, 0}).message("old\r").bytes();
  cut.resize(cut.size() - 3);
  write_file(name("01FA4000"), cut);
  OutboundPacket& p = ctx->outbound_table[0];
  open_outbound(*ctx, p);
  p.packet_file.write("\x02\x00new", 5);
  close_outbound_packets(*ctx);
  EXPECT_EQ(read_file(name("01FA4000")), cut + std::string("\x02\x00new\x00\x00", 7));
}

TEST_F(OutboundTest, PacketIsCompleteAtEveryCommitAndBetween) {
  OutboundPacket& p = ctx->outbound_table[0];
  open_outbound(*ctx, p);
  std::string big(PacketFile::kStageSize * 2 + 100, 'x');
  big[0] = 2, big[1] = 0;
  p.packet_file.write(big.data(), big.size());
  // Spilled behind the terminator, nothing of it is part of the packet yet.
  std::string before = read_file(name("01FA4000"));
  EXPECT_EQ(before.substr(58, 2), std::string(2, '\0'));
  ASSERT_TRUE(p.packet_file.commit());
  std::string after = read_file(name("01FA4000"));
  EXPECT_EQ(after.substr(58), big + std::string(2, '\0'));
}


// An open file with an exclusive flock, as another process writing the
// packet holds it.
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0) << path;
  }
  ~HeldLock() { close(fd_); }

 private:
  int fd_;
};

// Whether someone (another open file of this process counts) holds the lock.
bool is_locked(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return locked;
}

TEST_F(OutboundTest, AnOwnPacketThatAnotherProcessHoldsIsPassedOver) {
  std::string mine = PacketBuilder({2, 250, 300, 0}, {2, 250, 200, 0}).message("old\r").terminator().bytes();
  write_file(name("01FA4000"), mine);
  {
    HeldLock other(name("01FA4000"));
    OutboundPacket& p = ctx->outbound_table[0];
    open_outbound(*ctx, p);
    ASSERT_EQ(error_flag, 0);
    ASSERT_TRUE(p.is_open);
    EXPECT_EQ(p.packet_path.view(), name("01FA4001"));
    p.packet_file.write("\x02\x00new", 5);
    close_outbound_packets(*ctx);
  }
  EXPECT_EQ(read_file(name("01FA4000")), mine);
  EXPECT_EQ(read_file(name("01FA4001")).substr(58), std::string("\x02\x00new\x00\x00", 7));
}

TEST_F(OutboundTest, APacketIsLockedFromBeforeItsNameAppearsUntilItIsClosed) {
  std::string mine = PacketBuilder({2, 250, 300, 0}, {2, 250, 200, 0}).terminator().bytes();
  write_file(name("01FA4000"), mine);
  OutboundPacket& appended = ctx->outbound_table[0];
  OutboundPacket& created = ctx->outbound_table[ctx->outbound_count++];
  created.link.zone = 2, created.link.net = 250, created.link.node = 201;
  open_outbound(*ctx, appended);
  open_outbound(*ctx, created);
  ASSERT_TRUE(appended.is_open && created.is_open);
  EXPECT_EQ(appended.packet_path.view(), name("01FA4000"));
  EXPECT_EQ(created.packet_path.view(), name("01FA4001"));
  EXPECT_TRUE(is_locked(name("01FA4000")));
  EXPECT_TRUE(is_locked(name("01FA4001")));
  // The staging name is gone: the lock came with the file under its own name.
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"01FA4000.PKT", "01FA4001.PKT"}));
  close_outbound_packets(*ctx);
  EXPECT_FALSE(is_locked(name("01FA4000")));
  EXPECT_FALSE(is_locked(name("01FA4001")));
}

}  // namespace
}  // namespace ulvane
