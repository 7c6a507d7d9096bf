// Bundles in the inbound directory ("App Ulvane Inbound"): unpacked before the
// packet scan, their packets tossed with the bare ones; what cannot be read is
// set aside, what is no packet is left beside, and a failure to write keeps
// the bundle and stops the run.
#include <gtest/gtest.h>

#include <set>

#include "e2e/e2e_helpers.h"
#include "testing/zip_builder.h"

namespace ulvane::testing {
namespace {

const PacketAddress kLink{2, 250, 100, 0};
const PacketAddress kMe{2, 250, 300, 0};

// Netmail for this system, one message per id, each stored in the NetArea.
std::string id_packet(const std::vector<int>& ids, size_t body_size = 10) {
  PacketBuilder b(kLink, kMe);
  for (int id : ids) {
    PacketMessage m;
    m.orig_node = 100, m.dest_node = 300;
    m.to = "Sysop";
    m.text = "id=" + std::to_string(id) + "\r" + std::string(body_size, 'b') + "\r";
    b.message(m);
  }
  return b.terminator().bytes();
}

std::set<int> stored_ids(const Scratch& s) {
  std::set<int> ids;
  if (!exists(s.path("net"))) return ids;
  for (const auto& m : read_area(s.path("net"), false)) {
    for (int id : ids_in(m.text)) ids.insert(id);
  }
  return ids;
}

constexpr char kInbound[] = "App Ulvane Inbound in\n";

TEST(Bundles, AreUnpackedBeforeThePacketScan) {
  const std::string two = zip_archive({{"0000abcd.pkt", id_packet({1, 2})}, {"0000abce.PKT", id_packet({3})}});
  const std::string cut = two.substr(0, two.size() / 2);
  struct Case {
    const char* what;
    std::string config;
    std::string name, bytes;
    std::set<int> tossed;           // besides the bare packet's 100
    std::vector<std::string> left;  // in in/ after the run
    std::vector<std::string> lines;
  } cases[] = {
      {"a zip bundle of two packets", kInbound, "0000ff9c.fr0", two, {1, 2, 3}, {},
       {"BUN001 Bundle in/0000ff9c.fr0 was unpacked (packets: 2)\n"}},
      {"its name in capitals", kInbound, "0000FF9C.MO1", two, {1, 2, 3}, {},
       {"BUN001 Bundle in/0000FF9C.MO1 was unpacked (packets: 2)\n"}},
      {"damaged", kInbound, "0000ff9c.tu2", cut, {}, {"0000ff9c.tu2.bad"},
       {"BUN002 Bundle in/0000ff9c.tu2 cannot be read (", "), it was renamed to in/0000ff9c.tu2.bad\n"}},
      {"no archive at all", kInbound, "0000ff9c.we3", "hello, no archive\r\n", {}, {"0000ff9c.we3.bad"},
       {"BUN002 Bundle in/0000ff9c.we3 cannot be read (", "), it was renamed to in/0000ff9c.we3.bad\n"}},
      {"members that are no packets", kInbound, "0000ff9c.th4",
       zip_archive({{"readme.txt", "Hello\r\n"}, {"mail.pkt", id_packet({4})}, {"short.pkt", std::string(57, '\2')},
                    {"sub/", "", ZipMember::Kind::kDirectory}}),
       {4}, {"0000ff9c.th4.readme.txt", "0000ff9c.th4.short.pkt_"},
       {"BUN001 Bundle in/0000ff9c.th4 was unpacked (packets: 1)\n",
        "BUN004 Member readme.txt of bundle in/0000ff9c.th4 is no packet, it was left beside as "
        "in/0000ff9c.th4.readme.txt\n",
        "BUN004 Member short.pkt of bundle in/0000ff9c.th4 is no packet, it was left beside as "
        "in/0000ff9c.th4.short.pkt_\n",
        "BUN005 Member sub of bundle in/0000ff9c.th4 is no file, it was skipped\n"}},
      {"empty", kInbound, "0000ff9c.sa5", "", {}, {}, {"BUN007 Bundle in/0000ff9c.sa5 was empty, it was removed\n"}},
      {"without an Inbound line", "", "0000ff9c.su6", two, {}, {"0000ff9c.su6"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    s.config(c.config);
    s.inbound(c.name, c.bytes);
    s.inbound("0000aaaa.pkt", id_packet({100}));
    RunResult r = s.toss();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    std::set<int> tossed = c.tossed;
    tossed.insert(100);
    EXPECT_EQ(stored_ids(s), tossed);
    EXPECT_EQ(list_dir(s.path("in")), c.left);
    for (const std::string& line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    if (c.config.empty()) {
      EXPECT_EQ(r.out.find("BUN"), std::string::npos) << r.out;
    }
    // What was set aside or left beside is kept byte for byte.
    for (const std::string& name : c.left) {
      if (name.ends_with(".bad") || c.config.empty()) {
        EXPECT_EQ(read_file(s.path("in/" + name)), c.bytes);
      }
    }
    if (!c.left.empty() && c.left[0].ends_with("readme.txt")) {
      EXPECT_EQ(read_file(s.path("in/" + c.left[0])), "Hello\r\n");
    }
  }
}

// A member that cannot be written (here: past the file size limit) leaves the
// bundle whole in place, and the run stops before any packet is tossed.
TEST(Bundles, AFailureToWriteKeepsTheBundleAndStopsTheRun) {
  Scratch s;
  s.config(kInbound);
  const std::string bundle = zip_archive({{"a.pkt", id_packet({1}, 100)}, {"b.pkt", id_packet({2}, 20000)}});
  s.inbound("0000ff9c.fr0", bundle);
  s.inbound("0000aaaa.pkt", id_packet({100}));
  RunLimits limits;
  limits.file_size_limit = 10000;  // the second member cannot be written
  limits.timeout_ms = 10000;
  LimitedRunResult r = run_program_limited(ULVANE_BIN, {"-pin/*.pkt"}, s.path(""), limits);
  EXPECT_EQ(r.exit_code, 255) << r.out;
  EXPECT_EQ(r.err, "");
  const std::string line = "BUN006 Bundle in/0000ff9c.fr0 was not unpacked, writing in/.0000ff9c.fr0.2.tmp failed, "
                           "the bundle stays - errno is 27, error string is File too large\n";
  ASSERT_GE(r.out.size(), line.size());
  EXPECT_EQ(r.out.substr(r.out.size() - line.size()), line) << r.out;
  EXPECT_EQ(r.out.find("ULV003"), std::string::npos);  // nothing tossed before the sysop looked
  EXPECT_EQ(list_dir(s.path("in")), (std::vector<std::string>{"0000aaaa.pkt", "0000ff9c.fr0"}));
  EXPECT_EQ(read_file(s.path("in/0000ff9c.fr0")), bundle);

  // With room again, everything comes.
  RunResult again = s.toss();
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(stored_ids(s), (std::set<int>{1, 2, 100}));
  EXPECT_TRUE(list_dir(s.path("in")).empty());
}

}  // namespace
}  // namespace ulvane::testing
