#include "outbound/bso_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "support/platform.h"
#include "testing/testing.h"

namespace ulvane {
namespace {

using ::ulvane::testing::read_file;
using ::ulvane::testing::TempDir;
using ::ulvane::testing::write_file;

// Above the largest pid_max Linux allows (2^22): never a live process.
constexpr int kDeadPid = 1 << 30;

class BusyLockTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::set_fixed_time(0); }
  std::string own_pid_text() { return std::to_string(getpid()) + "\n"; }
  TempDir dir;
  std::string flag = dir / "00fa0064.bsy";
};

TEST_F(BusyLockTest, HoldsOurPidUntilReleased) {
  {
    bso::BusyLock lock;
    ASSERT_EQ(lock.acquire(flag), bso::LockStatus::kTaken);
    EXPECT_TRUE(lock.held());
    EXPECT_FALSE(lock.took_stale());
    EXPECT_EQ(read_file(flag), own_pid_text());
  }
  EXPECT_FALSE(testing::exists(flag));
}

TEST_F(BusyLockTest, BusyWhileALiveProcessHoldsIt) {
  struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"our own pid", own_pid_text()},
      {"pid 1 with blanks", "  1 \r\n"},
      {"no pid at all (being written)", ""},
      {"another program's format", "binkd busy\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(flag, c.text);
    bso::BusyLock lock;
    EXPECT_EQ(lock.acquire(flag), bso::LockStatus::kBusy);
    EXPECT_FALSE(lock.held());
    lock.release();
    EXPECT_EQ(read_file(flag), c.text);  // never touched
  }
}

TEST_F(BusyLockTest, TwoHoldersInOneProcessExcludeEachOther) {
  bso::BusyLock first;
  bso::BusyLock second;
  ASSERT_EQ(first.acquire(flag), bso::LockStatus::kTaken);
  EXPECT_EQ(second.acquire(flag), bso::LockStatus::kBusy);
  first.release();
  EXPECT_EQ(second.acquire(flag), bso::LockStatus::kTaken);
}

TEST_F(BusyLockTest, AFlagOfAGoneProcessIsTakenOver) {
  write_file(flag, std::to_string(kDeadPid) + "\n");
  bso::BusyLock lock;
  ASSERT_EQ(lock.acquire(flag), bso::LockStatus::kTaken);
  EXPECT_TRUE(lock.took_stale());
  EXPECT_EQ(read_file(flag), own_pid_text());
  EXPECT_EQ(testing::list_dir(dir.path()), std::vector<std::string>{"00fa0064.bsy"});
}

TEST_F(BusyLockTest, AFlagOfAFinishedChildIsTakenOver) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  write_file(flag, std::to_string(child) + "\n");
  bso::BusyLock lock;
  ASSERT_EQ(lock.acquire(flag), bso::LockStatus::kTaken);
  EXPECT_TRUE(lock.took_stale());
}

TEST_F(BusyLockTest, AFlagOlderThanTheBoundIsTakenOverEvenFromALivePid) {
  write_file(flag, "1\n");
  platform::FileStatus st;
  ASSERT_TRUE(platform::file_status(flag.c_str(), st));
  bso::BusyLock lock;
  platform::set_fixed_time(st.modified + bso::BusyLock::kDefaultMaxAge);
  EXPECT_EQ(lock.acquire(flag), bso::LockStatus::kBusy);  // not older yet
  platform::set_fixed_time(st.modified + bso::BusyLock::kDefaultMaxAge + 1);
  EXPECT_EQ(lock.acquire(flag, 0), bso::LockStatus::kBusy);  // no age bound
  ASSERT_EQ(lock.acquire(flag), bso::LockStatus::kTaken);
  EXPECT_TRUE(lock.took_stale());
}

TEST_F(BusyLockTest, ReleaseLeavesAFlagThatIsNoLongerOurs) {
  bso::BusyLock lock;
  ASSERT_EQ(lock.acquire(flag), bso::LockStatus::kTaken);
  // Someone judged ours stale and put theirs in its place.
  ASSERT_EQ(unlink(flag.c_str()), 0);
  write_file(flag, "1\n");
  lock.release();
  EXPECT_EQ(read_file(flag), "1\n");
}

TEST_F(BusyLockTest, MovedLockReleasesOnce) {
  bso::BusyLock lock;
  ASSERT_EQ(lock.acquire(flag), bso::LockStatus::kTaken);
  bso::BusyLock moved(std::move(lock));
  EXPECT_FALSE(lock.held());
  EXPECT_TRUE(moved.held());
  lock.release();
  EXPECT_TRUE(testing::exists(flag));
  moved.release();
  EXPECT_FALSE(testing::exists(flag));
}

TEST_F(BusyLockTest, MissingDirectoryFails) {
  bso::BusyLock lock;
  EXPECT_EQ(lock.acquire(dir / "nowhere/00fa0064.bsy"), bso::LockStatus::kFailed);
  EXPECT_EQ(lock.error(), ENOENT);
}

TEST(BusyFlagPid, ReadsTheLeadingNumber) {
  struct {
    std::string text;
    int pid;
  } cases[] = {
      {"123\n", 123},  {" 42", 42},    {"7\r\n", 7},      {"99 binkd", 99}, {"", 0},
      {"abc", 0},      {"12abc", 0},   {"-5", 0},         {"99999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bso::busy_flag_pid(c.text.data(), c.text.size()), c.pid);
  }
}

}  // namespace
}  // namespace ulvane
