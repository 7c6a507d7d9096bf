/*
 * Checks how a StreamReader sizes its buffer and how its window loads parts of a file on demand. A
 * test prepares a reader, points source.file_name at a file in a temporary directory, opens the
 * window and moves it with fill_at, then compares the loaded bytes with generated text. Errors
 * show up in the shared error_flag and the pending message, so the flag is cleared before the
 * calls under test and an expected message is discarded afterwards.
 */
#include "packet/stream_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/messages.h"
#include "testing/testing.h"

namespace ulvane {
namespace {

using testing::TempDir;

// The text repeats every 23 letters, so a window loaded at a wrong offset differs unless the shift
// is a multiple of 23. It holds no zero byte, which sets it apart from file holes.
std::string pattern_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// A reader over caller-owned memory, as the program sets it up.
struct Reader {
  // Declared before reader, so it is built first and destroyed last; the reader's window points
  // into this memory.
  std::vector<char> memory;
  StreamReader reader;
  // The fill is non-zero, so a zero found at window_end must have been written by the reader.
  explicit Reader(size_t bytes) : memory(bytes, '\x55') {
    reader.init();
    reader.set_buffer_size(bytes);
    reader.use_buffer(memory.data());
    reader.prepare();
  }
  std::string window() const { return std::string(reader.window.data, reader.window.valid); }
};

TEST(StreamReader, PrepareSizesTheWindow) {
  struct {
    // The window is 100 bytes smaller than the buffer, and half rounds down: 1001 gives 901 and
    // 450, while 101 leaves a single byte and a half of 0.
    size_t bytes, capacity, half;
  } cases[] = {{20000, 19900, 9950}, {101, 1, 0}, {1001, 901, 450}, {65535, 65435, 32717}};
  for (const auto& c : cases) {
    error_flag = 0;
    Reader r(c.bytes);
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(error_flag, 0);
    EXPECT_EQ(r.reader.buffer_size, c.capacity);
    EXPECT_EQ(r.reader.half_window, c.half);
    EXPECT_EQ(r.reader.window.size, c.capacity);
    EXPECT_EQ(r.reader.window.half, c.half);
    EXPECT_EQ(r.reader.window_start, r.memory.data());
    EXPECT_EQ(r.reader.window_end, r.memory.data() + c.capacity);
    EXPECT_EQ(*r.reader.window_end, 0);
    EXPECT_FALSE(r.reader.owns_buffer);
  }
}

TEST(StreamReader, OwnedBufferIsAllocatedAndTooSmallIsRefused) {
  error_flag = 0;
  StreamReader owned;
  owned.init();
  owned.set_buffer_size(5000);
  // No use_buffer call came before, so prepare has to allocate the buffer and mark it as owned.
  owned.prepare();
  EXPECT_EQ(error_flag, 0);
  ASSERT_NE(owned.buffer, nullptr);
  EXPECT_TRUE(owned.owns_buffer);
  EXPECT_EQ(owned.window.size, 4900u);

  StreamReader tiny;
  tiny.init();
  tiny.set_buffer_size(100);
  tiny.prepare();
  EXPECT_STREQ(pending_message_text(), "ULV005 Main buffer size 100 is invalid, it must be from 101 bytes on\n");
  EXPECT_EQ(tiny.window.size, 0u);
  discard_message();
}

TEST(StreamReader, WindowReadsFilesShorterAndLongerThanItself) {
  TempDir dir;
  struct {
    // A 20000-byte buffer gives a window of 19900, which the 19900-byte file fills exactly; 1101
    // bytes give a window of 1001, far smaller than the 50000-byte file.
    size_t file_size, buffer_bytes;
    bool input_buffer;
  } cases[] = {{500, 20000, false}, {500, 20000, true}, {0, 20000, false}, {19900, 20000, false},
               {50000, 20000, true}, {50000, 1101, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.file_size << " bytes, -b " << c.buffer_bytes);
    error_flag = 0;
    std::string content = pattern_bytes(c.file_size);
    std::string name = dir / "p.pkt";
    testing::write_file(name, content);
    Reader r(c.buffer_bytes);
    std::vector<char> input(8192);
    if (c.input_buffer) r.reader.set_input_buffer(input.data(), input.size());
    r.reader.source.file_name = name.c_str();
    ASSERT_TRUE(r.reader.window.open(r.reader.source));
    size_t size = r.reader.window.size;
    EXPECT_EQ(r.reader.window.position, 0);
    EXPECT_EQ(r.window(), content.substr(0, size));

    // Refills at a few offsets: inside, straddling the end, at and past the end.
    for (size_t offset : {size_t{7}, c.file_size / 2, c.file_size - (c.file_size ? 1 : 0), c.file_size,
                          c.file_size + 1000}) {
      r.reader.window.fill_at(static_cast<int64_t>(offset));
      EXPECT_EQ(r.reader.window.position, static_cast<int64_t>(offset));
      // substr throws for an offset beyond the end, hence the separate empty case. In the 500-byte
      // file, offset 250 leaves 250 bytes and offset 1500 none.
      EXPECT_EQ(r.window(), offset < content.size() ? content.substr(offset, size) : std::string());
      EXPECT_EQ(error_flag, 0);
    }
    // input is destroyed before r, so the file is closed while both still exist.
    r.reader.window.close();
    EXPECT_EQ(error_flag, 0);
    EXPECT_EQ(r.reader.window.position, 0);
  }
}

TEST(StreamReader, WindowReachesPastTwoAndFourGiB) {
  // A sparse file: only the blocks around the marks take room on the disk.
  TempDir dir;
  std::string name = dir / "big.pkt";
  const int64_t size = (int64_t{5} << 30) + 123;
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  if (::ftruncate(fd, size) != 0) {
    ::close(fd);
    GTEST_SKIP() << "this file system does not take a 5 GiB sparse file";
  }
  const std::string mark = pattern_bytes(600);
  // The first mark straddles 2 GiB with 300 bytes on each side. The second would be looked for at
  // offset 17, in a hole, if its offset were cut to 32 bits. The third has room for 200 of its 600
  // bytes.
  const int64_t places[] = {(int64_t{1} << 31) - 300, (int64_t{1} << 32) + 17, size - 200};
  for (int64_t at : places) {
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(mark.size()), size - at));
    ASSERT_EQ(::pwrite(fd, mark.data(), n, at), static_cast<ssize_t>(n));
  }
  ::close(fd);

