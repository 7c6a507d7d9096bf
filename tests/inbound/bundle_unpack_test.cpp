/*
 * Runs the unpacking of zip bundles in a temporary inbound directory and checks both the result
 * returned and the files left behind. A good bundle is replaced by its members: packets get fresh
 * names counted up from the clock, other files get names that begin with the bundle's. A bundle
 * that is broken or beyond a bound is set aside, while one that lacks room or allowance stays as
 * it was. The later tests build by hand what a killed run leaves, journal and hidden files, and
 * check that the next call finishes the work or starts anew.
 */
#include "inbound/bundle_unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "inbound/bundle_journal.h"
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

// Noon UTC. The fixture holds the clock here, which makes the names of unpacked packets
// predictable.
constexpr std::time_t kNoonJan2 = 1767355200;

// The packet names counted up from the clock: 6957b340.pkt and on.
std::string packet_name(int n) {
  // Eight hex digits, ".pkt" and the closing zero take 13 of the 16 bytes.
  char text[16];
  std::snprintf(text, sizeof text, "%08x.pkt", static_cast<unsigned>(kNoonJan2) + static_cast<unsigned>(n));
  return text;
}

// A file system whose free room is what was set less the bytes of the files
// in the directory named, so that what unpacking writes takes room.
struct FakeSpace {
  // Without a directory nothing is deducted, and the free room stays as set.
  static void set(const platform::FileSystemSpace& space, const std::string& dir = "") {
    start() = space;
    directory() = dir;
  }
  // Handed to UnpackOptions as a plain function, so it has no object to keep state in. The path
  // asked for is ignored, and the numbers come from the statics below.
  static bool probe(const std::string&, platform::FileSystemSpace& out) {
    out = start();
    uint64_t used = 0;
    if (!directory().empty()) {
      for (const auto& e : std::filesystem::directory_iterator(directory())) used += e.file_size();
    }
    // The numbers are unsigned: without the test, using more than was free would wrap round to a
    // huge amount of room.
    out.free = out.free > used ? out.free - used : 0;
    return true;
  }
  static platform::FileSystemSpace& start() {
    static platform::FileSystemSpace space;
    return space;
  }
  static std::string& directory() {
    static std::string dir;
    return dir;
  }
};

class BundleUnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before anything is unpacked, as the packet names are taken from the clock.
    platform::set_fixed_time(kNoonJan2);
    testing::make_dirs(in);
  }
  // The fixed time is kept outside the fixture and would otherwise reach into the tests that
  // follow.
  void TearDown() override { platform::set_fixed_time(0); }
  // Writes the bundle afresh each time, because a call that succeeds or sets it aside takes it
  // away. The bundle lies in the directory before unpacking starts, so FakeSpace counts its bytes
  // as used.
  bundle::UnpackResult unpack(const std::string& bytes, bundle::UnpackOptions options = {}) {
    write_file(in + "/" + kBundle, bytes);
    return bundle::unpack_bundle(in, kBundle, options);
  }

  static constexpr const char* kBundle = "0000ff9c.fr0";
  TempDir dir;
  // Declared after dir because it is built from it. Being one level down, it lets a test see
  // whether a member escaped into the parent.
  std::string in = dir / "in";
};

TEST_F(BundleUnpackTest, PacketsTakeFreshNamesAndTheBundleGoes) {
  std::string p1 = small_packet(300, 1);
  // 60 bytes: a packet header of 58 and the two zero bytes that end a packet, so a packet without
  // messages counts as one too.
  std::string p2 = small_packet(58 + 2, 2);
  // A packet received bare already holds the first name, in capitals.
  std::string taken = packet_name(0);
  // On a case-sensitive file system 6957B340.PKT and 6957b340.pkt could both exist. The unpacking
  // must still treat the first name as taken and begin with packet_name(1).
  for (char& c : taken) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write_file(in + "/" + taken, "older");
  bundle::UnpackResult r = unpack(zip_archive({{"0a0b0c0d.pkt", p1}, {"0A0B0C0E.PKT", p2}}));
  ASSERT_EQ(r.status, bundle::UnpackStatus::kUnpacked) << r.text << r.path << r.error;
  EXPECT_EQ(r.packets, (std::vector<std::string>{packet_name(1), packet_name(2)}));
  EXPECT_TRUE(r.others.empty());
  EXPECT_EQ(read_file(in + "/" + packet_name(1)), p1);
  EXPECT_EQ(read_file(in + "/" + packet_name(2)), p2);
  // The capital name sorts first, since 'B' comes before 'b'.
  EXPECT_EQ(list_dir(in), (std::vector<std::string>{taken, packet_name(1), packet_name(2)}));
}

