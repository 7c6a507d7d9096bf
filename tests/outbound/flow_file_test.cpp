/*
 * Tests the flow file, the list of paths that tells a mailer what to send and what to do with each
 * file afterwards. flow_line builds a single entry and refuses paths that could not stand on one
 * line, and append_flow_line adds it under the link's busy lock. Reading goes the other way and
 * collects the paths still waiting, from one file or from a link's files of several flavours.
 * Symbolic links are refused in both directions.
 */
#include "outbound/flow_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace ulvane {
namespace {

using ::ulvane::testing::read_file;
using ::ulvane::testing::TempDir;
using ::ulvane::testing::write_file;

// An empty result means the path was refused. A line break inside a path would split it into two
// entries, and a relative path beginning with "#" would be read as an action. The NUL case gives
// its length, 7, because a string built from the bare literal would stop after "/nul".
TEST(FlowFile, Lines) {
  struct {
    bso::FlowAction action;
    std::string path;
    std::string line;
  } cases[] = {
      {bso::FlowAction::kTruncate, "/spool/out/00010002.mo0", "#/spool/out/00010002.mo0"},
      {bso::FlowAction::kDelete, "/spool/out/1234abcd.pkt", "^/spool/out/1234abcd.pkt"},
      {bso::FlowAction::kKeep, "/files/nodelist.z12", "/files/nodelist.z12"},
      {bso::FlowAction::kKeep, "relative/file", ""},  // the mailer's directory is not ours
      {bso::FlowAction::kKeep, "#/looks/like/an/action", ""},
      {bso::FlowAction::kDelete, "/two\nlines", ""},
      {bso::FlowAction::kDelete, "/cr\rin", ""},
      {bso::FlowAction::kDelete, std::string("/nul\0in", 7), ""},
      {bso::FlowAction::kDelete, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(bso::flow_line(c.action, c.path), c.line);
  }
}

class FlowFileTest : public ::testing::Test {
 protected:
  // append_flow_line asks for a held lock, so the flag with the flow file's base name is taken
  // before each test.
  void SetUp() override { ASSERT_EQ(lock.acquire(dir / "00010002.bsy"), bso::LockStatus::kTaken); }
  TempDir dir;
  bso::BusyLock lock;
  std::string flow = dir / "00010002.flo";
};

// The line is the same with and without sync. Appending does not look for duplicates, so the
// repeated path stands twice; avoiding that is up to the caller.
TEST_F(FlowFileTest, AppendsWholeLines) {
  for (bool sync : {false, true}) {
    auto r = bso::append_flow_line(lock, flow, bso::FlowAction::kTruncate, "/out/00010002.mo0", sync);
    EXPECT_EQ(r.status, bso::FlowStatus::kDone);
  }
  auto r = bso::append_flow_line(lock, flow, bso::FlowAction::kDelete, "/out/a.pkt", false);
  EXPECT_EQ(r.status, bso::FlowStatus::kDone);
  EXPECT_EQ(read_file(flow), "#/out/00010002.mo0\n#/out/00010002.mo0\n^/out/a.pkt\n");
}

// The old content lacks its last line feed, as after an interrupted write. One is added first, or
// the new entry would run on as "^/out/cut#/out/y.tu1" and both would be lost. The existing CR LF
// is kept as it is.
TEST_F(FlowFileTest, ALastLineCutShortKeepsItsOwnLine) {
  write_file(flow, "#/out/x.mo0\r\n^/out/cut");
  auto r = bso::append_flow_line(lock, flow, bso::FlowAction::kTruncate, "/out/y.tu1", false);
  EXPECT_EQ(r.status, bso::FlowStatus::kDone);
  EXPECT_EQ(read_file(flow), "#/out/x.mo0\r\n^/out/cut\n#/out/y.tu1\n");
}

TEST_F(FlowFileTest, RefusesWithoutTheLockOrWithABadPath) {
  bso::BusyLock none;
  EXPECT_EQ(bso::append_flow_line(none, flow, bso::FlowAction::kDelete, "/a", false).status,
            bso::FlowStatus::kNotLocked);
  EXPECT_EQ(bso::append_flow_line(lock, flow, bso::FlowAction::kDelete, "a", false).status,
            bso::FlowStatus::kBadPath);
  // The lock and the path are checked before the file is opened, so a refused call does not even
  // leave an empty flow file.
  EXPECT_FALSE(testing::exists(flow));
  auto r = bso::append_flow_line(lock, dir / "missing/x.flo", bso::FlowAction::kDelete, "/a", false);
  EXPECT_EQ(r.status, bso::FlowStatus::kFailed);
  EXPECT_EQ(r.error, ENOENT);
}

// A line marked "~" is already dealt with and does not count as listed. The CR of a CR LF ending
// is not part of the path, a last line without a line feed still counts, and paths are compared
// whole, so "/out/a.mo" does not match "/out/a.mo0".
TEST_F(FlowFileTest, ListsAFileWithAnyActionButDone) {
  write_file(flow, "#/out/a.mo0\r\n^/out/b.pkt\n/out/c.txt\n~/out/d.mo0\n#/out/e.mo0");
  bso::Listed listed;
  ASSERT_EQ(bso::read_flow_file(flow, listed).status, bso::FlowStatus::kDone);
  struct {
    const char* path;
    bool listed;
  } cases[] = {
      {"/out/a.mo0", true}, {"/out/b.pkt", true},  {"/out/c.txt", true}, {"/out/d.mo0", false},
      {"/out/e.mo0", true}, {"/out/a.mo", false},  {"/out/f.mo0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(listed.lists(c.path), c.listed);
  }
  // A missing flow file is the normal state of a link with nothing waiting, so reading it succeeds
  // with an empty list.
  bso::Listed none;
  ASSERT_EQ(bso::read_flow_file(dir / "none.flo", none).status, bso::FlowStatus::kDone);
  EXPECT_TRUE(none.paths.empty());
}

TEST_F(FlowFileTest, AFlowFileOfAnyFlavourCounts) {
  // The last member is the base to which each flavour's extension is added; the busy flag from
  // SetUp shares it. No .flo file exists here, and that must not end the search.
  bso::Place place{dir.path(), dir.path(), dir / "00010002"};
  write_file(dir / "00010002.clo", "#/out/a.mo0\n");
  write_file(dir / "00010002.hlo", "^/out/b.pkt\n");
  bso::Listed listed;
  ASSERT_EQ(bso::read_flow_files(place, listed).status, bso::FlowStatus::kDone);
  EXPECT_EQ(listed.paths, (std::vector<std::string>{"/out/a.mo0", "/out/b.pkt"}));
}

// The mailer's user owns the outbound: a flow file it made a symbolic link
// would have the run write into, or read, any file.
TEST_F(FlowFileTest, ASymbolicLinkIsNeitherReadNorWritten) {
  std::string outside = dir / "outside";
  write_file(outside, "#/etc/passwd\n");
  ASSERT_EQ(symlink(outside.c_str(), flow.c_str()), 0);
  auto r = bso::append_flow_line(lock, flow, bso::FlowAction::kDelete, "/out/a.pkt", false);
  EXPECT_EQ(r.status, bso::FlowStatus::kLink);
  EXPECT_EQ(r.error, ELOOP);
  bso::Listed listed;
  EXPECT_EQ(bso::read_flow_file(flow, listed).status, bso::FlowStatus::kLink);
  EXPECT_TRUE(listed.paths.empty());
  std::string failed;
  bso::Place place{dir.path(), dir.path(), dir / "00010002"};
  // The third argument receives the path of the file that stopped the reading, since the status
  // alone does not tell which flavour it was.
  EXPECT_EQ(bso::read_flow_files(place, listed, &failed).status, bso::FlowStatus::kLink);
  EXPECT_EQ(failed, flow);
  EXPECT_EQ(read_file(outside), "#/etc/passwd\n");
  // Nor through a dangling one, which would create its target.
  ASSERT_EQ(unlink(flow.c_str()), 0);
  // Opening a dangling link for writing with creation allowed would make the file it points to, so
  // the refusal has to come before anything is created.
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), flow.c_str()), 0);
  EXPECT_EQ(bso::append_flow_line(lock, flow, bso::FlowAction::kDelete, "/out/a.pkt", false).status,
            bso::FlowStatus::kLink);
  EXPECT_FALSE(testing::exists(dir / "nowhere"));
}

}  // namespace
}  // namespace ulvane
