/*
 * Checks the single message slot, the table of message texts and the allocator that reports
 * through the slot. A post sets error_flag and fills the slot, and either a flush, which prints,
 * or a discard, which does not, frees it for the next post. The tests share this state, so those
 * that post reset the flag first.
 */
#include "support/messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/memory.h"
#include "testing/testing.h"

namespace ulvane {
namespace {

// Takes a plain function pointer, so only functions without arguments or captures, such as
// flush_message, can be passed.
std::string flushed_output(void (*action)()) {
  ::ulvane::testing::capture_stdout();
  action();
  return ::ulvane::testing::captured_stdout();
}

TEST(MessageSlot, OnlyTheFirstOfTwoPostsIsPrinted) {
  error_flag = 0;
  post_message(code::MLP009, "ONE");
  // Dropped because the slot is taken: the first failure is kept, not the latest.
  post_message(code::MLP016);
  EXPECT_EQ(error_flag, 1);
  EXPECT_EQ(flushed_output(flush_message), "MLP009 Unknown area ONE\n");
  EXPECT_EQ(error_flag, 0);
  EXPECT_EQ(flushed_output(flush_message), "");  // nothing pending prints nothing
}

TEST(MessageSlot, DiscardThenPostLeavesTheSecond) {
  error_flag = 0;
  post_message(code::MLP016);
  discard_message();
  EXPECT_EQ(error_flag, 0);
  post_message(code::MLP021);
  EXPECT_EQ(flushed_output(flush_message), "MLP021 This echomail message has come to me routed\n");
}

TEST(MessageSlot, PendingMessageIsComparesFormatTexts) {
  error_flag = 0;
  post_message(code::MLP009, "ANY.TAG");
  // The copy lies at another address, so comparing pointers instead of characters would fail here.
  std::string copy = "MLP009 Unknown area %s\n";  // another copy of the same text
  EXPECT_TRUE(pending_message_is(copy.c_str()));
  EXPECT_FALSE(pending_message_is(code::MLP016));
  discard_message();
  post_message(code::MLP016);
  EXPECT_FALSE(pending_message_is(code::MLP009));
  discard_message();
}

TEST(MessageSlot, OverlongLineIsCutAndStillEndsInLineFeed) {
  error_flag = 0;
  std::string tag(5000, 'x');
  post_message(code::MLP009, tag.c_str());
  std::string text = pending_message_text();
  // One place of the slot goes to the terminating null. Uncut, the line would have 5021
  // characters: 20 before the tag, 5000 of tag and the line feed.
  EXPECT_EQ(text.size(), kSlotSize - 1);
  EXPECT_EQ(text.back(), '\n');
  discard_message();
}

TEST(MessageTable, EveryRowStartsWithItsCodeAndEndsInLineFeed) {
  for (size_t i = 0; i < kMessageTableSize; ++i) {
    const auto& row = kMessageTable[i];
    ASSERT_EQ(std::strlen(row.code), 6u);
    EXPECT_EQ(std::strncmp(row.text, row.code, 6), 0) << row.text;
    EXPECT_EQ(row.text[6], ' ') << row.text;
    EXPECT_EQ(row.text[std::strlen(row.text) - 1], '\n') << row.code;
  }
}

// A null block is therefore not proof of a shortage; error_flag tells the two cases apart, as the
// next test shows.
TEST(Memory, ZeroBytesIsNoBlockAndNoFailure) {
  error_flag = 0;
  EXPECT_EQ(allocate(0), nullptr);
  EXPECT_EQ(error_flag, 0);
}

TEST(Memory, ShortageLeavesEsl001Pending) {
  error_flag = 0;
  // A request no machine can satisfy; malloc fails without touching memory.
  void* block = allocate(static_cast<size_t>(-1) / 2);
  EXPECT_EQ(block, nullptr);
  ASSERT_EQ(error_flag, 1);
  EXPECT_TRUE(pending_message_is(code::ESL001));
  discard_message();
}

}  // namespace
}  // namespace ulvane
