/*
 * Exercises the busy flag, a file holding the owner's pid and a line feed that keeps two programs
 * out of one link's files. Taking the lock creates the flag, and releasing or destroying the lock
 * object removes it. A flag found in place is judged by its pid, its age and whether it is a
 * symbolic link, which decides between busy, taken over and refused. The last tests cover the
 * removal of dead holders' flags and the parsers for flag texts and for names beside a flag.
 */
#include "outbound/bso_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "support/platform.h"
#include "testing/testing.h"

namespace ulvane {
namespace {

using ::ulvane::testing::read_file;
using ::ulvane::testing::TempDir;
using ::ulvane::testing::write_file;

// Above the largest pid_max Linux allows (2^22): never a live process.
constexpr int kDeadPid = 1 << 30;

// The pid of a child that has exited and been reaped: a real id of a gone process.
int finished_child() {
  // The child leaves through _exit, which skips exit handlers and the flushing of stdio buffers
  // copied from the test program. The waitpid matters too: until it is reaped, an exited child is
  // a zombie whose pid still counts as existing.
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  EXPECT_GT(child, 0);
  EXPECT_EQ(waitpid(child, &status, 0), child);
  return child;
}

class BusyLockTest : public ::testing::Test {
 protected:
  // The age test moves the clock, and this keeps that setting from reaching the tests after it.
  void TearDown() override { platform::set_fixed_time(0); }
  std::string own_pid_text() { return std::to_string(getpid()) + "\n"; }
  TempDir dir;
  // Built from dir, so it has to stay declared after it: members are initialised in order of
  // declaration.
  std::string flag = dir / "00fa0064.bsy";
};

// The inner block ends the lock's life without a call to release, so the missing flag afterwards
// shows that the destructor removes it.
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

// A text without a readable pid counts as busy, since its writer may have created the file and not
// yet filled it. Only a pid known to be gone, or great age, lets a flag be taken over.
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
    // Releasing a lock that was not obtained must do nothing. If it removed the flag, a caller
    // that had just been refused would break the real holder's lock.
    lock.release();
    EXPECT_EQ(read_file(flag), c.text);  // never touched
  }
}

// Both locks have the same pid, so finding our own pid in a flag must not be read as already
// holding it. The second object gets the flag only after the first has let go.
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
  // The directory holds the flag alone, so taking over leaves no helper file behind.
  EXPECT_EQ(testing::list_dir(dir.path()), std::vector<std::string>{"00fa0064.bsy"});
}

TEST_F(BusyLockTest, AFlagOfAFinishedChildIsTakenOver) {
  write_file(flag, std::to_string(finished_child()) + "\n");
  bso::BusyLock lock;
  ASSERT_EQ(lock.acquire(flag), bso::LockStatus::kTaken);
  EXPECT_TRUE(lock.took_stale());
}

// The clock is set relative to the flag's own modification time, so the test does not depend on
// when it runs. An age of exactly kDefaultMaxAge is still busy, and one second more is stale. A
// bound of 0 switches the age rule off, and pid 1 then keeps the flag busy at the same age.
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

// Holding the lock object is not enough to delete the file: release has to find that the flag is
// still its own. Here another file under the same name carries pid 1 and must survive.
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
  // Ownership moves with the object. The source no longer holds anything, so its release leaves
  // the file in place, and the flag goes once, through the new owner.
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

// The mailer's user could point a flag at any file: it is not read, taken
// over or removed, and the link stays untouched.
TEST_F(BusyLockTest, AFlagThatIsASymbolicLinkIsLeftAlone) {
  // One target exists and the other does not. The existing one holds a dead pid, so following the
  // link would look like a stale flag ready to be taken over. With the missing one, the directory
  // listing shows that no target was created.
  for (const char* target : {"outside", "nowhere"}) {
    SCOPED_TRACE(target);
    std::string outside = dir / "outside";
    write_file(outside, std::to_string(kDeadPid) + "\n");
    ASSERT_EQ(symlink((dir / target).c_str(), flag.c_str()), 0);
    bso::BusyLock lock;
    EXPECT_EQ(lock.acquire(flag), bso::LockStatus::kLink);
    EXPECT_EQ(lock.error(), ELOOP);
    EXPECT_FALSE(lock.held());
    EXPECT_FALSE(bso::remove_dead_flag(flag));
    EXPECT_EQ(read_file(outside), std::to_string(kDeadPid) + "\n");
    EXPECT_EQ(testing::list_dir(dir.path()), (std::vector<std::string>{"00fa0064.bsy", "outside"}));
    ASSERT_EQ(unlink(flag.c_str()), 0);
  }
}

// At the start of a run: only what a holder like ours left and is gone goes.
TEST_F(BusyLockTest, ADeadHoldersFlagIsRemovedOnlyInOurFormat) {
  // The format is strict here, unlike in acquire: digits, one line feed and nothing else. A dead
  // pid with CR LF or a leading blank stays, as it may come from another program.
  const int child = finished_child();
  struct {
    const char* what;
    std::string text;
    bool removed;
  } cases[] = {
      {"a finished child", std::to_string(child) + "\n", true},
      {"a pid that never was", std::to_string(kDeadPid) + "\n", true},
      {"a live process", own_pid_text(), false},
      {"pid 1", "1\n", false},
      {"no line feed", std::to_string(kDeadPid), false},
      {"a CR LF", std::to_string(kDeadPid) + "\r\n", false},
      {"a blank first", " " + std::to_string(kDeadPid) + "\n", false},
      {"more after it", std::to_string(kDeadPid) + "\nbinkd\n", false},
      {"empty (being written)", "", false},
      {"another program's format", "binkd busy\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(flag, c.text);
    EXPECT_EQ(bso::remove_dead_flag(flag), c.removed);
    EXPECT_EQ(testing::list_dir(dir.path()), c.removed ? std::vector<std::string>{}
                                                       : std::vector<std::string>{"00fa0064.bsy"});
    // The result is ignored because the flag is already gone in the cases where it was removed.
    unlink(flag.c_str());
  }
  EXPECT_FALSE(bso::remove_dead_flag(flag));  // none there
}

// Two forms give a pid: a leading dot with the pid at the end, and no leading dot with ".stale"
// after the pid. Mixing the two, leaving out the base or adding letters to the digits gives 0,
// which stands for "not such a file".
TEST(BusyLeftoverPid, NamesTheFilesBesideAFlag) {
  struct {
    const char* name;
    int pid;
  } cases[] = {
      {".00fa0064.bsy.1234", 1234},  {"00fa0064.bsy.1234.stale", 1234}, {"00fa0064.bsy", 0},
      {".00fa0064.bsy.", 0},         {".00fa0064.bsy.12x", 0},          {"00fa0064.bsy.1234", 0},
      {".00fa0064.bsy.1234.stale", 0}, {"..bsy.1234", 0},               {".0000ff9c.mo0.new", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bso::busy_leftover_pid(c.name), c.pid);
  }
}

// Leading blanks are skipped, and the number must end at a blank, a line end or the end of the
// text, so "99 binkd" gives 99 but "12abc" gives 0. A number too large for a pid also gives 0 and
// is not cut down to some other process's id.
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
