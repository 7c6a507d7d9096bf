// Bundles in the inbound directory ("App Ulvane Inbound"): unpacked before the
// packet scan, their packets tossed with the bare ones; what cannot be read is
// set aside, what is no packet is left beside, and a bundle that cannot be
// unpacked now stays whole without keeping the packets beside it back.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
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
// bundle whole in place with nothing of it under a name; the packets beside
// it are tossed all the same, and the run ends with status 255.
TEST(Bundles, AFailureToWriteKeepsTheBundleAndTossesThePacketsBeside) {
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
  const std::string failed = "BUN006 Bundle in/0000ff9c.fr0 was not unpacked, writing in/.0000ff9c.fr0.2.tmp failed, "
                             "the bundle stays - errno is 27, error string is File too large\n";
  const std::string tossed = "ULV003 Processing packet in/0000aaaa.pkt\n";
  const std::string left = "BUN010 1 bundles of in were not unpacked, they stay for the next run\n";
  ASSERT_NE(r.out.find(failed), std::string::npos) << r.out;
  EXPECT_GT(r.out.find(tossed), r.out.find(failed)) << r.out;
  ASSERT_GE(r.out.size(), left.size());
  EXPECT_EQ(r.out.substr(r.out.size() - left.size()), left) << r.out;
  EXPECT_EQ(stored_ids(s), (std::set<int>{100}));
  EXPECT_EQ(list_dir(s.path("in")), (std::vector<std::string>{"0000ff9c.fr0"}));
  EXPECT_EQ(read_file(s.path("in/0000ff9c.fr0")), bundle);

  // With room again, everything comes.
  RunResult again = s.toss();
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(stored_ids(s), (std::set<int>{1, 2, 100}));
  EXPECT_TRUE(list_dir(s.path("in")).empty());
}

// libarchive is loaded by name with the first bundle. When it cannot be
// (here: a file of its name that is no library comes first on the library
// path), the bundle stays whole as on any failure of our side, and the packets
// beside it are tossed.
TEST(Bundles, WithoutLibarchiveTheBundleStaysAndThePacketsBesideAreTossed) {
  Scratch s;
  s.config(kInbound);
  const std::string bundle = zip_archive({{"a.pkt", id_packet({1})}});
  s.inbound("0000ff9c.fr0", bundle);
  s.inbound("0000aaaa.pkt", id_packet({100}));
  std::filesystem::create_directory(s.path("lib"));
  write_file(s.path("lib/" ULVANE_LIBARCHIVE_SONAME), "");
  RunResult r = s.run({"LD_LIBRARY_PATH=" + s.path("lib"), ULVANE_BIN, "-pin/*.pkt"}, "/usr/bin/env");
  EXPECT_EQ(r.exit_code, 255) << r.out;
  const std::string failed = "BUN006 Bundle in/0000ff9c.fr0 was not unpacked, writing in/0000ff9c.fr0 failed, the "
                             "bundle stays - errno is 79, error string is Can not access a needed shared library\n";
  const std::string left = "BUN010 1 bundles of in were not unpacked, they stay for the next run\n";
  EXPECT_NE(r.out.find(failed), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(left)) << r.out;
  EXPECT_EQ(stored_ids(s), (std::set<int>{100}));
  EXPECT_EQ(list_dir(s.path("in")), (std::vector<std::string>{"0000ff9c.fr0"}));
  EXPECT_EQ(read_file(s.path("in/0000ff9c.fr0")), bundle);
}