TEST_F(BundleUnpackTest, AnEmptyZipIsRemovedAndAZeroByteFileToo) {
  for (const std::string& bytes : {zip_archive({}), std::string()}) {
    bundle::UnpackResult r = unpack(bytes);
    // Both files go, but the status differs: a zip without members was unpacked, while a file of
    // zero bytes is no archive at all.
    EXPECT_EQ(r.status, bytes.empty() ? bundle::UnpackStatus::kEmpty : bundle::UnpackStatus::kUnpacked);
    EXPECT_TRUE(list_dir(in).empty());
  }
}

TEST_F(BundleUnpackTest, DamagedBundlesAreSetAsideWithNothingUnpacked) {
  std::string good = zip_archive({{"a.pkt", small_packet(2000, 1)}, {"b.pkt", small_packet(2000, 2)}});
  std::string flipped = good;
  // The two members are alike in size, so a quarter of the way in lies within the first one's
  // data.
  flipped[good.size() / 4] = static_cast<char>(flipped[good.size() / 4] ^ 0x55);  // inside a's data
  std::string cut = good.substr(0, good.size() / 2);
  // The end record of a zip without a comment is 22 bytes long.
  std::string no_directory = good.substr(0, good.size() - 22);  // without the end record
  struct {
    const char* what;
    // The ARC literal is split behind \x08 because the "a" that follows is a hex digit and would
    // be read as part of the escape.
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
    // The first bundle set aside becomes .bad, and the next ones .bad1, .bad2 and .bad3, as n
    // counts those already there.
    EXPECT_EQ(r.set_aside, aside);
    EXPECT_EQ(read_file(aside), c.bytes);
    EXPECT_TRUE(r.packets.empty());
    ++n;
    EXPECT_EQ(list_dir(in).size(), static_cast<size_t>(n));  // the set-aside bundles and nothing else
  }
  // Damaged at the end of the directory only: still read whole, from the members.
  bundle::UnpackResult r = unpack(no_directory);
  // Two outcomes are accepted here: set aside or unpacked. If it was unpacked, both packets must
  // have come out.
  EXPECT_NE(r.status, bundle::UnpackStatus::kFailed);
  if (r.status == bundle::UnpackStatus::kUnpacked) {
    EXPECT_EQ(r.packets.size(), 2u);
  }
}

TEST_F(BundleUnpackTest, WhatIsNoPacketIsWrittenBesideAndNeverTossed) {
  std::string version1 = small_packet(100, 3);
  // Offset 18 holds the packet type, which is 2 in a packet of FTS-0001. The member keeps its size
  // and its .PKT name, so only a look at the header can tell that it is no packet.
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
    // Empty means that nothing was written: the directory and the symbolic link are reported, but
    // leave no file. Non-packets called .pkt get an underscore at the end, so their names no
    // longer pass for packets.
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
  // Both lists are sorted, so the order in which the entries are reported is not checked.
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
  // The name is still held by the file of the first bundle, so a number is added.
  EXPECT_EQ(r.others[0].written, b + ".readme.txt.1");
  EXPECT_EQ(read_file(in + "/" + b + ".readme.txt"), "Hello\r\n");
}

// Only the last part of a member name counts, with slash and backslash both taken as separators.
// "..\\..\\dos.txt" gives dos.txt, and "..", which leaves no usable part, becomes "member". The
// packet loses its name altogether, as packets do.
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
  // The parent still holds nothing but the inbound directory, so no "../" led out of it.
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"in"});
  // A file of that name may exist on the machine for other reasons. Only one with this member's
  // content counts as a failure.
  EXPECT_FALSE(testing::exists("/tmp/absolute.txt") && read_file("/tmp/absolute.txt") == "abs");
}

