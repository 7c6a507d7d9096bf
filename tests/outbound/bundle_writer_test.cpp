/*
 * Drives the writer that packs mail packets into a link's daily zip bundle and lists that bundle
 * in the link's flow file. The fixture fixes the clock on a Friday, works out the link's place and
 * holds its busy flag, without which the writer refuses. Each test prepares the outbound
 * directory, makes one or more calls, then compares the result with the archive's members, the
 * flow file and the directory listing. The state between calls lives only in those files, so
 * leftovers of earlier runs are imitated by writing or removing them.
 */
#include "outbound/bundle_writer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "support/archive_file.h"
#include "support/platform.h"
#include "testing/address.h"
#include "testing/testing.h"
#include "testing/zip_builder.h"

namespace ulvane {
namespace {

using ::ulvane::testing::read_file;
using ::ulvane::testing::small_packet;
using ::ulvane::testing::TempDir;
using ::ulvane::testing::write_file;

// Friday 2 January 2026, 12:00:00 UTC.
constexpr std::time_t kNoonJan2 = 1767355200;

using Members = std::vector<std::pair<std::string, std::string>>;

// The members of an archive in order, read back through libarchive.
Members read_zip(const std::string& path) {
  // Failures give an empty or shortened list instead of an error, so a caller's comparison with
  // the expected members fails on an unreadable archive.
  Members members;
  int fd = platform::open_file(path.c_str(), platform::FileOpen::kReadOnly);
  if (fd < 0) return members;
  {
    // The inner block destroys the reader before the descriptor is closed, so the reader cannot
    // outlive the file it reads from.
    ArchiveReader reader;
    if (reader.open(fd)) {
      while (reader.next() == ArchiveReader::Next::kMember) {
        std::string bytes;
        char block[4096];
        int64_t n;
        while ((n = reader.read_data(block, sizeof block)) > 0) bytes.append(block, static_cast<size_t>(n));
        members.emplace_back(reader.member_name(), bytes);
      }
    }
  }
  platform::close_file(fd);
  return members;
}

// Sets a file's modification time, so that ages never depend on the wall clock.
void set_modified(const std::string& path, std::time_t t) {
  // Access and modification time are both set, with no nanoseconds. A failed assertion here
  // returns only from this helper, and the calling test goes on.
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

using ::ulvane::testing::address;

class BundleWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The weekday in a bundle's name depends on the local day. In a zone 13 hours ahead, noon UTC
    // on Friday is already Saturday, and the expected "fr" names would not match.
    setenv("TZ", "UTC", 1);
    tzset();
    platform::set_fixed_time(kNoonJan2);
    use_link(address(2, 250, 200));
  }
  void TearDown() override { platform::set_fixed_time(0); }

  void use_link(const FidoAddress& l) {
    // The order matters: the old link's flag is released while the lock still stands for it, and
    // the directories are made before the new flag, since a flag cannot be created in a missing
    // directory. In SetUp the lock is still empty, and the release does nothing.
    lock.release();
    link = l;
    ASSERT_TRUE(bso::place_of(dir / "out", 2, link, place));
    ASSERT_TRUE(bso::make_place_directories(place));
    ASSERT_EQ(lock.acquire(bso::busy_name(place)), bso::LockStatus::kTaken);
  }
  // A packet file in the work directory, and its entry for the writer.
  bundle::Packet packet(const std::string& name, size_t size, int seed) {
    std::string path = dir / ("work/" + name);
    write_file(path, small_packet(size, seed));
    return bundle::Packet{path, name};
  }
  // Passes the fixture's lock, place and link together, so the flag held is the one for the files
  // touched. The flavour is fixed to normal, which is why new entries are expected in the .flo
  // file.
  bundle::WriterResult add(const std::vector<bundle::Packet>& packets, bundle::WriterOptions options = {}) {
    return bundle::add_to_bundle(lock, place, bso::Flavour::kNormal, own, link, packets, options);
  }

