// Netmail from inbound packets: addresses from kludges, the point map, routes,
// the copy in the link's packet and the stored copy in the NetArea.
#include <gtest/gtest.h>

#include "e2e/e2e_helpers.h"

namespace ulvane::testing {
namespace {

// The tests compare the whole attribute, so an unexpected extra bit fails as well. A netmail
// passed on to another system is stored as 0x29, all three together; one still waiting for a route
// lacks kSent and is 0x21.
constexpr uint32_t kPrivate = 0x0001, kSent = 0x0008, kInTransit = 0x0020;

// This system is 2:250/100; links 2:250/200, 1:123/456, 2:2/1 and the point
// 2:250/100.7 where a case asks for them.
std::string config(const std::string& extra, const std::string& address = "2:250/100") {
  // The extra lines come last. A system becomes a link here by standing on an EchoArea line, so
  // tests without an echomail message still declare an area X for it. The NetArea is a Squish one,
  // which is why the tests read it with true.
  return "Address " + address + "\nApp Ulvane Outbound out/\nNetArea NETMAIL net -$\n"
         "App Ulvane Name Sysop\nApp Ulvane PointMap 7\n" + extra;
}

// The default name is not the Name in the config, so PointMap leaves such mail alone unless a test
// passes "Sysop". Attribute 1 is the private bit.
PacketMessage netmail(int dest_net, int dest_node, const std::string& text, const std::string& to = "Someone") {
  PacketMessage m;
  m.orig_net = 250, m.orig_node = 5, m.dest_net = dest_net, m.dest_node = dest_node;
  m.date = "05 Mar 95  10:20:30";
  m.to = to, m.from = "Writer", m.subject = "Netmail";
  m.text = text;
  m.attribute = 1;
  return m;
}

// Tosses one netmail in a packet from 2:250/5 to this system.
RunResult toss_one(Scratch& s, const PacketMessage& m, const std::string& address = "2:250/100") {
  // The caller writes the config first, with the same address. The point is set for "2:250/100.5"
  // alone; another address would still send the packet to 2:250/100.
  PacketAddress from{2, 250, 5, 0};
  PacketAddress me{2, 250, 100, 0};
  if (address == "2:250/100.5") me.point = 5;
  s.inbound("a.pkt", PacketBuilder(from, me).message(m).terminator().bytes());
  return s.toss();
}

std::vector<int> dest_of(const StoredMessage& m) { return {m.dest[0], m.dest[1], m.dest[2], m.dest[3]}; }

const std::string kViaPrefix = "\x01Via Ulvane 0.31, 2:250/100.0 ";

TEST(Netmail, ForThisSystemIsStoredPrivateOnly) {
  Scratch s;
  s.config(config(""), false);
  RunResult r = toss_one(s, netmail(250, 100, "\x01MSGID: 2:250/5 1\rHello\r"));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(s.outbound_files().empty());
  auto stored = read_area(s.path("net"), true);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].attr, kPrivate);
  EXPECT_EQ(dest_of(stored[0]), (std::vector<int>{2, 250, 100, 0}));
  EXPECT_EQ(stored[0].control, "\x01MSGID: 2:250/5 1");
  EXPECT_EQ(stored[0].text, "Hello\r");
}

TEST(Netmail, ToALinkIsSentAndStored) {
  Scratch s;
  s.config(config("EchoArea X x 2:250/200\n"), false);
  std::string text = "\x01MSGID: 2:250/5 2\rRoute me\r";
  ASSERT_EQ(toss_one(s, netmail(250, 200, text)).exit_code, 0);
  ReadPacket p = s.packet_for(2, 250, 200);
  ASSERT_EQ(p.messages.size(), 1u);
  const ReadMessage& m = p.messages[0];
  // The packed header is kept; only the packet names the next system.
  EXPECT_EQ(m.orig_node, 5);
  // The packed header has fields for net and node but none for the point, so points travel in the
  // text's kludges.
  EXPECT_EQ(m.dest_node, 200);
  EXPECT_EQ(m.attribute, 1);
  // ASSERT, because the substr below throws when the text is shorter than the part skipped.
  ASSERT_EQ(m.text.substr(0, text.size()), text);
  std::string via = m.text.substr(text.size());
  EXPECT_EQ(via.substr(0, kViaPrefix.size()), kViaPrefix);
  EXPECT_EQ(via.size(), kViaPrefix.size() + 20u);  // the date and time, and a CR
  EXPECT_EQ(via.back(), '\r');
  auto stored = read_area(s.path("net"), true);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].attr, kSent | kPrivate | kInTransit);
}