TEST_F(BundleUnpackTest, BoundsSetABundleAside) {
  // The packets are 100, 100 and 300 bytes, 500 in all. Bounds of 299 for one member and 499 for
  // the total are therefore each too small by one byte.
  std::string three = zip_archive({{"a.pkt", small_packet(100, 1)}, {"b.pkt", small_packet(100, 2)},
                                   {"c.pkt", small_packet(300, 3)}});
  // One packet and two members that are none, of 100 and 57 bytes.
  std::string with_text = zip_archive({{"a.pkt", small_packet(100, 1)}, {"read.me", std::string(100, 't')},
                                       {"short", std::string(57, 's')}});
  struct {
    const char* what;
    const std::string& bytes;
    bundle::UnpackOptions options;
    bundle::UnpackProblem problem;
  } cases[] = {
      {"members", three, {.max_members = 2}, bundle::UnpackProblem::kTooManyMembers},
      {"member size", three, {.max_member_size = 299}, bundle::UnpackProblem::kMemberTooLarge},
      {"total size", three, {.max_total_size = 499}, bundle::UnpackProblem::kTooLargeInAll},
      {"half of a file system of 1000 bytes", three, {.space = FakeSpace::probe},
       bundle::UnpackProblem::kTooLargeInAll},
      {"a member that is no packet", with_text, {.max_other_size = 99}, bundle::UnpackProblem::kOtherTooLarge},
      {"one shorter than a packet header", with_text, {.max_other_size = 56}, bundle::UnpackProblem::kOtherTooLarge},
      {"members that are no packets", with_text, {.max_others = 1}, bundle::UnpackProblem::kTooManyOthers},
  };
  // No directory is given, so a million bytes stay free throughout. What sets the bundle aside is
  // the small size of the file system, not a lack of free room.
  FakeSpace::set({.size = 1000, .free = 1000000});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bundle::UnpackResult r = unpack(c.bytes, c.options);
    EXPECT_EQ(r.status, bundle::UnpackStatus::kSetAside);
    EXPECT_EQ(r.problem, c.problem);
    EXPECT_TRUE(r.packets.empty());
    // Clears the way for the next case, and proves that set_aside names a file that exists. The
    // empty listing then shows that no member was left behind.
    ASSERT_EQ(unlink(r.set_aside.c_str()), 0);
    EXPECT_TRUE(list_dir(in).empty());
  }
  // Just within every bound.
  bundle::UnpackResult r =
      unpack(three, {.max_member_size = 300, .max_total_size = 500, .max_members = 3, .sync = false});
  // The bounds are inclusive: a largest member of 300, a total of 500 and three members all equal
  // their limits.
  EXPECT_EQ(r.status, bundle::UnpackStatus::kUnpacked);
  EXPECT_EQ(r.packets.size(), 3u);
  r = unpack(with_text, {.max_other_size = 100, .max_others = 2, .sync = false});
  EXPECT_EQ(r.status, bundle::UnpackStatus::kUnpacked);
  EXPECT_EQ(r.others.size(), 2u);
}

// The reserve is 2% of the size, raised to 64 MiB, but the raise never takes more than an eighth.
// For 1 GiB, 2% is about 20 MiB and an eighth is 128 MiB, so the floor of 64 MiB holds. For 8 MiB
// the eighth, 1 MiB, is the smaller and wins.
TEST(ReservedRoom, TwoPercentButAtLeast64MiBOrAnEighth) {
  struct {
    uint64_t size, bytes;
  } cases[] = {
      {0, 0},
      {8 * bundle::kMiB, bundle::kMiB},                     // an eighth
      {bundle::kGiB, 64 * bundle::kMiB},                    // the floor
      {3200 * bundle::kMiB, 64 * bundle::kMiB},             // 2% is the floor
      {100 * bundle::kGiB, 2 * bundle::kGiB},               // 2%
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(bundle::reserved_bytes({.size = c.size}), c.bytes);
  }
  // Files are reserved at 2% as well: 100 of 5000.
  EXPECT_EQ(bundle::reserved_files({.files = 5000}), 100u);
}

