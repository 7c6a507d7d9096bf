// Echomail from an inbound packet to the areas and the links' packets.
#include <gtest/gtest.h>

#include "e2e/e2e_helpers.h"

namespace ulvane::testing {
namespace {

// Runs the tosser on hand-built inbound packets and checks what it leaves behind: stored messages,
// outbound packets, printed codes and the fate of the inbound file. A test sets up a Scratch
// directory, writes the config, drops packets into it, tosses, and then reads the results back
// through read_area and packet_for or read_packet_file. The packets come from 2:250/100 or one of
// its points and are addressed to 2:250/300, so that link must stand in an area's config line for
// its mail to be accepted. Tests share constants and builders but no files.
const PacketAddress kLink{2, 250, 100, 0};
const PacketAddress kMe{2, 250, 300, 0};

PacketMessage echo(const std::string& text) {
  PacketMessage m;
  m.orig_net = 250, m.orig_node = 100, m.dest_net = 250, m.dest_node = 300;
  m.date = "05 Mar 95  10:20:30";
  m.to = "All", m.from = "Joe Sender", m.subject = "Test";
  m.text = text;
  return m;
}

// Net and node are overwritten to match the sender, since echo() fills in 250/100. A point has no
// field in the message here, so it travels only in the packet's own address.
std::string one_message_packet(const std::string& text, PacketAddress from = kLink) {
  PacketMessage m = echo(text);
  m.orig_net = from.net, m.orig_node = from.node;
  return PacketBuilder(from, kMe).message(m).terminator().bytes();
}

// The three links play three parts: 2:250/100 sends the mail and must not get it back, 2:250/200
// is another node, and 2:250/300.7 is a point of this system. The -$ makes it a Squish area, which
// is why read_area is given true for it.
const char kWorkedArea[] = "EchoArea TEST areas/test -$ 2:250/100 2:250/200 2:250/300.7\n";

TEST(Echomail, WorkedExampleForwardsAndStores) {
  Scratch s;
  s.config(kWorkedArea);
  std::string text = echomail_text("TEST", "Hello\rWorld", "250/100 300/5", "250/100");
  // "AREA:TEST\r" is 10 characters, so substr(10) drops that line and the MSGID kludge can be put
  // between it and the body.
  s.inbound("a.pkt", one_message_packet("AREA:TEST\r\x01MSGID: 2:250/100 1\r" + text.substr(10)));
  RunResult r = s.toss();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(exists(s.path("in/a.pkt")));

  // SEEN-BY gains 200 for the link and 300 for this system, sorted in before 300/5, and the net is
  // written once per run of nodes: "250/100 300/5" becomes "250/100 200 300 300/5". PATH gains 300
  // at its end.
  std::string expected_text =
      "AREA:TEST\r\x01MSGID: 2:250/100 1\rHello\rWorld\r--- test\r * Origin: A test system (2:250/100)\r"
      "SEEN-BY: 250/100 200 300 300/5\r\x01PATH: 250/100 300\r";
  ASSERT_EQ(s.outbound_files().size(), 2u);
  // Both copies carry the same text, because SEEN-BY is completed for all links before any copy
  // goes out. The message header names the node alone, so the copy for point 7 has dest_node 300.
  for (auto [node, point] : {std::pair{200, 0}, std::pair{300, 7}}) {
    ReadPacket p = s.packet_for(2, 250, node, point);
    EXPECT_TRUE(p.terminated);
    ASSERT_EQ(p.messages.size(), 1u);
    const ReadMessage& m = p.messages[0];
    EXPECT_EQ(m.text, expected_text);
    EXPECT_EQ(m.orig_net, 250);
    EXPECT_EQ(m.orig_node, 300);
    EXPECT_EQ(m.dest_net, 250);
    EXPECT_EQ(m.dest_node, node);
    EXPECT_EQ(m.date, "05 Mar 95  10:20:30");
    EXPECT_EQ(m.from, "Joe Sender");
  }

  auto stored = read_area(s.path("areas/test"), true);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].attr, 0u);
  // The stored form differs from the sent one: the AREA line is gone, MSGID has moved from the
  // text to the control block, and SEEN-BY and PATH stay as they arrived.
  EXPECT_EQ(stored[0].control, "\x01MSGID: 2:250/100 1");
  EXPECT_EQ(stored[0].text,
            "Hello\rWorld\r--- test\r * Origin: A test system (2:250/100)\rSEEN-BY: 250/100 300/5\r\x01PATH: 250/100\r");
  EXPECT_EQ(stored[0].orig[1], 250);
  EXPECT_EQ(stored[0].orig[2], 100);
  EXPECT_EQ(stored[0].dest[2], 300);
  EXPECT_EQ(stored[0].fts_date, "05 Mar 95  10:20:30");
}

