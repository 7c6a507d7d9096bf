// ulvane-msgdump on areas written by a toss: what a sysop sees of them.
#include <gtest/gtest.h>

#include <sstream>

#include "e2e/e2e_helpers.h"

namespace ulvane::testing {
namespace {

const PacketAddress kLink{2, 250, 100, 0};
const PacketAddress kMe{2, 250, 300, 0};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Tosses one echomail message into area TEST, stored as the area line says.
void toss_one(Scratch& s, const std::string& area_line) {
  s.config(area_line);
  PacketMessage m;
  m.orig_net = 250, m.orig_node = 100, m.dest_net = 250, m.dest_node = 300;
  m.date = "05 Mar 95  10:20:30";
  m.to = "All", m.from = "Joe Sender", m.subject = "Dump me";
  m.text = "AREA:TEST\r\x01MSGID: 2:250/100 1\r" +
           echomail_text("TEST", "Hello\rWorld", "250/100", "250/100").substr(10);
  s.inbound("a.pkt", PacketBuilder(kLink, kMe).message(m).terminator().bytes());
  RunResult r = s.toss();
  ASSERT_EQ(r.exit_code, 0) << r.out;
}

// The lines of the one tossed message, from "Message n" to the end of its text.
const std::vector<std::string> kTossedMessageLines = {
    "  Attr:      0x00000000",
    "  From:      Joe Sender",
    "  To:        All",
    "  Subject:   Dump me",
    "  FTS date:  05 Mar 95  10:20:30",
};
const std::vector<std::string> kTossedTextLines = {
    "  Control:   ^AMSGID: 2:250/100 1",
    "  Text:",
    "    Hello",
    "    World",
    "    --- test",
    "     * Origin: A test system (2:250/100)",
    "    SEEN-BY: 250/100",
    "    ^APATH: 250/100",
};

// True when want appears in lines as one consecutive run starting at from.
bool run_at(const std::vector<std::string>& lines, size_t from, const std::vector<std::string>& want) {
  if (from + want.size() > lines.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (lines[from + i] != want[i]) return false;
  }
  return true;
}

size_t index_of(const std::vector<std::string>& lines, const std::string& line) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == line) return i;
  }
  return lines.size();
}

TEST(MsgDump, ShowsTheMessagesOfATossedArea) {
  struct {
    const char* name;
    const char* area_line;
    std::vector<std::string> args;  // after the area's path
    const char* kind;
    const char* head;         // the area line's counts
    uint32_t tossed_number;   // the number the toss gave the message
    size_t messages;          // "Message n" blocks shown
    const char* zone;         // of the addresses: a *.MSG header stores none
  } cases[] = {
      {"Squish", "EchoArea TEST areas/test -$ 2:250/100\n", {"-$"}, "Squish",
       ": 1 messages, high-water mark 1", 1, 1, "2"},
      // The *.MSG area keeps the scan's high-water message as message 1.
      {"*.MSG", "EchoArea TEST areas/test 2:250/100\n", {}, "*.MSG", ": 2 messages, high-water mark 2", 2, 2,
       "0"},
      {"*.MSG with a zone", "EchoArea TEST areas/test 2:250/100\n", {"-z2"}, "*.MSG",
       ": 2 messages, high-water mark 2", 2, 2, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    toss_one(s, c.area_line);
    std::vector<std::string> args = {s.path("areas/test")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = s.run(args, ULVANE_MSGDUMP_BIN);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Area " + s.path("areas/test") + " (" + c.kind + ")" + c.head);

    size_t shown = 0;
    for (const std::string& line : lines) shown += line.rfind("Message ", 0) == 0;
    EXPECT_EQ(shown, c.messages) << r.out;

    size_t at = index_of(lines, "Message " + std::to_string(c.tossed_number));
    ASSERT_LT(at, lines.size()) << r.out;
    EXPECT_TRUE(run_at(lines, at + 1, kTossedMessageLines)) << r.out;
    EXPECT_EQ(lines[at + 6], std::string("  Orig:      ") + c.zone + ":250/100.0") << r.out;
    EXPECT_EQ(lines[at + 7], std::string("  Dest:      ") + c.zone + ":250/300.0") << r.out;
    EXPECT_EQ(lines[at + 8], "  Written:   1995-03-05 10:20:30") << r.out;
    EXPECT_EQ(lines[at + 9].rfind("  Arrived:   ", 0), 0u) << r.out;
    EXPECT_TRUE(run_at(lines, at + 10, kTossedTextLines)) << r.out;
    if (c.tossed_number == 2) {
      // The high-water message before it, its name's 0xFF bytes shown as they are.
      size_t mark = index_of(lines, "Message 1");
      ASSERT_LT(mark + 10, lines.size());
      EXPECT_EQ(lines[mark + 2], "  From:      -=|\xFFSquishMail\xFF|=-");
      EXPECT_EQ(lines[mark + 10], "  Reply to:  2, first reply 0");
    }
  }
}

}  // namespace
}  // namespace ulvane::testing