// A bundle that cannot be unpacked now is not to blame: it stays whole, with
// nothing of it left in the directory, not even under a hidden name.
TEST_F(BundleUnpackTest, WithoutRoomOrAllowanceTheBundleStaysWhole) {
  const std::string three = zip_archive({{"a.pkt", small_packet(100, 1)}, {"b.pkt", small_packet(100, 2)},
                                         {"c.pkt", small_packet(300, 3)}});
  // An eighth of 8 MiB, which is below the floor of 64 MiB.
  const uint64_t reserve = bundle::kMiB;  // of 8 MiB
  // Added to the free room in the cases, because the bundle itself is written to the directory
  // first and uses up that much.
  const uint64_t bundle_size = three.size();
  struct {
    const char* what;
    // Above the reserve, 50 bytes do not hold the first member, and 250 hold the two of 100 but
    // not the one of 300. In the third case bytes are plentiful, but the 20 free files are just
    // the 2% reserve of 1000.
    platform::FileSystemSpace space;  // before the bundle is written
    // ~0ull sets no limit. 499 is one byte short of the 500 the members need, and gives kRunFull
    // instead of kNoRoom.
    uint64_t allowance;
    bundle::UnpackStatus status;
  } cases[] = {
      {"nothing free above the reserve", {.size = 8 * bundle::kMiB, .free = reserve + bundle_size + 50}, ~0ull,
       bundle::UnpackStatus::kNoRoom},
      {"room for two members", {.size = 8 * bundle::kMiB, .free = reserve + bundle_size + 250}, ~0ull,
       bundle::UnpackStatus::kNoRoom},
      {"no files left", {.size = 8 * bundle::kMiB, .free = bundle::kGiB, .files = 1000, .free_files = 20}, ~0ull,
       bundle::UnpackStatus::kNoRoom},
      {"this run's allowance", {.size = 8 * bundle::kMiB, .free = bundle::kGiB}, 499,
       bundle::UnpackStatus::kRunFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSpace::set(c.space, in);
    bundle::UnpackResult r = unpack(three, {.run_allowance = c.allowance, .space = FakeSpace::probe});
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.packets.empty());
    // Members already written under hidden names must be gone again, even when two of three had
    // fitted.
    EXPECT_EQ(list_dir(in), std::vector<std::string>{kBundle});
    EXPECT_EQ(read_file(in + "/" + kBundle), three);
    if (c.status == bundle::UnpackStatus::kNoRoom) {
      EXPECT_EQ(r.reserve, reserve);
    }
  }
  // With just enough room and allowance, it comes whole.
  FakeSpace::set({.size = 8 * bundle::kMiB, .free = reserve + bundle_size + 500}, in);
  bundle::UnpackResult r = unpack(three, {.run_allowance = 500, .space = FakeSpace::probe});
  EXPECT_EQ(r.status, bundle::UnpackStatus::kUnpacked);
  // Counts the bytes of the members, 100 + 100 + 300, and not the size of the archive.
  EXPECT_EQ(r.written, 500u);
}