TEST(Echomail, DateGoesOutAsItsFixedTwentyByteField) {
  // Readers of the fixed layout take the date as 20 bytes whatever its NUL
  // says: a shorter date is padded, a longer one cut to 19 characters.
  const std::string dates[] = {"5 Mar 95 1020", "Sunday 05 Mar 95 10:20:30", "05 Mar 95  10:20:30"};
  Scratch s;
  s.config(kWorkedArea);
  PacketBuilder b(kLink, kMe);
  for (const std::string& date : dates) {
    // The body repeats the full date, so a message can be told apart even after its header date
    // has been cut.
    PacketMessage m = echo(echomail_text("TEST", "Date " + date, "250/100", "250/100"));
    m.date = date;
    b.message(m);
  }
  s.inbound("a.pkt", b.terminator().bytes());
  RunResult r = s.toss();
  ASSERT_EQ(r.exit_code, 0) << r.out;

  std::string sent;
  for (const std::string& name : s.outbound_files()) {
    std::string bytes = read_file(s.path("out/" + name));
    // The area also feeds 2:250/300.7, so the packet wanted here is picked by its destination
    // node, not by file name or order.
    if (read_packet_file(bytes).dest_node() == 200) sent = bytes;
  }
  ReadPacket p = read_packet_file(sent);
  ASSERT_TRUE(p.clean && p.terminated);
  ASSERT_EQ(p.messages.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // The 13 characters of "5 Mar 95 1020" get 7 NULs; the 25 of the Sunday date are cut to
    // "Sunday 05 Mar 95 10" and one NUL; the last date has exactly 19 and needs one NUL.
    std::string field = dates[i].substr(0, 19);
    field.resize(20, '\0');
    // The literal contains NULs, so its length must be given: 4 for "All", 11 for "Joe Sender", 5
    // for "Test", 10 for the AREA line and 5 for "Date " make 35. Searching the raw bytes shows
    // that the next field starts right behind the 20-byte date.
    EXPECT_NE(sent.find(field + std::string("All\0Joe Sender\0Test\0AREA:TEST\rDate ", 35) + dates[i] + "\r"), std::string::npos)
        << dates[i];
    EXPECT_EQ(p.messages[i].date, dates[i].substr(0, 19));
  }

  // The link tosses the packet as it was meant.
  Scratch link;
  // This second system is 2:250/200, the packet's addressee. It must list 2:250/300 as a link, or
  // the mail would be refused as coming from a system not linked to the area.
  link.config("Address 2:250/200\nApp Ulvane Outbound out/\nNetArea NETMAIL net\n"
              "EchoArea TEST areas/test -$ 2:250/300\n",
              false);
  link.inbound("b.pkt", sent);
  r = link.toss();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto stored = read_area(link.path("areas/test"), true);
  ASSERT_EQ(stored.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(stored[i].fts_date, dates[i].substr(0, 19));
    EXPECT_EQ(stored[i].to, "All");
    EXPECT_EQ(stored[i].text.substr(0, 5 + dates[i].size()), "Date " + dates[i]);
  }
}

TEST(Echomail, StoredInMsgAreaToo) {
  Scratch s;
  s.config("EchoArea TEST areas/test 2:250/100\n");
  s.inbound("a.pkt", one_message_packet(echomail_text("TEST", "Body", "250/100", "250/100")));
  ASSERT_EQ(s.toss().exit_code, 0);
  auto stored = read_area(s.path("areas/test"), false);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].from, "-=|\xFFSquishMail\xFF|=-");  // the scan's high-water mark
  // The high-water message takes number 1, so the first real message is number 2.
  EXPECT_EQ(stored[1].number, 2u);
  EXPECT_EQ(stored[1].text.substr(0, 5), "Body\r");
  // The sender had the message: nothing goes back.
  EXPECT_TRUE(s.outbound_files().empty());
}

// A text that makes the toss of its packet fail, and the report that must stand directly before
// the MLP007 line.
struct FailureCase {
  const char* name;
  std::string text;
  std::string line;
};

