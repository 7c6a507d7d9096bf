// A packet larger than 2 GiB is read whole: the messages behind the 2 GiB
// offset are tossed, stored and forwarded like those before it, and the packet
// is removed only then. The packet is written by the test into its scratch
// directory (about 2.1 GiB) and is gone with it.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e/e2e_helpers.h"

namespace ulvane::testing {
namespace {

constexpr int64_t kTwoGiB = int64_t{1} << 31;

std::string body_of(size_t size, char seed) {
  std::string body;
  for (size_t i = 0; body.size() < size; ++i) body += (i % 70 == 69) ? '\r' : static_cast<char>(seed + i % 26);
  return body;
}

PacketMessage echomail(const std::string& area, const std::string& body, int id) {
  PacketMessage m;
  m.orig_node = 100, m.dest_node = 300;
  m.subject = "Message " + std::to_string(id);
  m.text = echomail_text(area, body, "250/100", "250/100");
  return m;
}

// Streams a packet into a file: the header, messages, and the terminator.
class PacketWriter {
 public:
  explicit PacketWriter(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
    if (file_) std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
    add(packet_header({2, 250, 100, 0}, {2, 250, 300, 0}));
  }
  ~PacketWriter() { close(); }
  void add(const std::string& bytes) {
    if (file_ && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) failed_ = true;
    size_ += static_cast<int64_t>(bytes.size());
  }
  void message(const PacketMessage& m) {
    add(packed_message(m));
    ++messages_;
  }
  // True when every byte reached the file.
  bool close() {
    if (file_) {
      if (std::fclose(file_) != 0) failed_ = true;
      file_ = nullptr;
    }
    return !failed_;
  }
  int64_t size() const { return size_; }
  long messages() const { return messages_; }

 private:
  std::FILE* file_;
  bool failed_ = false;
  int64_t size_ = 0;
  long messages_ = 0;
};

TEST(BigPacket, MessagesPastTwoGiBAreTossedAndThePacketRemoved) {
  Scratch s;
  struct statvfs fs;
  ASSERT_EQ(statvfs(s.path("in").c_str(), &fs), 0);
  const uint64_t free_bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (free_bytes < (uint64_t{6} << 30)) {
    GTEST_SKIP() << "needs about 6 GiB free beside the scratch directory, " << (free_bytes >> 20) << " MiB are";
  }
  s.config("EchoArea PASS areas/pass -0 2:250/100\n"
           "EchoArea SQ areas/sq -$ 2:250/100 2:250/200\n"
           "EchoArea MS areas/ms 2:250/100 2:250/200\n");

  // Passthru messages from a system that is the area's only link: read and
  // tossed, neither stored nor forwarded, so only the reading costs.
  const std::string fillers[] = {packed_message(echomail("PASS", body_of(15000, 'a'), 1)),
                                 packed_message(echomail("PASS", body_of(9001, 'b'), 2)),
                                 packed_message(echomail("PASS", body_of(17003, 'c'), 3))};
  // Longer than the window: stored and forwarded window by window across 2 GiB.
  const PacketMessage straddling = echomail("SQ", body_of(100000, 'd'), 4);
  const PacketMessage long_echo = echomail("SQ", body_of(50000, 'e'), 5);
  PacketMessage netmail;
  netmail.orig_node = 100, netmail.dest_node = 200;
  netmail.to = "Bob";
  netmail.text = "\x01MSGID: 2:250/100 6\r" + body_of(30000, 'f') + "\r";
  const PacketMessage last = echomail("MS", "The last one", 7);

  PacketWriter w(s.path("in/big.pkt"));
  size_t next = 0;
  auto filler = [&] {
    w.add(fillers[next]);
    next = (next + 1) % 3;
  };
  long filler_count = 0;
  // The long text crosses the 2 GiB offset; more fillers follow it.
  while (w.size() < kTwoGiB - 60000) {
    filler();
    ++filler_count;
  }
  const int64_t straddling_at = w.size();
  w.message(straddling);
  ASSERT_GT(w.size(), kTwoGiB);
  ASSERT_LT(straddling_at, kTwoGiB);
  while (w.size() < kTwoGiB + (int64_t{16} << 20)) {
    filler();
    ++filler_count;
  }
  w.message(long_echo);
  w.message(netmail);
  w.message(last);
  w.add(std::string(2, '\0'));
  const int64_t packet_size = w.size();
  ASSERT_TRUE(w.close()) << "could not write the " << packet_size << "-byte packet";

  RunResult r = s.toss();
  const long total = filler_count + w.messages();
  EXPECT_EQ(r.exit_code, 0) << r.out.substr(0, 2000);
  EXPECT_NE(r.out.find("processed " + std::to_string(total) + " messages"), std::string::npos)
      << r.out.substr(0, 2000);
  EXPECT_EQ(r.out.find("MLP"), std::string::npos) << r.out.substr(0, 2000);
  EXPECT_FALSE(exists(s.path("in/big.pkt")));

  const std::string tail = "\r--- test\r * Origin: A test system (2:250/100)\rSEEN-BY: 250/100\r\x01PATH: 250/100\r";
  auto sq = read_area(s.path("areas/sq"), true);
  ASSERT_EQ(sq.size(), 2u);
  EXPECT_EQ(sq[0].subject, "Message 4");
  EXPECT_TRUE(sq[0].text == body_of(100000, 'd') + tail) << sq[0].text.size();
  EXPECT_EQ(sq[1].subject, "Message 5");
  EXPECT_TRUE(sq[1].text == body_of(50000, 'e') + tail) << sq[1].text.size();
  auto ms = read_area(s.path("areas/ms"), false);
  ASSERT_FALSE(ms.empty());
  EXPECT_EQ(ms.back().text, "The last one" + tail);
  auto net = read_area(s.path("net"), false);
  ASSERT_EQ(net.size(), 1u);
  EXPECT_TRUE(net[0].text == body_of(30000, 'f') + "\r") << net[0].text.size();

  ReadPacket out = s.packet_for(2, 250, 200);
  EXPECT_TRUE(out.clean && out.terminated);
  ASSERT_EQ(out.messages.size(), 4u);
  const std::string new_tail =
      "\r--- test\r * Origin: A test system (2:250/100)\rSEEN-BY: 250/100 200 300\r\x01PATH: 250/100 300\r";
  EXPECT_TRUE(out.messages[0].text == "AREA:SQ\r" + body_of(100000, 'd') + new_tail) << out.messages[0].text.size();
  EXPECT_TRUE(out.messages[1].text == "AREA:SQ\r" + body_of(50000, 'e') + new_tail) << out.messages[1].text.size();
  EXPECT_EQ(out.messages[2].to, "Bob");
  EXPECT_EQ(out.messages[2].text.rfind(netmail.text, 0), 0u);
  EXPECT_NE(out.messages[2].text.find("\x01Via Ulvane 0.31, 2:250/300.0 "), std::string::npos);
  EXPECT_EQ(out.messages[3].text, "AREA:MS\rThe last one" + new_tail);
}

}  // namespace
}  // namespace ulvane::testing
