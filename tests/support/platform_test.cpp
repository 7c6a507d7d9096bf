/*
 * Checks the file layer on a real directory holding one entry of each awkward kind. fill builds
 * the same set for the listing and link tests, and the expected lists differ only by what each
 * call follows, hides or filters. The link test then opens, appends and locks through links and
 * finally looks at the disk, to prove that the refused calls changed nothing. The last test
 * follows one descriptor through a move to its closing.
 */
#include "support/platform.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testing/testing.h"

namespace ulvane::testing {
namespace {

// Regular files, a hidden one, a directory, a link to a file and a dangling link.
void fill(const TempDir& dir) {
  // The sizes 1, 2 and 5 tell the files apart where sizes are checked. A failing ASSERT below
  // leaves only this function, and the calling test goes on.
  write_file(dir / "b.pkt", "bb");
  write_file(dir / "A.PKT", "a");
  write_file(dir / ".hidden", "h");
  make_dirs(dir / "sub");
  write_file(dir / "target", "12345");
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
}

TEST(Platform, ListRegularFilesSortsAndFollowsLinksToFiles) {
  TempDir dir;
  fill(dir);
  // The link counts because its target is a regular file; the dangling link, the directory and the
  // dot file drop out. Capitals sort before small letters.
  EXPECT_EQ(platform::list_regular_files(dir.path()),
            (std::vector<std::string>{"A.PKT", "b.pkt", "link", "target"}));
  EXPECT_TRUE(platform::list_regular_files(dir / "missing").empty());
}

TEST(Platform, ForEachFileGivesSizesOfAcceptedRegularFiles) {
  TempDir dir;
  fill(dir);
  std::map<std::string, uint64_t> seen;
  EXPECT_TRUE(platform::for_each_file(
      dir.path(), [](const char* name) { return std::string(name) != "b.pkt"; },
      [&seen](const char* name, uint64_t size) { seen[name] = size; }));
  // The filter refuses only "b.pkt", so the other absent names were left out by the call itself.
  // The link shows 5, the size of its target.
  EXPECT_EQ(seen, (std::map<std::string, uint64_t>{{"A.PKT", 1}, {"link", 5}, {"target", 5}}));
  // A missing directory is told apart from an empty one here, by false, whereas the listing calls
  // return an empty list.
  EXPECT_FALSE(platform::for_each_file(
      dir / "missing", [](const char*) { return true; }, [](const char*, uint64_t) {}));
}

TEST(Platform, ListDirectoryTellsWhatEachNameIsItself) {
  TempDir dir;
  fill(dir);
  std::vector<std::pair<std::string, platform::EntryKind>> seen;
  for (const auto& e : platform::list_directory(dir.path())) seen.emplace_back(e.name, e.kind);
  using K = platform::EntryKind;
  // Nothing is followed here, so both links are kLink whether or not their target exists, and the
  // dot file is listed too.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, K>>{{".hidden", K::kRegular},
                                                          {"A.PKT", K::kRegular},
                                                          {"b.pkt", K::kRegular},
                                                          {"dangling", K::kLink},
                                                          {"link", K::kLink},
                                                          {"sub", K::kDirectory},
                                                          {"target", K::kRegular}}));
  EXPECT_TRUE(platform::list_directory(dir / "missing").empty());
}

// Where another user writes, a link must not lead the program to any file.
TEST(Platform, SymbolicLinksAreRefusedWhereAsked) {
  TempDir dir;
  fill(dir);
  platform::FileError why = platform::FileError::kNone;
  int fd = platform::open_file((dir / "link").c_str(), platform::FileOpen::kReadWrite, &why,
                               platform::Links::kRefuse);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(why, platform::FileError::kLink);
  // Creating through a dangling link would make the file "nowhere"; the check near the end shows
  // that it was not made.
  fd = platform::open_file((dir / "dangling").c_str(), platform::FileOpen::kReadWriteCreate, &why,
                           platform::Links::kRefuse);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(why, platform::FileError::kLink);
  fd = platform::open_file((dir / "link").c_str(), platform::FileOpen::kReadOnly, &why);  // followed
  EXPECT_GE(fd, 0);
  platform::close_file(fd);
  EXPECT_FALSE(platform::append_to_file((dir / "link").c_str(), "x", 1, false));
  // errno is read straight after the failed call, before another call can change it.
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(platform::open_lock_file((dir / "dangling").c_str()), -1);
  EXPECT_EQ(errno, ELOOP);
  // The unchanged bytes show that the refused append did not reach the target through the link.
  EXPECT_EQ(read_file(dir / "target"), "12345");
  EXPECT_FALSE(exists(dir / "nowhere"));
  platform::FileStatus st;
  ASSERT_TRUE(platform::link_status((dir / "link").c_str(), st));
  EXPECT_TRUE(st.symlink);
  EXPECT_FALSE(st.regular);
  ASSERT_TRUE(platform::link_status((dir / "target").c_str(), st));
  EXPECT_FALSE(st.symlink);
  EXPECT_TRUE(st.regular);
}

TEST(Platform, UniqueFdClosesOnceAndMovesOwnership) {
  TempDir dir;
  write_file(dir / "f", "x");
  int raw = platform::open_file((dir / "f").c_str(), platform::FileOpen::kReadOnly);
  ASSERT_GE(raw, 0);
  {
    platform::UniqueFd first(raw);
    platform::UniqueFd second(std::move(first));
    // Both objects are destroyed at the end of the block, so the source must give up the number,
    // or it would be closed twice.
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), raw);
    EXPECT_GE(fcntl(raw, F_GETFD), 0);
  }
  // F_GETFD fails on a closed number. Nothing may open a file between the block and this line,
  // since the system could hand out the same number again.
  EXPECT_EQ(fcntl(raw, F_GETFD), -1);
}

}  // namespace
}  // namespace ulvane::testing
