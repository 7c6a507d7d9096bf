/*
 * Checks the text that dump_area writes and the status it returns, on areas made with the message
 * base kit. Each test fills an area, closes it and has dump() collect the listing as a string. One
 * compares a whole Squish listing, the other covers a gap in a *.MSG directory and a base that
 * cannot be opened.
 */
#include "msgbase/dump.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "msgbase/msgbase_testing.h"

namespace ulvane::msgapi {
namespace {

class Dump : public testing::KitTest {
 protected:
  std::string dump(const std::string& path, bool squish, int expected_status) {
    // In memory: std::tmpfile() would write under /tmp whatever TMPDIR says.
    char* bytes = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&bytes, &size);
    EXPECT_EQ(dump_area(path.c_str(), squish, out), expected_status);
    // open_memstream settles bytes and size only on a flush or close, so this must come before the
    // string is built. The buffer is then ours to free.
    std::fclose(out);
    std::string text(bytes, size);
    std::free(bytes);
    return text;
  }
};

TEST_F(Dump, ListsEveryFieldWithControlCharactersVisible) {
  std::string base = dir_ / "base";
  AreaHandle* a = open_area(base.c_str(), kAreaCreateIfNeeded, kTypeSquish);
  MsgHeader h = header("Sysop", "All", "Hi");
  h.attr = attr::Private | attr::Local | attr::Scanned;
  h.orig.point = 3;
  // The length of 29 takes the text past its NUL, at offset 23. The listing is expected to end
  // there, with "End^B" as its last line.
  ASSERT_EQ(add(a, h, std::string("Line one\rLine two\r\nEnd\x02\0hidden", 29), "\x01MSGID: 1\x01PID: x"), 0);
  ASSERT_EQ(set_high_water(a, 1), 0);
  ASSERT_EQ(close_area(a), 0);

  EXPECT_EQ(dump(base, true, 0),
            "Area " + base + " (Squish): 1 messages, high-water mark 1\n\n"
            "Message 1\n"
            "  Attr:      0x00010101 Private Local Scanned\n"
            "  From:      Sysop\n"
            "  To:        All\n"
            "  Subject:   Hi\n"
            "  FTS date:  01 Jan 95  12:34:56\n"
            "  Orig:      2:250/1.3\n"
            "  Dest:      2:250/2.0\n"
            "  Written:   1995-01-01 12:34:56\n"
            "  Arrived:   2024-03-05 06:07:08\n"
            "  Control:   ^AMSGID: 1^APID: x\n"
            "  Text:\n"
            "    Line one\n"
            "    Line two\n"
            "    End^B\n\n");
}

TEST_F(Dump, SkipsGapsInDirectoriesAndReportsWhatFails) {
  std::string area = dir_ / "area";
  AreaHandle* a = open_area(area.c_str(), kAreaCreateIfNeeded, kTypeMsg);
  ASSERT_EQ(add(a, header("A", "B", "C"), "one"), 0);
  ASSERT_EQ(add(a, header("A", "B", "C"), "two"), 0);
  ASSERT_EQ(add(a, header("A", "B", "C"), "three"), 0);
  close_area(a);
  // Each message is a file of its own, so removing one leaves numbers 1 and 3. The dump must go on
  // past the gap and still return 0.
  std::remove((area + "/2.msg").c_str());
  std::string out = dump(area, false, 0);
  EXPECT_NE(out.find("Message 1\n"), std::string::npos);
  EXPECT_EQ(out.find("Message 2"), std::string::npos);
  EXPECT_NE(out.find("Message 3\n"), std::string::npos);
  EXPECT_NE(out.find("    three\n"), std::string::npos);

  // The error text goes to the same stream as a listing, and the status is 1.
  EXPECT_EQ(dump(dir_ / "none", true, 1),
            "ulvane-msgdump: cannot open Squish base " + (dir_ / "none") + ", msgapierr is 5\n");
}

}  // namespace
}  // namespace ulvane::msgapi