// What a run killed while the members took their names leaves behind: the
// bundle, its journal, and each member under its hidden name or its own.
class KilledUnpackingTest : public BundleUnpackTest {
 protected:
  void SetUp() override {
    BundleUnpackTest::SetUp();
    write_file(in + "/" + kBundle, bundle_bytes);
    // The bundle has to be on disk by now, as its identity is read from the file.
    journal.bundle = identity_of(in + "/" + kBundle);
    journal.entries = {
        {bundle::JournalEntry::Kind::kPacket, 1, packet_name(10), ""},
        {bundle::JournalEntry::Kind::kSkipped, 2, "", "sub"},
        {bundle::JournalEntry::Kind::kOther, 3, std::string(kBundle) + ".read.me", "read.me"},
        {bundle::JournalEntry::Kind::kPacket, 4, packet_name(11), ""},
    };
    // Entry 1 is the skipped directory, which never had a file, so it is left out here and
    // wherever files are touched.
    for (size_t i : {0, 2, 3}) write_file(temp_of(i), member_bytes(i));
  }
  // Size, modification time and inode together tell this file from another that bears the same
  // name.
  static bundle::BundleIdentity identity_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return {static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtime), static_cast<uint64_t>(st.st_ino)};
  }
  std::string temp_of(size_t i) const { return in + "/" + bundle::member_temp_name(kBundle, journal.entries[i].number); }
  std::string named(size_t i) const { return in + "/" + journal.entries[i].name; }
  // Not to be called with 1, the skipped entry: it would return the bytes of p2.
  std::string member_bytes(size_t i) const { return i == 0 ? p1 : i == 2 ? text : p2; }
  // The member took its name, as a kill after its rename leaves it.
  void renamed(size_t i) { ASSERT_EQ(rename(temp_of(i).c_str(), named(i).c_str()), 0); }
  // Kept out of SetUp so that a test can change the journal or move files before it is written.
  void write_journal() { ASSERT_TRUE(bundle::write_journal(in, kBundle, journal, false)); }

  const std::string p1 = small_packet(100, 1), p2 = small_packet(200, 2), text = "Hello\r\n";
  // Other bytes than the members above: a resumed unpacking never reads it.
  const std::string bundle_bytes = zip_archive({{"x.pkt", small_packet(300, 9)}});
  bundle::Journal journal;
};

TEST_F(KilledUnpackingTest, TheRerunFinishesTheRenamesAndWritesNothingAgain) {
  // How many of the three files had their final names when the run was killed: none, the first, or
  // all, in which case only the clearing up is left.
  for (size_t renamed_before : {0, 1, 3}) {
    SCOPED_TRACE(renamed_before);
    std::filesystem::remove_all(in);
    // The cases share one test, so the directory is emptied and the state built anew by hand.
    SetUp();
    const std::vector<size_t> files = {0, 2, 3};
    for (size_t k = 0; k < renamed_before; ++k) renamed(files[k]);
    write_journal();
    struct stat before;
    if (renamed_before > 0) {
      ASSERT_EQ(stat(named(0).c_str(), &before), 0);
    }

    bundle::UnpackResult r = bundle::unpack_bundle(in, kBundle, {.sync = false});
    ASSERT_EQ(r.status, bundle::UnpackStatus::kUnpacked) << r.path << r.error;
    EXPECT_TRUE(r.resumed);
    EXPECT_EQ(r.packets, (std::vector<std::string>{packet_name(10), packet_name(11)}));
    ASSERT_EQ(r.others.size(), 2u);
    // The skipped directory is reported on a resumed run too, from the journal alone, with no file
    // name.
    EXPECT_EQ(r.others[0].member + "=" + r.others[0].written, "sub=");
    EXPECT_EQ(r.others[1].member + "=" + r.others[1].written, "read.me=" + std::string(kBundle) + ".read.me");
    // Each member once, under its name; the bundle, the journal and every hidden name gone.
    EXPECT_EQ(list_dir(in), (std::vector<std::string>{std::string(kBundle) + ".read.me", packet_name(10),
                                                      packet_name(11)}));
    for (size_t i : files) EXPECT_EQ(read_file(named(i)), member_bytes(i));
    if (renamed_before > 0) {
      struct stat after;
      ASSERT_EQ(stat(named(0).c_str(), &after), 0);
      // The same inode means that the file was left in place. A copy written anew could have equal
      // bytes and pass the check above.
      EXPECT_EQ(after.st_ino, before.st_ino);  // not written again
    }
  }
}

// A name the journal gave that someone else took since: the member takes
// another, the other file is left as it is.
TEST_F(KilledUnpackingTest, ANameTakenMeanwhileGivesAnother) {
  renamed(0);
  write_journal();
  // The hidden file of this member is still there, which shows that the file under the final name
  // is not the member itself. A resumed run must keep the two apart.
  write_file(named(3), "a bare packet that came meanwhile");
  bundle::UnpackResult r = bundle::unpack_bundle(in, kBundle, {.sync = false});
  ASSERT_EQ(r.status, bundle::UnpackStatus::kUnpacked) << r.path << r.error;
  ASSERT_EQ(r.packets.size(), 2u);
  EXPECT_EQ(r.packets[0], packet_name(10));
  EXPECT_NE(r.packets[1], packet_name(11));
  EXPECT_EQ(read_file(in + "/" + r.packets[1]), p2);
  EXPECT_EQ(read_file(named(3)), "a bare packet that came meanwhile");
  EXPECT_EQ(list_dir(in).size(), 4u);  // the three members and the other file, nothing hidden
}