TEST(Echomail, MessagesThatFailThePacket) {
  const FailureCase cases[] = {
      {"no seenby", "AREA:TEST\rBody\r * Origin: x (2:250/100)\r", "MLP016 No seenbys in message\n"},
      {"seenby without CR", "AREA:TEST\rBody\rSEEN-BY: 250/100", "MLP016 No seenbys in message\n"},
      {"seenby right after AREA", "AREA:TEST\rSEEN-BY: 250/100\r", "MLP017 Too many seenbys in message\n"},
      {"path right after AREA", "AREA:TEST\r\x01PATH: 250/100\rBody\rSEEN-BY: 250/100\r",
       "MLP017 Too many path lines in message\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    s.config("EchoArea TEST areas/test 2:250/100 2:250/200\n");
    s.inbound("a.pkt", one_message_packet(c.text));
    // The -r pattern names the failed packet: in/a.pkt becomes in/a.bad. The exit code stays 0 all
    // the same.
    RunResult r = s.toss({"-rin/*.bad"});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find(c.line + "MLP007 Error occurred in message number 1\n"), std::string::npos) << r.out;
    EXPECT_TRUE(exists(s.path("in/a.bad")));
    // 2:250/200 is linked and in no SEEN-BY, so it would have had a copy if the message had
    // passed.
    EXPECT_TRUE(s.outbound_files().empty());
  }
}