  Reader r(1100);
  r.reader.source.file_name = name.c_str();
  error_flag = 0;
  ASSERT_TRUE(r.reader.window.open(r.reader.source));
  for (int64_t at : places) {
    SCOPED_TRACE(at);
    r.reader.window.fill_at(at);
    EXPECT_EQ(error_flag, 0);
    EXPECT_EQ(r.reader.window.position, at);
    // The window holds 1000 bytes. The first two places fill it with 600 mark bytes and 400 zeros
    // from the hole; the last yields 200 bytes, all mark.
    size_t expected = static_cast<size_t>(std::min<int64_t>(1000, size - at));
    ASSERT_EQ(static_cast<size_t>(r.reader.window.valid), expected);
    size_t marked = std::min(expected, mark.size());
    EXPECT_EQ(r.window().substr(0, marked), mark.substr(0, marked));
    EXPECT_EQ(r.window().substr(marked), std::string(expected - marked, '\0'));
  }
  r.reader.window.fill_at(size);
  EXPECT_EQ(r.reader.window.valid, 0);
  EXPECT_EQ(error_flag, 0);
  r.reader.window.close();
}

TEST(StreamReader, UnseekableOffsetGivesEmptyWindowAndPrintsNothing) {
  TempDir dir;
  std::string name = dir / "p.pkt";
  testing::write_file(name, pattern_bytes(300));
  Reader r(1000);
  r.reader.source.file_name = name.c_str();
  error_flag = 0;
  ASSERT_TRUE(r.reader.window.open(r.reader.source));

  ::ulvane::testing::capture_stdout();
  // The open had already loaded the 300 bytes, so a valid count of 0 shows that the failed move
  // empties the window.
  r.reader.window.fill_at(-5);
  EXPECT_EQ(::ulvane::testing::captured_stdout(), "");
  EXPECT_EQ(error_flag, 0);
  EXPECT_EQ(r.reader.window.valid, 0);

  // The source itself reports the place it could not go to as REP001.
  EXPECT_FALSE(r.reader.source.seek(r.reader.source.context, -5));
  EXPECT_STREQ(pending_message_text(), "REP001 invalid location to seek to (-5)\n");
  discard_message();
  r.reader.window.close();
}

TEST(StreamReader, MissingFileFailsTheOpen) {
  TempDir dir;
  std::string name = dir / "missing.pkt";
  Reader r(1000);
  r.reader.source.file_name = name.c_str();
  error_flag = 0;
  EXPECT_FALSE(r.reader.window.open(r.reader.source));
  EXPECT_TRUE(pending_message_is(code::EFL001));
  EXPECT_NE(std::string(pending_message_text()).find(name + " in mode rb"), std::string::npos);
  EXPECT_EQ(r.reader.window.valid, 0);
  discard_message();
  r.reader.window.close();  // closing what never opened does nothing
  EXPECT_EQ(error_flag, 0);
}

}  // namespace
}  // namespace ulvane