// A journal that cannot belong to this bundle is dropped, and the bundle is
// unpacked as it is: at worst a member is written twice, never one lost.
TEST_F(KilledUnpackingTest, AJournalOfAnotherBundleIsDropped) {
  for (bool earlier_bundle : {true, false}) {
    SCOPED_TRACE(earlier_bundle ? "an earlier bundle of the same name" : "a member neither hidden nor named");
    std::filesystem::remove_all(in);
    SetUp();
    if (earlier_bundle) {
      // One byte off is enough: the journal no longer describes the bundle on disk.
      journal.bundle.size += 1;
    } else {
      // The last packet now exists under neither name. Resuming would lose it, so the bundle has
      // to be read again.
      ASSERT_EQ(unlink(temp_of(3).c_str()), 0);
    }
    write_journal();
    bundle::UnpackResult r = bundle::unpack_bundle(in, kBundle, {.sync = false});
    ASSERT_EQ(r.status, bundle::UnpackStatus::kUnpacked) << r.path << r.error;
    EXPECT_FALSE(r.resumed);
    ASSERT_EQ(r.packets.size(), 1u);  // the bundle's own member
    // The bytes are those of x.pkt, which only the archive holds, so the member came from the
    // bundle and not from the hidden files.
    EXPECT_EQ(read_file(in + "/" + r.packets[0]), small_packet(300, 9));
    EXPECT_FALSE(testing::exists(in + "/" + bundle::journal_name(kBundle)));
  }
}

TEST(RemoveFinishedJournals, OnlyThoseWhoseBundleIsGone) {
  TempDir dir;
  for (const char* name : {"0000ff9c.mo0", ".0000ff9c.mo0.journal", ".0000ff9c.tu1.journal", ".x.journal",
                           ".0000ff9c.we2.1.tmp"}) {
    write_file(dir / name, "x");
  }
  bundle::remove_finished_journals(dir.path());
  // Only the .tu1 journal goes, as it has no bundle beside it. The .mo0 journal still has its
  // bundle, "x" is not a bundle name, and a hidden member file is no journal.
  EXPECT_EQ(list_dir(dir.path()),
            (std::vector<std::string>{".0000ff9c.mo0.journal", ".0000ff9c.we2.1.tmp", ".x.journal", "0000ff9c.mo0"}));
}

TEST_F(BundleUnpackTest, FindsBundlesInAnyLetterCase) {
  for (const char* name : {"0000ff9c.fr0", "0000FF9C.MO1", "x.pkt", "0000ff9c.fr0.bad", ".0000ff9c.fr0.1.tmp"}) {
    write_file(in + "/" + name, "x");
  }
  testing::make_dirs(in + "/1234abcd.we0");
  // The directory with a bundle's name, the bundle set aside and the hidden file are left out.
  // Names come back as they are spelt on disk, sorted by byte, so capitals come first.
  EXPECT_EQ(bundle::find_bundles(in), (std::vector<std::string>{"0000FF9C.MO1", "0000ff9c.fr0"}));
}

// Separators at the end are dropped before the last part is taken, so "dir/" gives "dir" and "/"
// gives nothing, which becomes "member". A leading dot goes, so that no member turns into a hidden
// file. Characters outside the allowed set are replaced byte by byte: the two UTF-8 bytes of one
// letter become two underscores. The result is cut at 64 characters.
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
  // No such bundle exists, so a plain attempt to open it would give ENOENT. EINVAL shows that the
  // name itself was refused.
  EXPECT_EQ(r.error, EINVAL);
}

}  // namespace
}  // namespace ulvane
