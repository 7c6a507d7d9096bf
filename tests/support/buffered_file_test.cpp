/*
 * Checks BufferedFile and the file helpers against real files in a temporary directory. Failures
 * are seen through the shared message slot, so each test clears error_flag first, compares the
 * pending text and then discards it. The partial write is the exception: it runs in a child
 * process, which sends its result back through a pipe.
 */
#include "support/buffered_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "support/messages.h"
#include "testing/testing.h"

namespace ulvane {
namespace {

using ::ulvane::testing::TempDir;

// Reads the slot without emptying it, so a caller in the test process still has to discard the
// message. The result is empty when nothing is pending.
std::string pending() { return error_flag ? pending_message_text() : ""; }

// Matches the wording of the EFL001 and EFL005 messages. SDI002 has no comma there, which is why
// the rename test spells out its own text.
std::string errno_text(int e) { return std::to_string(e) + ", error string is " + std::strerror(e); }

TEST(BufferedFile, NameOf79CharactersOpensAndOf80IsRefused) {
  TempDir dir;
  std::string base = dir.path() + "/";
  // The temporary path must be no longer than 79 characters, or the unsigned subtraction wraps and
  // the string constructor throws. With a base of 20, 59 letters are added.
  std::string name79 = base + std::string(79 - base.size(), 'a');
  // Filled with a different letter, so that a name merely cut to 79 characters would not equal
  // name79.
  std::string name80 = base + std::string(80 - base.size(), 'b');
  ASSERT_EQ(name79.size(), 79u);
  error_flag = 0;
  BufferedFile file;
  ASSERT_TRUE(file.open(name79.c_str(), "wb"));
  EXPECT_EQ(error_flag, 0);
  EXPECT_STREQ(file.name(), name79.c_str());

  EXPECT_FALSE(file.open(name80.c_str(), "wb"));
  EXPECT_EQ(pending(), "EFL002 Filename " + name80 + " is too long\n");
  discard_message();
  // The record still holds the file opened before; nothing was created.
  EXPECT_TRUE(file.is_open());
  EXPECT_STREQ(file.name(), name79.c_str());
  EXPECT_FALSE(testing::exists(name80));
  file.close();
  EXPECT_EQ(error_flag, 0);
}

TEST(BufferedFile, MissingFileNamesModeAndErrorNumber) {
  TempDir dir;
  std::string name = dir / "NONE.PKT";
  error_flag = 0;
  BufferedFile file;
  EXPECT_FALSE(file.open(name.c_str(), "rb"));
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(pending(), "EFL001 Failed to open file " + name + " in mode rb - errno is " + errno_text(ENOENT) + "\n");
  discard_message();
}

TEST(BufferedFile, ReadLineSplitsLongLinesAndReadsDosText) {
  struct Row {
    const char* what;
    std::string bytes;
    const char* mode;
    // Counts the terminating null: a size of 3000 returns at most 2999 characters, so 5000 x's and
    // a line feed come back as 2999 and then 2001 plus the line feed. With size 3, "ab" fills the
    // buffer and the CR LF after it arrives alone as "\n".
    size_t size;
    std::vector<std::string> lines;
  } rows[] = {
      {"long line, text", std::string(5000, 'x') + "\n", "r", 3000,
       {std::string(2999, 'x'), std::string(2001, 'x') + "\n"}},
      {"long line, binary", std::string(5000, 'x') + "\n", "rb", 3000,
       {std::string(2999, 'x'), std::string(2001, 'x') + "\n"}},
      {"CR LF becomes LF, 0x1A ends the file", "one\r\ntwo\r\nthree\x1A" "four\r\n", "r", 3000,
       {"one\n", "two\n", "three"}},
      {"CR not before LF stays", "a\rb\r\r\nc\r", "r", 3000, {"a\rb\r\n", "c\r"}},
      {"CR LF split by the size", "ab\r\ncd\n", "r", 3, {"ab", "\n", "cd", "\n"}},
      {"binary keeps every byte", "one\r\ntwo\x1A" "four\n", "rb", 3000, {"one\r\n", "two\x1A" "four\n"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    std::string name = dir / "TEXT.CFG";
    testing::write_file(name, row.bytes);
    error_flag = 0;
    BufferedFile file;
    ASSERT_TRUE(file.open(name.c_str(), row.mode));
    std::vector<char> buffer(row.size);
    for (int pass = 0; pass < 2; ++pass) {  // the second pass after rewind reads the same
      std::vector<std::string> lines;
      while (file.read_line(buffer.data(), buffer.size())) lines.emplace_back(buffer.data());
      EXPECT_EQ(lines, row.lines);
      EXPECT_EQ(error_flag, 0);
      EXPECT_EQ(file.read_line(buffer.data(), buffer.size()), nullptr);  // end stays end
      // Has to undo the end state as well, including an end caused by 0x1A, or the second pass
      // would collect no lines.
      file.rewind();
    }
    file.close();
  }
}

TEST(BufferedFile, ReadOfMoreItemsThanLeftIsNoFailure) {
  TempDir dir;
  std::string name = dir / "SHORT.PKT";
  testing::write_file(name, std::string(60, 'p'));
  error_flag = 0;
  BufferedFile file;
  ASSERT_TRUE(file.open(name.c_str(), "rb"));
  char buffer[100];
  EXPECT_EQ(file.read(buffer, 1, 20), 20u);
  // Only 40 of the 60 bytes are left. The short count is the sole sign of the end, and no message
  // is posted for it.
  EXPECT_EQ(file.read(buffer, 1, 100), 40u);
  EXPECT_EQ(error_flag, 0);
  file.close();
}

// A write that the system takes only in part: a file size limit (in a child,
// so that the limit ends with it) and a device that is always full.
TEST(BufferedFile, PartialWritePostsEfl005WithTheCountWritten) {
  TempDir dir;
  struct Row {
    std::string name;
    rlim_t limit;    // RLIM_INFINITY: no limit
    long written;    // -1: fewer than asked, how many is up to the library
    int error;
  } rows[] = {
      {dir / "OUT.PKT", 1000, 1000, EFBIG},
      {"/dev/full", RLIM_INFINITY, -1, ENOSPC},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Created before the fork so that both processes inherit the two ends.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipe_fds[0]);
      // By default this signal kills the process when the size limit is hit. Ignored, it lets the
      // write fail with EFBIG, which is the case under test.
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit = {row.limit, row.limit};
      if (row.limit != RLIM_INFINITY) setrlimit(RLIMIT_FSIZE, &limit);
      error_flag = 0;
      BufferedFile file;
      std::string report = "not opened";
      if (file.open(row.name.c_str(), "wb")) {
        std::string data(5000, 'w');
        size_t written = file.write(data.data(), 1, data.size());
        // The count, a bar and the message, for example "1000|EFL005 ...". The slot lives in the
        // child's memory, so the parent can learn of it only as text.
        report = std::to_string(written) + "|" + pending();
      }
      if (write(pipe_fds[1], report.data(), report.size()) < 0) _exit(2);
      // _exit skips destructors and the test framework's own shutdown, so only the parent goes on
      // with the test.
      _exit(0);
    }
    // While the parent held its own write end open, the read loop below would never see the end of
    // the pipe.
    close(pipe_fds[1]);
    std::string report;
    char chunk[512];
    for (ssize_t n; (n = read(pipe_fds[0], chunk, sizeof chunk)) > 0;) report.append(chunk, n);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    size_t bar = report.find('|');
    // A report without a bar is the "not opened" text, which the failure output then shows.
    ASSERT_NE(bar, std::string::npos) << report;
    long written = std::stol(report.substr(0, bar));
    if (row.written >= 0) {
      EXPECT_EQ(written, row.written);
    } else {
      EXPECT_LT(written, 5000);
    }
    EXPECT_EQ(report.substr(bar + 1),
              "EFL005 Failed to write to file " + row.name + " - errno is " + errno_text(row.error) + "\n");
  }
}

// A plain POSIX rename would silently replace the target, so both files are given different
// contents and read again afterwards.
TEST(BufferedFile, RenameNeverReplacesAnExistingFile) {
  TempDir dir;
  std::string from = dir / "A.PKT";
  std::string to = dir / "A.BAD";
  testing::write_file(from, "packet");
  testing::write_file(to, "older");
  error_flag = 0;
  EXPECT_FALSE(rename_file(from.c_str(), to.c_str()));
  EXPECT_EQ(pending(), "SDI002 Failed to rename file " + from + " to " + to + " - errno is " +
                           std::to_string(EEXIST) + " error string is " + std::strerror(EEXIST) + "\n");
  discard_message();
  EXPECT_EQ(testing::read_file(from), "packet");
  EXPECT_EQ(testing::read_file(to), "older");
}

// A directory or a missing name is an ordinary "no": the result is false and nothing is posted.
TEST(BufferedFile, FileExistsOnlyForReadableRegularFiles) {
  TempDir dir;
  testing::write_file(dir / "FILE.PKT", "x");
  testing::make_dirs(dir / "DIR.PKT");
  error_flag = 0;
  EXPECT_TRUE(file_exists((dir / "FILE.PKT").c_str()));
  EXPECT_FALSE(file_exists((dir / "DIR.PKT").c_str()));
  EXPECT_FALSE(file_exists((dir / "NONE.PKT").c_str()));
  EXPECT_EQ(error_flag, 0);
}

}  // namespace
}  // namespace ulvane
