#include "inbound/bundle_unpack.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "support/platform.h"
#include "testing/testing.h"
#include "testing/zip_builder.h"

namespace ulvane {
namespace {

using ::ulvane::testing::list_dir;
using ::ulvane::testing::read_file;
using ::ulvane::testing::small_packet;
using ::ulvane::testing::TempDir;
using ::ulvane::testing::write_file;
using ::ulvane::testing::zip_archive;
using Kind = ::ulvane::testing::ZipMember::Kind;

constexpr std::time_t kNoonJan2 = 1767355200;

// The packet names counted up from the clock: 6957b340.pkt and on.
std::string packet_name(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x.pkt", static_cast<unsigned>(kNoonJan2) + static_cast<unsigned>(n));
  return text;
}

class BundleUnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_fixed_time(kNoonJan2);
    testing::make_dirs(in);
  }
  void TearDown() override { platform::set_fixed_time(0); }
  bundle::UnpackResult unpack(const std::string& bytes, bundle::UnpackOptions options = {}) {
    write_file(in + "/" + kBundle, bytes);
    return bundle::unpack_bundle(in, kBundle, options);
  }

  static constexpr const char* kBundle = "0000ff9c.fr0";
  TempDir dir;
  std::string in = dir / "in";
};

TEST_F(BundleUnpackTest, PacketsTakeFreshNamesAndTheBundleGoes) {
  std::string p1 = small_packet(300, 1);
  std::string p2 = small_packet(58 + 2, 2);
  // A packet received bare already holds the first name, in capitals.
  std::string taken = packet_name(0);
  for (char& c : taken) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write_file(in + "/" + taken, "older");
  bundle::UnpackResult r = unpack(zip_archive({{"0a0b0c0d.pkt", p1}, {"0A0B0C0E.PKT", p2}}));
  ASSERT_EQ(r.status, bundle::UnpackStatus::kUnpacked) << r.text << r.path << r.error;
  EXPECT_EQ(r.packets, (std::vector<std::string>{packet_name(1), packet_name(2)}));
  EXPECT_TRUE(r.others.empty());
  EXPECT_EQ(read_file(in + "/" + packet_name(1)), p1);
  EXPECT_EQ(read_file(in + "/" + packet_name(2)), p2);
  EXPECT_EQ(list_dir(in), (std::vector<std::string>{taken, packet_name(1), packet_name(2)}));
}

TEST_F(BundleUnpackTest, AnEmptyZipIsRemovedAndAZeroByteFileToo) {
  for (const std::string& bytes : {zip_archive({}), std::string()}) {
    bundle::UnpackResult r = unpack(bytes);
    EXPECT_EQ(r.status, bytes.empty() ? bundle::UnpackStatus::kEmpty : bundle::UnpackStatus::kUnpacked);
    EXPECT_TRUE(list_dir(in).empty());
  }
}

TEST_F(BundleUnpackTest, DamagedBundlesAreSetAsideWithNothingUnpacked) {
  std::string good = zip_archive({{"a.pkt", small_packet(2000, 1)}, {"b.pkt", small_packet(2000, 2)}});
  std::string flipped = good;
  flipped[good.size() / 4] = static_cast<char>(flipped[good.size() / 4] ^ 0x55);  // inside a's data
  std::string cut = good.substr(0, good.size() / 2);
  std::string no_directory = good.substr(0, good.size() - 22);  // without the end record
  struct {
    const char* what;
    std::string bytes;
    bundle::UnpackProblem problem;
  } cases[] = {
      {"a byte changed", flipped, bundle::UnpackProblem::kDamaged},
      {"cut in half", cut, bundle::UnpackProblem::kDamaged},
      {"ARC bundle", std::string("\x1a\x08" "a.pkt") + std::string(33, '\0'),
       bundle::UnpackProblem::kUnknownFormat},
      {"text", "hello, this is no archive\r\n", bundle::UnpackProblem::kUnknownFormat},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bundle::UnpackResult r = unpack(c.bytes);
    EXPECT_EQ(r.status, bundle::UnpackStatus::kSetAside);
    EXPECT_EQ(r.problem, c.problem) << r.text;
    EXPECT_FALSE(r.text.empty());
    // Never over an earlier bundle set aside.
    std::string aside = in + "/" + kBundle + ".bad" + (n ? std::to_string(n) : "");
    EXPECT_EQ(r.set_aside, aside);
    EXPECT_EQ(read_file(aside), c.bytes);
    EXPECT_TRUE(r.packets.empty());
    ++n;
    EXPECT_EQ(list_dir(in).size(), static_cast<size_t>(n));  // the set-aside bundles and nothing else
  }
  // Damaged at the end of the directory only: still read whole, from the members.
  bundle::UnpackResult r = unpack(no_directory);
  EXPECT_NE(r.status, bundle::UnpackStatus::kFailed);
  if (r.status == bundle::UnpackStatus::kUnpacked) {
    EXPECT_EQ(r.packets.size(), 2u);
  }
}

