// Packets end to end: how they are read, listed, dispatched, and what becomes
// of them afterwards (removed, renamed, kept).
#include <gtest/gtest.h>

#include "e2e/e2e_helpers.h"

namespace ulvane::testing {
namespace {

// Each test builds packet bytes with PacketBuilder, puts them into the inbound directory of a
// fresh Scratch, runs the toss there and judges it from outside. The evidence is the exit code,
// the printed lines, the files left in the inbound directory and the messages stored in the areas.
// The two addresses here form the packet header, and message() repeats them inside the message, so
// a test about routing only has to change one node.
const PacketAddress kFrom{2, 250, 100, 0};
const PacketAddress kMe{2, 250, 300, 0};

// The defaults agree with kFrom and kMe, as the toss demands for echomail. Text without an AREA
// line makes the message netmail, which lands in "net".
PacketMessage message(const std::string& text, int orig_node = 100, int dest_node = 300) {
  PacketMessage m;
  m.orig_net = 250, m.orig_node = orig_node, m.dest_net = 250, m.dest_node = dest_node;
  m.text = text;
  return m;
}

std::string echo(const std::string& area, const std::string& body = "x") {
  return echomail_text(area, body, "250/100", "");
}

// The -$ makes this a Squish base, so the tests read it with read_area(..., true), while "net" is
// read with false.
const char kAreas[] = "EchoArea TEST areas/test -$ 2:250/100\n";

TEST(Packets, EmptyAndTerminatedPacketsAreReadCleanly) {
  Scratch s;
  s.config(kAreas);
  // A bare header holds no message and must still count as a whole packet. With one message each
  // in b.pkt and c.pkt, the total is 2.
  s.inbound("a.pkt", packet_header(kFrom, kMe));
  s.inbound("b.pkt", PacketBuilder(kFrom, kMe).message(message(echo("TEST"))).terminator().raw("trailing").bytes());
  s.inbound("c.pkt", PacketBuilder(kFrom, kMe).message(message(echo("TEST"))).bytes());  // no terminator
  RunResult r = s.toss();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("processed 2 messages"), std::string::npos);
  EXPECT_TRUE(list_dir(s.path("in")).empty());
}

TEST(Packets, DebugListing) {
  Scratch s;
  s.config(kAreas);
  // The month counts from 0: 2 here is March, listed as 1995-03-05.
  PacketDate date{1995, 2, 5, 10, 20, 30};
  PacketMessage net = message("hello\r");
  net.date = "05 Mar 95  10:20:30", net.to = "Bob", net.from = "Ann", net.subject = "Hi";
  s.inbound("a.pkt", PacketBuilder(kFrom, kMe, date).message(net).message(message(echo(" TEST"))).terminator().bytes());
  RunResult r = s.toss({"-d"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // Searching for one joined string also proves the order of the lines and that nothing is printed
  // between them.
  EXPECT_NE(r.out.find("packet going from 2:250/100.0 to 2:250/300.0\n"
                       "packet created on 1995-03-05 10:20:30\n"
                       "message 1:\n"
                       "date: 05 Mar 95  10:20:30\n"
                       "from 250/100 to 250/300\n"
                       "from Ann to Bob subject Hi\n"
                       "message 2:\n"),
            std::string::npos)
      << r.out;
  // The blank before TEST in the message is gone from the listed name, and areas are numbered from
  // 0.
  EXPECT_NE(r.out.find("conference TEST\nfound area number 0\n"), std::string::npos) << r.out;
}

TEST(Packets, AreaTagRules) {
  // Only the first blank after "AREA:" is dropped, so two blanks leave " TEST", which matches no
  // area. The warning shows at most 74 characters of a tag, hence 80 T's in and 74 out. An unknown
  // area does not fail the run.
  struct Case {
    std::string text;
    std::string line;  // what the run prints for it
  } cases[] = {
      {"AREA: TEST\rx\rSEEN-BY: 250/100\r", ""},  // one blank removed: stored
      {"AREA:  TEST\rx\rSEEN-BY: 250/100\r", "MLP009 Unknown area  TEST\n"},
      {"AREA:" + std::string(80, 'T') + "\rx\rSEEN-BY: 250/100\r", "MLP009 Unknown area " + std::string(74, 'T') + "\n"},
      {"area:TEST\rnetmail now\r", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 12));
    Scratch s;
    s.config(kAreas);
    s.inbound("a.pkt", PacketBuilder(kFrom, kMe).message(message(c.text)).terminator().bytes());
    RunResult r = s.toss();
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // An empty line means that only the exit code is checked for that case.
    if (!c.line.empty()) {
      EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    }
  }
  // The lowercase case runs again to see where the message went: "area:" does not mark echomail,
  // so it is stored as netmail.
  Scratch s;
  s.config(kAreas);
  s.inbound("a.pkt", PacketBuilder(kFrom, kMe).message(message("area:TEST\rnetmail now\r")).terminator().bytes());
  ASSERT_EQ(s.toss().exit_code, 0);
  EXPECT_EQ(read_area(s.path("net"), false).size(), 1u);
}

TEST(Packets, EchomailMustComeFromAndToThePacketsSystems) {
  // Each case breaks one end: node 101 is not the packet's sender 100, and node 301 is not its
  // destination 300.
  struct Case {
    int orig_node, dest_node;
    const char* line;
  } cases[] = {
      {101, 300, "MLP021 This echomail message has come to me routed\n"},
      {100, 301, "MLP022 An attempt has been made to route echomail through me\n"},
  };
  for (const auto& c : cases) {
    Scratch s;
    s.config(kAreas);
    s.inbound("a.pkt", PacketBuilder(kFrom, kMe).message(message(echo("TEST"), c.orig_node, c.dest_node)).terminator().bytes());
    RunResult r = s.toss();
    EXPECT_EQ(r.exit_code, 255);
    // Without -r the run stops: the failure, the statistics, then MLP007 last.
    EXPECT_NE(r.out.find(std::string(c.line) + "processed 1 messages"), std::string::npos) << r.out;
    // 42 is the length of the expected line with its newline, which holds only while the message
    // number has one digit.
    EXPECT_EQ(r.out.substr(r.out.size() - 42), "MLP007 Error occurred in message number 1\n");
    EXPECT_TRUE(exists(s.path("in/a.pkt")));
  }
}

TEST(Packets, FailureInTheThirdMessage) {
  Scratch s;
  s.config(kAreas);
  PacketBuilder b(kFrom, kMe);
  b.message(message(echo("TEST", "one"))).message(message(echo("TEST", "two")));
  // The third message has an AREA line but no SEEN-BY, which is what makes it fail. "four" behind
  // it would be good, but reading stops before it.
  b.message(message("AREA:TEST\rno seenby\r")).message(message(echo("TEST", "four")));
  s.inbound("a.pkt", b.terminator().bytes());
  s.inbound("b.pkt", PacketBuilder(kFrom, kMe).message(message(echo("TEST", "five"))).terminator().bytes());
  // Without -r the run stops at the failing packet, which stays.
  RunResult r = s.toss();
  EXPECT_EQ(r.exit_code, 255);
  // The failing message is counted too.
  EXPECT_NE(r.out.find("processed 3 messages"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("MLP016 No seenbys in message\n"), std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.size() - 42), "MLP007 Error occurred in message number 3\n");
  // The name of b.pkt is missing from the output because the run ended before reaching it.
  EXPECT_EQ(r.out.find("in/b.pkt"), std::string::npos);
  EXPECT_EQ(list_dir(s.path("in")), (std::vector<std::string>{"a.pkt", "b.pkt"}));
  // "one" and "two" were stored before the failure and stay stored.
  EXPECT_EQ(read_area(s.path("areas/test"), true).size(), 2u);

  // With -r it is renamed and the run goes on.
  r = s.toss({"-rin/*.bad"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  // a.pkt is read from its start again and gives 3 messages up to the failure, then b.pkt gives 1.
  // Reading on to "four" would make it 5.
  EXPECT_NE(r.out.find("processed 4 messages"), std::string::npos) << r.out;
  EXPECT_EQ(list_dir(s.path("in")), (std::vector<std::string>{"a.bad"}));
}

TEST(Packets, DamagedPacketsAreNeverRemoved) {
  std::string good = packed_message(message(echo("TEST")));
  // A good message comes first in each case and the damage is in the second, so the report names
  // message 2 and exactly one message is stored.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"text without its end", PacketBuilder(kFrom, kMe).raw(good).raw(good.substr(0, good.size() - 10)).bytes()},
      {"header cut", PacketBuilder(kFrom, kMe).raw(good).raw(good.substr(0, 10)).bytes()},
      {"wrong type", PacketBuilder(kFrom, kMe).raw(good).raw(std::string("\x01\x00", 2) + good.substr(2)).bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    s.config(kAreas);
    s.inbound("a.pkt", c.bytes);
    RunResult r = s.toss();
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_NE(r.out.find("MLP025 Packet in/a.pkt is damaged at message number 2, the rest of it was not read\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(exists(s.path("in/a.pkt")));
    EXPECT_EQ(read_area(s.path("areas/test"), true).size(), 1u);
    // Renaming settles the damaged packet, so the same damage no longer makes the run fail.
    r = s.toss({"-rin/*.bad"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(exists(s.path("in/a.bad")));
  }
}

TEST(Packets, MessageNearTheEndOfAFullWindowIsReadWhole) {
  Scratch s;
  s.config(kAreas);
  // The second message's header starts 250 bytes before the end of a 19900-byte window.
  PacketMessage first = message("");
  std::string empty = packed_message(first);
  // Before the second message come the 58-byte packet header, the first message's fixed part
  // (empty.size()) and its text. The text fills what is left, so the second message starts at
  // offset 19900 - 250 = 19650.
  size_t text_size = 19900 - 250 - 58 - empty.size();
  first.text = std::string(text_size, 'x');
  s.inbound("a.pkt", PacketBuilder(kFrom, kMe).message(first).message(message("second\r")).terminator().bytes());
  RunResult r = s.toss();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto stored = read_area(s.path("net"), false);
  ASSERT_EQ(stored.size(), 2u);
  // Comparing the first text's size and the second text itself shows that neither was cut or
  // shifted at the window's end.
  EXPECT_EQ(stored[0].text.size(), text_size);
  EXPECT_EQ(stored[1].text, "second\r");
}

}  // namespace
}  // namespace ulvane::testing