// A journal that cannot be read (here: a directory in its place) may mean that
// packets of the bundle stand already: no packet is tossed, and once the
// journal can be told apart, the next run goes on.
TEST(Bundles, AJournalThatCannotBeReadStopsTheRunBeforeAnyPacket) {
  Scratch s;
  s.config(kInbound);
  const std::string bundle = zip_archive({{"a.pkt", id_packet({1})}});
  s.inbound("0000ff9c.fr0", bundle);
  s.inbound("0000aaaa.pkt", id_packet({100}));
  make_dirs(s.path("in/.0000ff9c.fr0.journal"));
  RunResult r = s.toss();
  EXPECT_EQ(r.exit_code, 255) << r.out;
  EXPECT_NE(r.out.find("BUN011 Bundle in/0000ff9c.fr0 can neither be unpacked nor left clean, "
                       "in/.0000ff9c.fr0.journal failed, no packet is tossed - errno is 21, "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("ULV003"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(s.path("in/0000ff9c.fr0")), bundle);

  ASSERT_EQ(rmdir(s.path("in/.0000ff9c.fr0.journal").c_str()), 0);
  RunResult again = s.toss();
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_EQ(stored_ids(s), (std::set<int>{1, 100}));
}

// A tmpfs of 8 MiB mounted on a directory for as long as it lives (root only).
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& dir) : dir_(dir) {
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8m") == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

std::vector<int> ids_from(int first, int count) {
  std::vector<int> ids;
  for (int id = first; id < first + count; ++id) ids.push_back(id);
  return ids;
}

// Bundle bombs in an inbound directory of 8 MiB: each is set aside after
// writing at most a few MiB, and the packet beside it is tossed in the same
// run, which ends well.
TEST(Bundles, OnASmallFileSystemABombIsSetAsideAndThePacketsBesideAreTossed) {
  const std::string zeros(64 << 20, '\0');
  const std::string packet_of_zeros = id_packet({1}).substr(0, 58) + zeros;  // a packet header, then nothing
  struct Case {
    const char* what;
    std::string bundle;
    std::string reason;
  } cases[] = {
      {"a member of zeros that is no packet", zip_archive({{"mail.pkt", id_packet({1})}, {"zeros.dat", zeros.substr(0, 3 << 20)}}),
       "(a member that is no packet is larger than 1048576 bytes)"},
      {"zeros behind a packet header, more than half the file system", zip_archive({{"zeros.pkt", packet_of_zeros}}),
       "(the members hold more than "},
      {"ten thousand members of one byte",
       [] {
         std::vector<ZipMember> members;
         for (int i = 0; i < 10000; ++i) members.emplace_back("m" + std::to_string(i), "x");
         return zip_archive(members);
       }(),
       "(more than 100 members that are no packets)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    SmallFileSystem small(s.path("in"));
    if (!small.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
    s.config(kInbound);
    s.inbound("0000ff9c.fr0", c.bundle);
    s.inbound("0000aaaa.pkt", id_packet({100}));
    RunResult r = s.toss();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const std::string line = "BUN002 Bundle in/0000ff9c.fr0 cannot be read " + c.reason;
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", it was renamed to in/0000ff9c.fr0.bad\n"), std::string::npos) << r.out;
    EXPECT_EQ(stored_ids(s), (std::set<int>{100}));
    EXPECT_EQ(list_dir(s.path("in")), (std::vector<std::string>{"0000ff9c.fr0.bad"}));
    EXPECT_TRUE(read_file(s.path("in/0000ff9c.fr0.bad")) == c.bundle);  // too long to show
  }
}

// A bundle that finds too little room above the reserve stays whole for a
// later run; the packet beside it is tossed, the run ends with 255, and once
// there is room the next run unpacks it.
TEST(Bundles, ABundleWithoutRoomWaitsAndThePacketsBesideAreTossed) {
  Scratch s;
  SmallFileSystem small(s.path("in"));
  if (!small.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here";
  s.config(kInbound);
  // About 1 MiB of packets, and 1.5 MiB free: the reserve of 8 MiB is 1 MiB.
  const std::string bundle = zip_archive({{"a.pkt", id_packet(ids_from(1, 50), 10000)},
                                          {"b.pkt", id_packet(ids_from(51, 50), 10000)}});
  s.inbound("0000ff9c.fr0", bundle);
  s.inbound("0000aaaa.pkt", id_packet({100}));
  struct statvfs st;
  ASSERT_EQ(statvfs(s.path("in").c_str(), &st), 0);
  const uint64_t free = uint64_t{st.f_bavail} * st.f_frsize;
  ASSERT_GT(free, uint64_t{3} << 20);
  write_file(s.path("in/filler"), std::string(free - (uint64_t{3} << 19), 'f'));

  RunResult r = s.toss();
  EXPECT_EQ(r.exit_code, 255) << r.out;
  EXPECT_NE(r.out.find("BUN008 Bundle in/0000ff9c.fr0 was not unpacked, in has "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ULV003 Processing packet in/0000aaaa.pkt\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("BUN010 1 bundles of in were not unpacked, they stay for the next run\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(stored_ids(s), (std::set<int>{100}));
  EXPECT_EQ(list_dir(s.path("in")), (std::vector<std::string>{"0000ff9c.fr0", "filler"}));

  ASSERT_EQ(unlink(s.path("in/filler").c_str()), 0);
  RunResult again = s.toss();
  EXPECT_EQ(again.exit_code, 0) << again.out;
  const std::vector<int> ids = ids_from(1, 100);
  std::set<int> all(ids.begin(), ids.end());
  EXPECT_EQ(stored_ids(s), all);
  EXPECT_TRUE(list_dir(s.path("in")).empty());
}

}  // namespace
}  // namespace ulvane::testing