TEST_F(BundleUnpackTest, WhatIsNoPacketIsWrittenBesideAndNeverTossed) {
  std::string version1 = small_packet(100, 3);
  version1[18] = 1;
  bundle::UnpackResult r = unpack(zip_archive({
      {"readme.txt", "Hello\r\n"},
      {"short.pkt", std::string(57, '\2')},
      {"v1.PKT", version1},
      {"mail.pkt", small_packet(100, 4)},
      {"subdir/", "", Kind::kDirectory},
      {"link.pkt", "", Kind::kSymlink, "/etc/passwd"},
  }));
  ASSERT_EQ(r.status, bundle::UnpackStatus::kUnpacked) << r.text;
  EXPECT_EQ(r.packets, std::vector<std::string>{packet_name(0)});
  std::string b = kBundle;
  ASSERT_EQ(r.others.size(), 5u);
  struct {
    const char* member;
    std::string written;
  } expected[] = {
      {"subdir", ""},  {"link.pkt", ""},  // entries that are no files come first, as met
      {"readme.txt", b + ".readme.txt"},
      {"short.pkt", b + ".short.pkt_"},
      {"v1.PKT", b + ".v1.PKT_"},
  };
  std::vector<std::string> got;
  for (const auto& o : r.others) got.push_back(o.member + "=" + o.written);
  std::vector<std::string> want;
  for (const auto& e : expected) want.push_back(std::string(e.member) + "=" + e.written);
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(read_file(in + "/" + b + ".readme.txt"), "Hello\r\n");
  EXPECT_EQ(read_file(in + "/" + b + ".v1.PKT_"), version1);
  EXPECT_EQ(list_dir(in), (std::vector<std::string>{b + ".readme.txt", b + ".short.pkt_", b + ".v1.PKT_",
                                                    packet_name(0)}));
  // The same non-packet once more: a name of its own, nothing replaced.
  r = unpack(zip_archive({{"readme.txt", "Again\r\n"}}));
  ASSERT_EQ(r.status, bundle::UnpackStatus::kUnpacked);
  ASSERT_EQ(r.others.size(), 1u);
  EXPECT_EQ(r.others[0].written, b + ".readme.txt.1");
  EXPECT_EQ(read_file(in + "/" + b + ".readme.txt"), "Hello\r\n");
}

TEST_F(BundleUnpackTest, MemberNamesAreNeverPaths) {
  bundle::UnpackResult r = unpack(zip_archive({
      {"../../escape.pkt", small_packet(100, 1)},
      {"/tmp/absolute.txt", "abs"},
      {"..\\..\\dos.txt", "dos"},
      {"..", "dots"},
      {"a/b/../../../up.txt", "up"},
  }));
  ASSERT_EQ(r.status, bundle::UnpackStatus::kUnpacked) << r.text;
  EXPECT_EQ(r.packets, std::vector<std::string>{packet_name(0)});
  std::string b = kBundle;
  EXPECT_EQ(list_dir(in), (std::vector<std::string>{b + ".absolute.txt", b + ".dos.txt", b + ".member",
                                                    b + ".up.txt", packet_name(0)}));
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"in"});
  EXPECT_FALSE(testing::exists("/tmp/absolute.txt") && read_file("/tmp/absolute.txt") == "abs");
}

TEST_F(BundleUnpackTest, BoundsSetABundleAside) {
  std::string three = zip_archive({{"a.pkt", small_packet(100, 1)}, {"b.pkt", small_packet(100, 2)},
                                   {"c.pkt", small_packet(300, 3)}});
  struct {
    const char* what;
    bundle::UnpackOptions options;
    bundle::UnpackProblem problem;
  } cases[] = {
      {"members", {.max_members = 2}, bundle::UnpackProblem::kTooManyMembers},
      {"member size", {.max_member_size = 299}, bundle::UnpackProblem::kMemberTooLarge},
      {"total size", {.max_total_size = 499}, bundle::UnpackProblem::kTooLargeInAll},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bundle::UnpackResult r = unpack(three, c.options);
    EXPECT_EQ(r.status, bundle::UnpackStatus::kSetAside);
    EXPECT_EQ(r.problem, c.problem);
    EXPECT_TRUE(r.packets.empty());
    ASSERT_EQ(unlink(r.set_aside.c_str()), 0);
    EXPECT_TRUE(list_dir(in).empty());
  }
  // Just within every bound.
  bundle::UnpackResult r =
      unpack(three, {.max_member_size = 300, .max_total_size = 500, .max_members = 3, .sync = false});
  EXPECT_EQ(r.status, bundle::UnpackStatus::kUnpacked);
  EXPECT_EQ(r.packets.size(), 3u);
}

TEST_F(BundleUnpackTest, FindsBundlesInAnyLetterCase) {
  for (const char* name : {"0000ff9c.fr0", "0000FF9C.MO1", "x.pkt", "0000ff9c.fr0.bad", ".0000ff9c.fr0.1.tmp"}) {
    write_file(in + "/" + name, "x");
  }
  testing::make_dirs(in + "/1234abcd.we0");
  EXPECT_EQ(bundle::find_bundles(in), (std::vector<std::string>{"0000FF9C.MO1", "0000ff9c.fr0"}));
}

TEST(SanitiseMemberName, KeepsOneSafeName) {
  struct {
    std::string name;
    std::string safe;
  } cases[] = {
      {"0a0b0c0d.pkt", "0a0b0c0d.pkt"},
      {"../../etc/passwd", "passwd"},
      {"/abs/path.txt", "path.txt"},
      {"c:\\dos\\FILE.TXT", "FILE.TXT"},
      {"..", "member"},
      {"dir/", "dir"},
      {"a\\b\\", "b"},
      {"/", "member"},
      {"", "member"},
      {".hidden", "hidden"},
      {"sp ace*?.txt", "sp_ace__.txt"},
      {"\xc3\xa4.txt", "__.txt"},
      {std::string(100, 'x'), std::string(64, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bundle::sanitise_member_name(c.name), c.safe);
  }
}

TEST(UnpackBundle, RefusesANameThatIsAPath) {
  TempDir dir;
  bundle::UnpackResult r = bundle::unpack_bundle(dir.path(), "../x.mo0");
  EXPECT_EQ(r.status, bundle::UnpackStatus::kFailed);
  EXPECT_EQ(r.error, EINVAL);
}

}  // namespace
}  // namespace ulvane