  TempDir dir;
  FidoAddress own = address(2, 250, 100);
  FidoAddress link;
  bso::Place place;
  // Declared after dir and so destroyed before it: the flag is released while its directory object
  // still exists.
  bso::BusyLock lock;
};

// The base is 100 - 200 in 16 bits, ff9c, with "fr" for Friday and 0 for the day's first bundle.
// The "#" in the flow file asks the mailer to truncate the bundle after sending.
TEST_F(BundleWriterTest, ANewBundleIsListedToBeTruncatedOnceSent) {
  bundle::WriterResult r = add({packet("00000001.pkt", 300, 1), packet("00000002.pkt", 80, 2)});
  ASSERT_EQ(r.status, bundle::WriterStatus::kDone) << r.path << " " << r.error << " " << r.text;
  std::string bundle = dir / "out/0000ff9c.fr0";
  EXPECT_EQ(r.bundle, bundle);
  EXPECT_TRUE(r.new_bundle);
  EXPECT_TRUE(r.listed_now);
  EXPECT_EQ(read_file(dir / "out/00fa00c8.flo"), "#" + bundle + "\n");
  Members expected = {{"00000001.pkt", small_packet(300, 1)}, {"00000002.pkt", small_packet(80, 2)}};
  EXPECT_EQ(read_zip(bundle), expected);
  // The exact listing also shows that no temporary file remains. The .bsy file is the fixture's
  // own flag, still held.
  EXPECT_EQ(testing::list_dir(dir / "out"),
            (std::vector<std::string>{"0000ff9c.fr0", "00fa00c8.bsy", "00fa00c8.flo"}));
}

TEST_F(BundleWriterTest, UnzipListsTheBundleAndGivesBackTheBytes) {
  // Checks the archive with an independent program, and is skipped where that program is not
  // installed.
  if (!testing::exists("/usr/bin/unzip")) GTEST_SKIP() << "unzip is not installed: bundle not checked with unzip";
  ASSERT_EQ(add({packet("0a0b0c0d.pkt", 5000, 3), packet("0a0b0c0e.pkt", 61, 4)}).status,
            bundle::WriterStatus::kDone);
  std::string bundle = dir / "out/0000ff9c.fr0";
  testing::RunResult listed = testing::run_program("/usr/bin/unzip", {"-l", bundle}, dir.path());
  EXPECT_EQ(listed.exit_code, 0) << listed.out << listed.err;
  // The blank before and the line feed after pin down the complete member name, so a stored
  // directory prefix would be noticed.
  EXPECT_NE(listed.out.find(" 0a0b0c0d.pkt\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(" 0a0b0c0e.pkt\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("2 files"), std::string::npos) << listed.out;
  testing::RunResult tested = testing::run_program("/usr/bin/unzip", {"-t", bundle}, dir.path());
  EXPECT_EQ(tested.exit_code, 0) << tested.out << tested.err;
  // With -p only the member's bytes reach standard output, so they can be compared directly.
  testing::RunResult piped = testing::run_program("/usr/bin/unzip", {"-p", bundle, "0a0b0c0d.pkt"}, dir.path());
  EXPECT_EQ(piped.out, small_packet(5000, 3));
}

// The second call finds today's bundle below the size bound and adds to it, keeping the older
// member first. As the bundle is already listed, the flow file must not get a second line for it.
TEST_F(BundleWriterTest, PacketsJoinTheCurrentBundle) {
  ASSERT_EQ(add({packet("00000001.pkt", 100, 1)}).status, bundle::WriterStatus::kDone);
  bundle::WriterResult r = add({packet("00000002.pkt", 100, 2), packet("00000003.pkt", 100, 3)});
  ASSERT_EQ(r.status, bundle::WriterStatus::kDone);
  EXPECT_FALSE(r.new_bundle);
  EXPECT_FALSE(r.listed_now);
  std::string bundle = dir / "out/0000ff9c.fr0";
  Members expected = {{"00000001.pkt", small_packet(100, 1)},
                      {"00000002.pkt", small_packet(100, 2)},
                      {"00000003.pkt", small_packet(100, 3)}};
  EXPECT_EQ(read_zip(bundle), expected);
  EXPECT_EQ(read_file(dir / "out/00fa00c8.flo"), "#" + bundle + "\n");
}

TEST_F(BundleWriterTest, ABundlePastTheSizeBoundGetsNoMore) {
  // The bound is tested on the bundle as found, before adding. The first bundle is still under 400
  // bytes when the second packet arrives, so it takes that packet even though this carries it past
  // the bound; only the third packet goes elsewhere.
  bundle::WriterOptions options;
  options.max_size = 400;
  options.sync = false;
  // Compressible filler: the first bundle stays small, the second not.
  ASSERT_EQ(add({packet("00000001.pkt", 100, 1)}, options).status, bundle::WriterStatus::kDone);
  ASSERT_EQ(add({packet("00000002.pkt", 100, 2)}, options).status, bundle::WriterStatus::kDone);
  std::string first = dir / "out/0000ff9c.fr0";
  ASSERT_EQ(read_zip(first).size(), 2u);
  // Now past 400 bytes: the next packets begin the day's next name.
  platform::FileStatus st;
  ASSERT_TRUE(platform::file_status(first.c_str(), st));
  ASSERT_GE(st.size, options.max_size);
  bundle::WriterResult r = add({packet("00000003.pkt", 100, 3)}, options);
  ASSERT_EQ(r.status, bundle::WriterStatus::kDone);
  EXPECT_TRUE(r.new_bundle);
  EXPECT_EQ(r.bundle, dir / "out/0000ff9c.fr1");
  EXPECT_EQ(read_zip(r.bundle), (Members{{"00000003.pkt", small_packet(100, 3)}}));
  EXPECT_EQ(read_zip(first).size(), 2u);
  // Both bundles stay listed, the older one first, as neither has been sent.
  EXPECT_EQ(read_file(dir / "out/00fa00c8.flo"), "#" + first + "\n#" + r.bundle + "\n");
}

// Member names are compared without regard to case: "00000001.PKT" clashes with "00000001.pkt",
// since a receiver whose file system ignores case would overwrite one with the other. The packet
// is kept by opening fr1.
TEST_F(BundleWriterTest, AMemberNameAlreadyInTheBundleBeginsANewOne) {
  ASSERT_EQ(add({packet("00000001.pkt", 100, 1)}).status, bundle::WriterStatus::kDone);
  bundle::WriterResult r = add({packet("00000001.PKT", 100, 2)});
  ASSERT_EQ(r.status, bundle::WriterStatus::kDone);
  EXPECT_EQ(r.bundle, dir / "out/0000ff9c.fr1");
}

// binkd truncates a bundle once sent: its name is free again, so that a link
// polled after every run never runs out of the day's 36 names.
TEST_F(BundleWriterTest, AnEmptiedBundleOfTodayGivesItsNameAgain) {
  struct {
    const char* what;
    std::string flow;      // the flow file before
    std::string expected;  // and after
  } cases[] = {
      {"no longer listed", "", "#" + (dir / "out/0000ff9c.fr0") + "\n"},
      {"still listed", "#" + (dir / "out/0000ff9c.fr0") + "\n", "#" + (dir / "out/0000ff9c.fr0") + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / "out/0000ff9c.fr0", "");  // sent this morning
    // One hour before the fixed clock, that is 11:00 on the same Friday, so the file counts as
    // today's.
    set_modified(dir / "out/0000ff9c.fr0", kNoonJan2 - 3600);
    write_file(dir / "out/00fa00c8.flo", c.flow);
    bundle::WriterResult r = add({packet("00000001.pkt", 100, 1)});
    ASSERT_EQ(r.status, bundle::WriterStatus::kDone) << r.path << " " << r.error;
    EXPECT_EQ(r.bundle, dir / "out/0000ff9c.fr0");
    EXPECT_TRUE(r.new_bundle);
    EXPECT_EQ(read_zip(r.bundle), (Members{{"00000001.pkt", small_packet(100, 1)}}));
    EXPECT_EQ(read_file(dir / "out/00fa00c8.flo"), c.expected);
    EXPECT_EQ(testing::list_dir(dir / "out"),
              (std::vector<std::string>{"0000ff9c.fr0", "00fa00c8.bsy", "00fa00c8.flo"}));
    ASSERT_EQ(truncate(r.bundle.c_str(), 0), 0);  // sent again
  }
  // The first free name counts, whatever the case of an emptied one's.
  ASSERT_EQ(unlink((dir / "out/0000ff9c.fr0").c_str()), 0);
  // This file has content and so keeps its name, which makes the emptied fr1 the first one
  // available. The result carries the spelling found on disk, because a lower-case twin beside
  // 0000FF9C.FR1 would be a second file for the same name.
  write_file(dir / "out/0000ff9c.fr0", "not empty: not yet sent");
  write_file(dir / "out/0000FF9C.FR1", "");
  write_file(dir / "out/00fa00c8.flo", "#" + (dir / "out/0000ff9c.fr0") + "\n");
  bundle::WriterResult r = add({packet("00000002.pkt", 100, 2)});
  ASSERT_EQ(r.status, bundle::WriterStatus::kDone);
  EXPECT_EQ(r.bundle, dir / "out/0000FF9C.FR1");
  EXPECT_EQ(read_zip(r.bundle), (Members{{"00000002.pkt", small_packet(100, 2)}}));
}

// Four conditions decide: the file is empty, it has this link's base, it is not of today, and no
// flow file of the link names it. Each file that stays fails one of them. The listed one is named
// in the .hlo file, so looking only at the flavour being written would lose it.
TEST_F(BundleWriterTest, EmptiedBundlesOfOtherDaysGoUnlessAFlowFileListsThem) {
  write_file(dir / "out/0000FF9C.TH3", "");  // sent yesterday: goes
  write_file(dir / "out/0000ff9c.mo0", "");  // sent on Monday, but a flow file still lists it: stays
  write_file(dir / "out/00fa00c8.hlo", "#" + (dir / "out/0000ff9c.mo0") + "\n");
  write_file(dir / "out/0000ff9c.tu0", "not sent yet");  // waits: stays
  write_file(dir / "out/0000ff9d.th0", "");  // another link's: stays
  bundle::WriterResult r = add({packet("00000001.pkt", 100, 1)});
  ASSERT_EQ(r.status, bundle::WriterStatus::kDone);
  EXPECT_EQ(testing::list_dir(dir / "out"),
            (std::vector<std::string>{"0000ff9c.fr0", "0000ff9c.mo0", "0000ff9c.tu0", "0000ff9d.th0",
                                      "00fa00c8.bsy", "00fa00c8.flo", "00fa00c8.hlo"}));
}

// An unreadable bundle may hold mail that someone can still recover, so it is neither overwritten
// nor extended. Its path is reported in passed_over, and the packets go into the next name.
TEST_F(BundleWriterTest, ACurrentBundleThatDoesNotReadIsLeftAlone) {
  write_file(dir / "out/0000ff9c.fr0", "not a zip at all");
  bundle::WriterResult r = add({packet("00000001.pkt", 100, 1)});
  ASSERT_EQ(r.status, bundle::WriterStatus::kDone);
  EXPECT_EQ(r.passed_over, dir / "out/0000ff9c.fr0");
  EXPECT_EQ(r.bundle, dir / "out/0000ff9c.fr1");
  EXPECT_EQ(read_file(dir / "out/0000ff9c.fr0"), "not a zip at all");
}

// A bundle in the making is called ".<name>.new". As the writer holds the link's flag, such a file
// with the link's base cannot belong to another running writer and is removed, whatever its day or
// letter case. The one with base 0000ff9d is under another link's flag and stays.
TEST_F(BundleWriterTest, LeftoversOfAKilledWriterGo) {
  write_file(dir / "out/.0000ff9c.fr0.new", "half a bundle");
  write_file(dir / "out/.0000FF9C.TH5.new", "half of another");  // of a name not used again
  write_file(dir / "out/.0000ff9d.fr0.new", "another link's");  // its own writer's to remove
  ASSERT_EQ(add({packet("00000001.pkt", 100, 1)}).status, bundle::WriterStatus::kDone);
  EXPECT_EQ(read_zip(dir / "out/0000ff9c.fr0").size(), 1u);
  EXPECT_EQ(testing::list_dir(dir / "out"), (std::vector<std::string>{".0000ff9d.fr0.new", "0000ff9c.fr0",
                                                                      "00fa00c8.bsy", "00fa00c8.flo"}));
}

// The mailer's user could point a bundle or a flow file anywhere: following
// it would send that file's bytes to the link, or write into it.
TEST_F(BundleWriterTest, ASymbolicLinkAmongTheLinksFilesRefusesTheCall) {
  std::string outside = dir / "outside";
  // A valid zip, so that following the link would succeed and show up as an added member instead
  // of failing as unreadable.
  const std::string zip = testing::zip_archive({{"secret.pkt", "bytes of someone else"}});
  struct {
    const char* what;
    const char* name;
  } cases[] = {
      {"the current bundle", "out/0000ff9c.fr0"},
      {"an emptied bundle's name", "out/0000ff9c.fr0"},
      {"a bundle of another day", "out/0000ff9c.mo3"},
      {"a flow file of another flavour", "out/00fa00c8.clo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The second case needs an empty target: seen through the link, it would pass for a sent
    // bundle whose name can be used again.
    write_file(outside, std::string(c.what) == "an emptied bundle's name" ? "" : zip);
    ASSERT_EQ(symlink(outside.c_str(), (dir / c.name).c_str()), 0);
    bundle::WriterResult r = add({packet("00000001.pkt", 100, 1)});
    EXPECT_EQ(r.status, bundle::WriterStatus::kLink);
    EXPECT_EQ(r.path, dir / c.name);
    EXPECT_EQ(read_file(outside), std::string(c.what) == "an emptied bundle's name" ? "" : zip);
    // Skips the four characters of "out/" to get the bare file name. The sort is needed because
    // .clo comes after .bsy, while the bundle names come before it.
    std::vector<std::string> untouched = {c.name + 4, "00fa00c8.bsy"};
    std::sort(untouched.begin(), untouched.end());
    EXPECT_EQ(testing::list_dir(dir / "out"), untouched);  // nothing written
    // The next case may use the same name, and symlink fails if it already exists.
    ASSERT_EQ(unlink((dir / c.name).c_str()), 0);
  }
}

// A bundle and its flow line are written in separate steps, so a run that ends between them leaves
// a bundle no mailer would send. Each call therefore checks whether the bundle is listed, even
// when it only adds to an existing one.
TEST_F(BundleWriterTest, AnUnlistedBundleIsListedOnTheNextCall) {
  ASSERT_EQ(add({packet("00000001.pkt", 100, 1)}).status, bundle::WriterStatus::kDone);
  // As if the run had been killed before the flow file was written.
  ASSERT_EQ(unlink((dir / "out/00fa00c8.flo").c_str()), 0);
  bundle::WriterResult r = add({packet("00000002.pkt", 100, 2)});
  ASSERT_EQ(r.status, bundle::WriterStatus::kDone);
  EXPECT_TRUE(r.listed_now);
  EXPECT_EQ(read_file(dir / "out/00fa00c8.flo"), "#" + r.bundle + "\n");
  // Listed under another flavour counts as listed.
  write_file(dir / "out/00fa00c8.flo", "");
  write_file(dir / "out/00fa00c8.clo", "#" + r.bundle + "\r\n");
  r = add({packet("00000003.pkt", 100, 3)});
  EXPECT_FALSE(r.listed_now);
  EXPECT_EQ(read_file(dir / "out/00fa00c8.flo"), "");
}

// Net and node are equal, so only the point counts: 0 - 5 gives fffb. The bundle's name comes from
// the address difference, but the flow file's name comes from the point number itself, 00000005.
TEST_F(BundleWriterTest, APointsBundleLivesInItsNodesPointDirectory) {
  use_link(address(2, 250, 100, 5));
  bundle::WriterResult r = add({packet("00000001.pkt", 100, 1)});
  ASSERT_EQ(r.status, bundle::WriterStatus::kDone);
  EXPECT_EQ(r.bundle, dir / "out/00fa0064.pnt/0000fffb.fr0");
  EXPECT_EQ(read_file(dir / "out/00fa0064.pnt/00000005.flo"), "#" + r.bundle + "\n");
}

TEST_F(BundleWriterTest, Refusals) {
  // A packet that can be read, so in the loop below only the member name can cause the refusal.
  bundle::Packet good = packet("00000001.pkt", 100, 1);
  struct {
    const char* what;
    std::vector<std::string> names;
  } bad_names[] = {
      {"empty", {""}},
      {"a path", {"sub/x.pkt"}},
      {"a DOS path", {"sub\\x.pkt"}},
      {"hidden", {".x.pkt"}},
      {"twice", {"a.pkt", "A.PKT"}},
  };
  for (const auto& c : bad_names) {
    SCOPED_TRACE(c.what);
    std::vector<bundle::Packet> packets;
    for (const std::string& n : c.names) packets.push_back(bundle::Packet{good.path, n});
    EXPECT_EQ(add(packets).status, bundle::WriterStatus::kBadMember);
  }
  bundle::WriterResult r = add({bundle::Packet{dir / "work/missing.pkt", "missing.pkt"}});
  EXPECT_EQ(r.status, bundle::WriterStatus::kReadFailed);
  EXPECT_EQ(r.path, dir / "work/missing.pkt");
  EXPECT_EQ(r.error, ENOENT);
  // After all these refusals the directory holds only the fixture's flag: neither a bad name nor
  // an unreadable packet leaves part of a bundle or a flow line.
  EXPECT_EQ(testing::list_dir(dir / "out"), std::vector<std::string>{"00fa00c8.bsy"});
  // A lock object that was never acquired. The fixture's own lock does hold the flag, yet the
  // writer goes by the object it is given.
  bso::BusyLock other;
  EXPECT_EQ(bundle::add_to_bundle(other, place, bso::Flavour::kNormal, own, link, {good}).status,
            bundle::WriterStatus::kNotLocked);
}

// The files have content, so none gives its name back, and they are no zip archives, so none can
// be added to. With all 36 characters in use the call fails and overwrites nothing.
TEST_F(BundleWriterTest, AllNamesOfTheDayTaken) {
  std::string names = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (char c : names) write_file(dir / (std::string("out/0000ff9c.fr") + c), "waits to be sent");
  EXPECT_EQ(add({packet("00000001.pkt", 100, 1)}).status, bundle::WriterStatus::kNoFreeName);
}

}  // namespace
}  // namespace ulvane
