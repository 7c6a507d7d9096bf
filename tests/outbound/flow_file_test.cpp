#include "outbound/flow_file.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/testing.h"

namespace ulvane {
namespace {

using ::ulvane::testing::read_file;
using ::ulvane::testing::TempDir;
using ::ulvane::testing::write_file;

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
  void SetUp() override { ASSERT_EQ(lock.acquire(dir / "00010002.bsy"), bso::LockStatus::kTaken); }
  TempDir dir;
  bso::BusyLock lock;
  std::string flow = dir / "00010002.flo";
};

TEST_F(FlowFileTest, AppendsWholeLines) {
  for (bool sync : {false, true}) {
    auto r = bso::append_flow_line(lock, flow, bso::FlowAction::kTruncate, "/out/00010002.mo0", sync);
    EXPECT_EQ(r.status, bso::FlowStatus::kDone);
  }
  auto r = bso::append_flow_line(lock, flow, bso::FlowAction::kDelete, "/out/a.pkt", false);
  EXPECT_EQ(r.status, bso::FlowStatus::kDone);
  EXPECT_EQ(read_file(flow), "#/out/00010002.mo0\n#/out/00010002.mo0\n^/out/a.pkt\n");
}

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
  EXPECT_FALSE(testing::exists(flow));
  auto r = bso::append_flow_line(lock, dir / "missing/x.flo", bso::FlowAction::kDelete, "/a", false);
  EXPECT_EQ(r.status, bso::FlowStatus::kFailed);
  EXPECT_EQ(r.error, ENOENT);
}

TEST_F(FlowFileTest, ListsAFileWithAnyActionButDone) {
  write_file(flow, "#/out/a.mo0\r\n^/out/b.pkt\n/out/c.txt\n~/out/d.mo0\n#/out/e.mo0");
  struct {
    const char* path;
    bool listed;
  } cases[] = {
      {"/out/a.mo0", true}, {"/out/b.pkt", true},  {"/out/c.txt", true}, {"/out/d.mo0", false},
      {"/out/e.mo0", true}, {"/out/a.mo", false},  {"/out/f.mo0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    bool listed = !c.listed;
    ASSERT_TRUE(bso::flow_lists(flow, c.path, listed));
    EXPECT_EQ(listed, c.listed);
  }
  bool listed = true;
  ASSERT_TRUE(bso::flow_lists(dir / "none.flo", "/out/a.mo0", listed));
  EXPECT_FALSE(listed);
}

}  // namespace
}  // namespace ulvane