TEST(Echomail, UnknownAreaIsPrintedAndTheNextMessageTossed) {
  Scratch s;
  s.config("EchoArea TEST areas/test -$ 2:250/100\n");
  PacketBuilder b(kLink, kMe);
  b.message(echo(echomail_text("UNKNOWN", "x", "250/100", "")));
  b.message(echo(echomail_text("test", "x", "250/100", "")));  // case counts
  b.message(echo(echomail_text("TEST", "stored", "250/100", "")));
  s.inbound("a.pkt", b.terminator().bytes());
  RunResult r = s.toss();
  EXPECT_EQ(r.exit_code, 0);
  // The two reports must be adjacent and in packet order. Neither fails the packet: the third
  // message is stored and the inbound file is removed.
  EXPECT_NE(r.out.find("MLP009 Unknown area UNKNOWN\nMLP009 Unknown area test\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_area(s.path("areas/test"), true).size(), 1u);
  EXPECT_FALSE(exists(s.path("in/a.pkt")));
}

// The message is reported and dropped, neither stored nor passed on to 2:250/200, yet the run ends
// with exit code 0.
TEST(Echomail, FromASystemNotLinkedToTheArea) {
  Scratch s;
  s.config("EchoArea TEST areas/test -$ 2:250/200\n");
  PacketBuilder b(kLink, kMe);
  b.message(echo(echomail_text("TEST", "x", "250/100", "")));
  s.inbound("a.pkt", b.terminator().bytes());
  RunResult r = s.toss();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("MLP024 Echomail for area TEST from 2:250/100.0, which is not linked to the area\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(read_area(s.path("areas/test"), true).empty());
  EXPECT_TRUE(s.outbound_files().empty());
}

TEST(Echomail, LinksAreChosenBySeenbyAndSender) {
  Scratch s;
  // 1:250/200 comes first and suppresses 2:250/200; the sending point gets nothing.
  s.config("EchoArea TEST areas/test -$ 1:250/200 2:250/200 2:250/100.5 2:250/100.6 2:250/100\n");
  // The sender is a point, and SEEN-BY names its node 250/100. That keeps the copy from 2:250/100
  // itself but not from the other point, 2:250/100.6, since SEEN-BY entries carry no points.
  PacketAddress point{2, 250, 100, 5};
  s.inbound("a.pkt", one_message_packet(echomail_text("TEST", "x", "250/100", "250/100 250/300"), point));
  RunResult r = s.toss({"-d"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("found area number 0\n"), std::string::npos);
  // Both points are looked at, the sender included; the count of two packets below shows that
  // point 5 is then passed over.
  EXPECT_NE(r.out.find("going to process point 5\ngoing to process point 6\n"), std::string::npos);
  EXPECT_EQ(s.outbound_files().size(), 2u);
  // SEEN-BY has no zones, so once 1:250/200 has put 250/200 in, 2:250/200 counts as served.
  ReadPacket p = s.packet_for(1, 250, 200);
  ASSERT_EQ(p.messages.size(), 1u);
  // PATH already names this system: not extended.
  EXPECT_NE(p.messages[0].text.find("SEEN-BY: 250/100 200 300\r\x01PATH: 250/100 300\r"), std::string::npos)
      << p.messages[0].text;
  EXPECT_EQ(s.packet_for(2, 250, 100, 6).messages.size(), 1u);
}

// Comparing whole texts shows that what surrounds the two blocks keeps its bytes and order. No
// PATH is made where none came in, and in the CRLF case the rewritten lines end in a bare CR while
// the others keep their LF.
TEST(Echomail, BlocksAreReplacedInPlace) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"path before seenby", "AREA:T\rBody\r\x01PATH: 250/100\rBetween\rSEEN-BY: 250/100\rTail",
       "AREA:T\rBody\r\x01PATH: 250/100 300\rBetween\rSEEN-BY: 250/100 200 300\rTail"},
      {"no path lines", "AREA:T\rBody\rSEEN-BY: 250/100\r", "AREA:T\rBody\rSEEN-BY: 250/100 200 300\r"},
      {"last line without CR", "AREA:T\rBody\rSEEN-BY: 250/100\r\x01PATH: 250/100\rlast",
       "AREA:T\rBody\rSEEN-BY: 250/100 200 300\r\x01PATH: 250/100 300\rlast"},
      {"crlf line ends", "AREA:T\r\nBody\r\nSEEN-BY: 250/100\r\n\x01PATH: 250/100\r\n",
       "AREA:T\r\nBody\r\nSEEN-BY: 250/100 200 300\r\x01PATH: 250/100 300\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    s.config("EchoArea T areas/t -0 2:250/100 2:250/200\n");
    s.inbound("a.pkt", one_message_packet(c.text));
    ASSERT_EQ(s.toss().exit_code, 0);
    ReadPacket p = s.packet_for(2, 250, 200);
    ASSERT_EQ(p.messages.size(), 1u);
    EXPECT_EQ(p.messages[0].text, c.expected);
    EXPECT_FALSE(exists(s.path("areas/t")));  // passthru: nothing stored, nothing created
  }
}

TEST(Echomail, OnePacketPerLinkWithOneTerminator) {
  Scratch s;
  s.config("EchoArea T areas/t -$ 2:250/100 2:250/200\n");
  PacketBuilder b(kLink, kMe);
  for (int i = 0; i < 11; ++i) b.message(echo(echomail_text("T", "n" + std::to_string(i), "250/100", "")));
  s.inbound("a.pkt", b.terminator().bytes());
  ASSERT_EQ(s.toss().exit_code, 0);
  ASSERT_EQ(s.outbound_files().size(), 1u);
  std::string bytes = read_file(s.path("out/" + s.outbound_files()[0]));
  ReadPacket p = read_packet_file(bytes);
  EXPECT_EQ(p.messages.size(), 11u);
  EXPECT_TRUE(p.terminated);
  // The expected value is three NULs: one ends the last message's text and two are the packet's
  // terminator.
  EXPECT_EQ(bytes.substr(bytes.size() - 3), std::string("\r\0\0\0", 4).substr(1));
}

TEST(Echomail, BadDatesArePrintedAndStored) {
  Scratch s;
  s.config("EchoArea T areas/t -$ 2:250/100\n");
  PacketBuilder b(kLink, kMe);
  PacketMessage loose = echo(echomail_text("T", "a", "250/100", ""));
  loose.date = "1-Jan-95 12:34:56";
  PacketMessage junk = echo(echomail_text("T", "b", "250/100", ""));
  junk.date = "garbage";
  s.inbound("a.pkt", b.message(loose).message(junk).terminator().bytes());
  RunResult r = s.toss();
  ASSERT_EQ(r.exit_code, 0);
  // Both dates are reported as bad, but only the second cannot be read at all and gets the further
  // MLP019 line.
  EXPECT_NE(r.out.find("DTS001 Bad date: 1-Jan-95 12:34:56\nDTS001 Bad date: garbage\n"
                       "MLP019 Incredibly fucked date - garbage\n"),
            std::string::npos)
      << r.out;
  auto stored = read_area(s.path("areas/t"), true);
  ASSERT_EQ(stored.size(), 2u);
  // The year counts from 1980 in the bits above 9, the month sits above 5 and the day below: 15,
  // 1, 1 is 1 January 1995, so the loose date was still understood.
  EXPECT_EQ(stored[0].written_date, (15 << 9) | (1 << 5) | 1);
  // An unreadable date is replaced by a fixed one, 1 January 1994 at 01:01:00, and the message is
  // stored.
  EXPECT_EQ(stored[1].written_date, (14 << 9) | (1 << 5) | 1);
  EXPECT_EQ(stored[1].written_time, (1 << 11) | (1 << 5) | 0);
}

TEST(Echomail, LongControlBlockIsCut) {
  Scratch s;
  s.config("EchoArea T areas/t -$ 2:250/100\n");
  // The kludge is 2102 characters long: 1999 stay in the control block and the other 103 open the
  // text, so nothing is lost.
  std::string kludge = "\x01" "X" + std::string(2100, 'k');
  s.inbound("a.pkt", one_message_packet("AREA:T\r" + kludge + "\rBody\rSEEN-BY: 250/100\r"));
  ASSERT_EQ(s.toss().exit_code, 0);
  auto stored = read_area(s.path("areas/t"), true);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].control, kludge.substr(0, 1999));
  std::string rest = kludge.substr(1999) + "\rBody\r";
  EXPECT_EQ(stored[0].text.substr(0, rest.size()), rest);
}

