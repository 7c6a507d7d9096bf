// Texts longer than the window: the same packets tossed with windows of many
// sizes give the same areas and the same outbound packets, byte for byte.
#include <gtest/gtest.h>

#include <random>

#include "e2e/e2e_helpers.h"

namespace ulvane::testing {
namespace {

// Builds lines of 20 to 89 letters, each closed by a CR, until size is reached. The last line is
// never cut, so the result can run up to 89 bytes past size, and a text of size 1 or more ends in
// a CR. The same size and seed give the same text, which lets the test build an expected body
// again without keeping the packet's messages.
std::string body_of(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string body;
  while (body.size() < size) {
    size_t line = 20 + rng() % 70;
    for (size_t i = 0; i < line; ++i) body += static_cast<char>('a' + rng() % 26);
    body += '\r';
  }
  return body;
}

std::string long_packet() {
  PacketBuilder b({2, 250, 100, 0}, {2, 250, 300, 0});
  // The 950, 1900 and 19899 lie just under windows of 1000, 2000 and 20000; the AREA, MSGID and
  // closing lines add about 94 bytes to an echomail, which puts its end near or past the window's.
  // The short 40 comes last to show that reading goes on rightly after the longest texts.
  const size_t sizes[] = {10, 950, 1900, 5000, 19899, 30000, 100000, 40};
  uint32_t seed = 1;
  for (size_t size : sizes) {
    for (const char* area : {"SQ", "MS"}) {
      PacketMessage m;
      m.orig_net = 250, m.orig_node = 100, m.dest_net = 250, m.dest_node = 300;
      m.text = "AREA:" + std::string(area) + "\r\x01MSGID: 2:250/100 " + std::to_string(seed) + "\r" +
               body_of(size, seed) + "--- t\r * Origin: long (2:250/100)\rSEEN-BY: 250/100\r\x01PATH: 250/100\r";
      b.message(m);
      // Three seeds go to each size, in the order SQ, MS, netmail. The seventh size, 100000, thus
      // has 19, 20 and 21, and the test below counts on 19 for SQ; a change of this order must
      // change that number too.
      ++seed;
    }
    PacketMessage net;
    net.orig_net = 250, net.orig_node = 100, net.dest_net = 250, net.dest_node = 200;
    // The literal is split before FMPT because F is a hex digit and would otherwise be read as
    // part of the \x01 escape.
    net.text = "\x01MSGID: 2:250/100 n" + std::to_string(seed) + "\r" + body_of(size, seed) + "\x01" "FMPT 2\r";
    b.message(net);
    ++seed;
  }
  return b.terminator().bytes();
}

struct Outcome {
  std::vector<StoredMessage> squish, msg, net;
  std::vector<ReadMessage> to_200, to_7;
};

Outcome toss_with(const std::string& packet, const std::string& buffer_option) {
  Scratch s;
  s.config("EchoArea SQ areas/sq -$ 2:250/100 2:250/200 2:250/300.7\n"
           "EchoArea MS areas/ms 2:250/100 2:250/200\n");
  s.inbound("a.pkt", packet);
  RunResult r = s.toss({buffer_option});
  // EXPECT, not ASSERT: a gtest ASSERT returns without a value and does not compile in a function
  // that returns an Outcome.
  EXPECT_EQ(r.exit_code, 0) << buffer_option << "\n" << r.out;
  Outcome o;
  o.squish = read_area(s.path("areas/sq"), true);
  o.msg = read_area(s.path("areas/ms"), false);
  o.net = read_area(s.path("net"), false);
  o.to_200 = s.packet_for(2, 250, 200).messages;
  o.to_7 = s.packet_for(2, 250, 300, 7).messages;
  return o;
}

void expect_same(const std::vector<StoredMessage>& a, const std::vector<StoredMessage>& b) {
  // Guards the indexing below. It leaves this function alone, so the caller still compares the
  // remaining areas and packets.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a[i].attr, b[i].attr);
    EXPECT_EQ(a[i].control, b[i].control);
    EXPECT_TRUE(a[i].text == b[i].text) << a[i].text.size() << " vs " << b[i].text.size();
    EXPECT_EQ(a[i].from, b[i].from);
    EXPECT_EQ(a[i].written_date, b[i].written_date);
  }
}

void expect_same(const std::vector<ReadMessage>& a, const std::vector<ReadMessage>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a[i].dest_node, b[i].dest_node);
    EXPECT_EQ(a[i].subject, b[i].subject);
    // Netmail carries a Via line with the time of the run; compare up to it.
    std::string ta = a[i].text.substr(0, a[i].text.find("\x01Via "));
    // Echomail has no Via line: find gives npos and substr then takes the whole text.
    std::string tb = b[i].text.substr(0, b[i].text.find("\x01Via "));
    EXPECT_TRUE(ta == tb) << ta.size() << " vs " << tb.size();
  }
}

TEST(LongTexts, EveryWindowSizeGivesTheSameAreasAndPackets) {
  std::string packet = long_packet();
  // Larger than the longest single message, though not than the whole packet.
  Outcome reference = toss_with(packet, "-b200000");
  ASSERT_EQ(reference.squish.size(), 8u);
  ASSERT_EQ(reference.to_200.size(), 24u);  // 16 echomail and 8 netmail
  // The stored text is the packet's text behind the AREA line and the kludges.
  EXPECT_EQ(reference.squish[6].text.size(),
            body_of(100000, 19).size() + std::string("--- t\r * Origin: long (2:250/100)\rSEEN-BY: 250/100\r\x01PATH: 250/100\r").size());
  for (const char* option : {"-b1000", "-b1001", "-b2000", "-b5000", "-b20000"}) {
    SCOPED_TRACE(option);
    Outcome o = toss_with(packet, option);
    expect_same(o.squish, reference.squish);
    expect_same(o.msg, reference.msg);
    expect_same(o.net, reference.net);
    expect_same(o.to_200, reference.to_200);
    expect_same(o.to_7, reference.to_7);
  }
}

}  // namespace
}  // namespace ulvane::testing