TEST(Netmail, IntlNamesTheTrueDestination) {
  for (bool linked : {true, false}) {
    SCOPED_TRACE(linked);
    Scratch s;
    s.config(config(linked ? "EchoArea X x 1:123/456\n" : "EchoArea X x 2:250/1\nApp Ulvane WorldRoute 2:250/1\n"),
             false);
    // The header names this system, 250/100, while INTL names 1:123/456, and INTL wins. With a
    // link the copy goes straight there; without one it goes by WorldRoute to 2:250/1. The stored
    // destination is the same in both cases, since the route changes who gets the packet and not
    // whom the message is for.
    ASSERT_EQ(toss_one(s, netmail(250, 100, "\x01INTL 1:123/456 2:250/5\rHi\r")).exit_code, 0);
    ReadPacket p = linked ? s.packet_for(1, 123, 456) : s.packet_for(2, 250, 1);
    EXPECT_EQ(p.messages.size(), 1u);
    auto stored = read_area(s.path("net"), true);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(dest_of(stored[0]), (std::vector<int>{1, 123, 456, 0}));
    EXPECT_EQ(stored[0].attr, kSent | kPrivate | kInTransit);
    EXPECT_EQ(stored[0].control, "");  // the first INTL is not kept as a kludge
  }
}

TEST(Netmail, PointMapRedirectsMailForTheSysop) {
  {
    Scratch s;
    s.config(config("EchoArea X x 2:250/100.7\n"), false);
    ASSERT_EQ(toss_one(s, netmail(250, 100, "For the point\r", "Sysop")).exit_code, 0);
    ReadPacket p = s.packet_for(2, 250, 100, 7);
    ASSERT_EQ(p.messages.size(), 1u);
    // The redirection to point 7 has to be told in the text, so a TOPT line is put before the
    // original first line.
    std::string expected = "\x01TOPT 7\rFor the point\r";
    EXPECT_EQ(p.messages[0].text.substr(0, expected.size()), expected);
  }
  {
    // The point is no link: the message waits in the NetArea, no line for it.
    Scratch s;
    s.config(config(""), false);
    RunResult r = toss_one(s, netmail(250, 100, "For the point\r", "Sysop"));
    EXPECT_EQ(r.out.find("MLP026"), std::string::npos);
    EXPECT_TRUE(s.outbound_files().empty());
    auto stored = read_area(s.path("net"), true);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(dest_of(stored[0]), (std::vector<int>{2, 250, 100, 7}));
    // In transit because the point is another destination than this node, but not sent, as no
    // packet was written.
    EXPECT_EQ(stored[0].attr, kPrivate | kInTransit);
  }
  {
    // The name differs in case: no redirection.
    Scratch s;
    s.config(config("EchoArea X x 2:250/100.7\n"), false);
    ASSERT_EQ(toss_one(s, netmail(250, 100, "x\r", "SYSOP")).exit_code, 0);
    EXPECT_TRUE(s.outbound_files().empty());
  }
}

TEST(Netmail, PointOfThisSystemWritingToAnotherZoneGoesToTheZoneGate) {
  Scratch s;
  s.config(config("EchoArea X x 2:2/1\n"), false);
  // INTL gives the destination 1:5/6, and FMPT 3 with the origin node set to 100 below makes the
  // writer point 3 of this system. The gate from zone 2 to zone 1 is 2:2/1: the own zone as zone
  // and net, the other zone as node.
  PacketMessage m = netmail(250, 100, "\x01INTL 1:5/6 2:250/100\r\x01" "FMPT 3\rTo zone 1\r");
  m.orig_node = 100;
  ASSERT_EQ(toss_one(s, m).exit_code, 0);
  EXPECT_EQ(s.packet_for(2, 2, 1).messages.size(), 1u);
}