// An address in the Origin line wins over the header: 1:2/3.4 is stored although the packet came
// from 2:250/100. The second message has no such line and falls back to 2:250/100.0.
TEST(Echomail, WithoutOriginAddressTheHeaderOriginIsStored) {
  Scratch s;
  s.config("EchoArea T areas/t -$ 2:250/100\n");
  PacketBuilder b(kLink, kMe);
  b.message(echo(echomail_text("T", "a", "250/100", "", "1:2/3.4")));
  b.message(echo("AREA:T\rno origin line\rSEEN-BY: 250/100\r"));
  s.inbound("a.pkt", b.terminator().bytes());
  ASSERT_EQ(s.toss().exit_code, 0);
  auto stored = read_area(s.path("areas/t"), true);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ((std::vector<int>{stored[0].orig[0], stored[0].orig[1], stored[0].orig[2], stored[0].orig[3]}),
            (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ((std::vector<int>{stored[1].orig[0], stored[1].orig[1], stored[1].orig[2], stored[1].orig[3]}),
            (std::vector<int>{2, 250, 100, 0}));
}

}  // namespace
}  // namespace ulvane::testing

namespace ulvane::testing {
namespace {

// More areas than the process may hold open: the least recently used are
// closed and opened again, and every message lands in its area.
TEST(Echomail, ManyAreasUnderASmallLimitOfOpenFiles) {
  constexpr int kAreas = 300;
  Scratch s;
  std::string lines;
  for (int i = 0; i < kAreas; ++i) {
    // Odd areas are Squish and even ones *.MSG, so both kinds are closed and reopened; the checks
    // below use the same parity.
    lines += "EchoArea A" + std::to_string(i) + " areas/a" + std::to_string(i) + (i % 2 ? " -$" : "") +
             " 2:250/100 2:250/200\n";
  }
  s.config(lines);
  // Two rounds over all areas, so that closed areas are written to again.
  PacketBuilder b(kLink, kMe);
  // With the rounds outside, 299 other areas come between two messages of the same area, far more
  // than 64 open files allow.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kAreas; ++i) {
      std::string tag = "A" + std::to_string(i);
      b.message(echo(echomail_text(tag, "round " + std::to_string(round), "250/100", "250/100")));
    }
  }
  s.inbound("a.pkt", b.terminator().bytes());
  // The shell lowers the limit and exec hands it on to the program in the same process. The inner
  // quotes keep the shell from expanding the pattern.
  RunResult r = s.run({"-c", std::string("ulimit -n 64 && exec ") + ULVANE_BIN + " '-pin/*.pkt'"}, "/bin/sh");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  for (int i = 0; i < kAreas; ++i) {
    auto stored = read_area(s.path("areas/a" + std::to_string(i)), i % 2 == 1);
    ASSERT_EQ(stored.size(), i % 2 ? 2u : 3u) << i;  // a *.MSG area also holds its high-water message
    // The last message must be from round 1, so reopening an area appends behind what was there.
    EXPECT_EQ(stored.back().text.substr(0, 8), "round 1\r") << i;
  }
  ReadPacket p = s.packet_for(2, 250, 200);
  // Copies from all 300 areas gather in one packet for the link: 2 rounds make 600 messages.
  EXPECT_EQ(p.messages.size(), 2u * kAreas);
}

}  // namespace
}  // namespace ulvane::testing