TEST(Netmail, PointSystemRoutesToItsNode) {
  Scratch s;
  s.config(config("EchoArea X x 2:250/100\n", "2:250/100.5"), false);
  // The destination 123/456 is no link and the config has no WorldRoute, so the point hands the
  // message to its own node, 2:250/100.
  ASSERT_EQ(toss_one(s, netmail(123, 456, "Far away\r"), "2:250/100.5").exit_code, 0);
  EXPECT_EQ(s.packet_for(2, 250, 100).messages.size(), 1u);
}

TEST(Netmail, FirstToptCounts) {
  Scratch s;
  s.config(config(""), false);
  // One TOPT leads the text and the other follows a text line. The destination takes point 4; if
  // the later one replaced it, the point would be 9.
  ASSERT_EQ(toss_one(s, netmail(250, 100, "\x01TOPT 4\rtext\r\x01TOPT 9\r")).exit_code, 0);
  auto stored = read_area(s.path("net"), true);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(dest_of(stored[0]), (std::vector<int>{2, 250, 100, 4}));
}

TEST(Netmail, WithoutRouteItWaitsUnsentAndSaysSo) {
  Scratch s;
  s.config(config("EchoArea X x 2:250/200\n"), false);  // no WorldRoute: the route is ourselves
  RunResult r = toss_one(s, netmail(999, 1, "Nowhere\r"));
  ASSERT_EQ(r.exit_code, 0);
  // The text has no INTL, so the address in the line shows zone 2 with the net and node of the
  // header. A missing route is reported but does not change the exit code.
  EXPECT_NE(r.out.find("MLP026 No route found for netmail to 2:999/1.0, it waits in the netmail area\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(s.outbound_files().empty());
  auto stored = read_area(s.path("net"), true);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].attr, kPrivate | kInTransit);
}

// A netmail longer than the window: kludges far into the text are seen, and
// the copy and the stored text hold every byte once.
TEST(Netmail, LongTextIsRoutedAndWrittenWhole) {
  std::string body;
  // Numbered lines make a piece that is lost, doubled or moved show up in the comparison. At 30000
  // bytes the body is longer than both windows used below.
  for (int i = 0; body.size() < 30000; ++i) body += "line " + std::to_string(i) + " of a long netmail\r";
  // The TOPT stands behind the whole body, so the point of the destination becomes known only once
  // the text has been read to its end.
  std::string text = "\x01MSGID: 2:250/5 9\r" + body + "\x01TOPT 3\r";
  for (const char* b : {"-b2000", "-b20000"}) {
    SCOPED_TRACE(b);
    Scratch s;
    s.config(config("EchoArea X x 2:250/200\n"), false);
    // The second, short netmail shows that the packet is still read at the right place after the
    // long one.
    s.inbound("a.pkt", PacketBuilder({2, 250, 5, 0}, {2, 250, 100, 0})
                           .message(netmail(250, 200, text))
                           .message(netmail(250, 100, "after\r"))
                           .terminator()
                           .bytes());
    RunResult r = s.toss({b});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    ReadPacket p = s.packet_for(2, 250, 200);
    ASSERT_EQ(p.messages.size(), 1u);
    // Compared as a prefix, because the forwarded copy has a Via line added behind the text.
    EXPECT_EQ(p.messages[0].text.substr(0, text.size()), text);
    auto stored = read_area(s.path("net"), true);
    ASSERT_EQ(stored.size(), 2u);
    // Kludges that lead the text are taken out of it, here the MSGID; the TOPT at the end stays
    // where it was, although it has set the point checked below.
    EXPECT_EQ(stored[0].text, body + "\x01TOPT 3\r");
    EXPECT_EQ(dest_of(stored[0]), (std::vector<int>{2, 250, 200, 3}));
    EXPECT_EQ(stored[1].text, "after\r");
  }
}

}  // namespace
}  // namespace ulvane::testing
