// Header fields longer than FTS-0001 allows, tossed with windows of several
// sizes. A window that cannot hold such a field has it cut to its FTS-0001
// size (MLP028); the message is still stored and forwarded whole, its text
// byte for byte, and the packet is removed. Whatever the window, the
// forwarded copy carries each field cut to its FTS-0001 size.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/e2e_helpers.h"

namespace ulvane::testing {
namespace {

enum class Field { date, to, from, subject };

const char* name_of(Field f) {
  switch (f) {
    case Field::date: return "date";
    case Field::to: return "to";
    case Field::from: return "from";
    case Field::subject: return "subject";
  }
  return "";
}

// FTS-0001 sizes with the NUL.
size_t fts_size(Field f) {
  switch (f) {
    case Field::date: return 20;
    case Field::to:
    case Field::from: return 36;
    case Field::subject: return 72;
  }
  return 0;
}

std::string PacketMessage::*member_of(Field f) {
  switch (f) {
    case Field::date: return &PacketMessage::date;
    case Field::to: return &PacketMessage::to;
    case Field::from: return &PacketMessage::from;
    case Field::subject: return &PacketMessage::subject;
  }
  return &PacketMessage::subject;
}

// Printable bytes that tell their place; a long date starts as a good one.
std::string long_field(Field f, size_t length) {
  std::string s = f == Field::date ? "05 Mar 95  10:20:30" : std::string(name_of(f)) + ":";
  for (size_t i = 0; s.size() < length; ++i) s += static_cast<char>('A' + i % 23);
  return s.substr(0, length);
}

std::string body_of(size_t size) {
  std::string body;
  for (size_t i = 0; body.size() < size; ++i) body += (i % 64 == 63) ? '\r' : static_cast<char>('a' + i % 26);
  return body;
}

struct Case {
  std::vector<Field> fields;  // made long
  size_t length;              // of each long field
  const char* option;
  bool cut;                   // the window cannot hold them
};

struct Packet {
  std::string bytes;
  PacketMessage echo, net;  // the two messages with long fields
};

// An echomail and a netmail with the long fields and texts longer than the
// smaller windows, between two plain echomail messages.
Packet make_packet(const Case& c) {
  auto plain = [](const std::string& body) {
    PacketMessage m;
    m.orig_node = 100, m.dest_node = 300;
    m.text = echomail_text("SQ", body, "250/100", "250/100");
    return m;
  };
  Packet p;
  p.echo = plain(body_of(1500));
  p.net.orig_node = 100, p.net.dest_node = 200;
  p.net.to = "Bob";
  p.net.text = "\x01MSGID: 2:250/100 1\r" + body_of(1700) + "\r";
  for (Field f : c.fields) {
    p.echo.*member_of(f) = long_field(f, c.length);
    p.net.*member_of(f) = long_field(f, c.length);
  }
  PacketBuilder b({2, 250, 100, 0}, {2, 250, 300, 0});
  b.message(plain("First")).message(p.echo).message(p.net).message(plain("Last")).terminator();
  p.bytes = b.bytes();
  return p;
}

// Every field goes out cut to its FTS-0001 size, the date as its fixed 20 bytes.
std::string as_sent(const PacketMessage& m, Field f) { return (m.*member_of(f)).substr(0, fts_size(f) - 1); }

void expect_fields(const ReadMessage& got, const PacketMessage& want) {
  EXPECT_EQ(got.date, as_sent(want, Field::date));
  EXPECT_EQ(got.to, as_sent(want, Field::to));
  EXPECT_EQ(got.from, as_sent(want, Field::from));
  EXPECT_EQ(got.subject, as_sent(want, Field::subject));
}

// The kit keeps 35 / 35 / 71 / 19 bytes whatever the window did.
void expect_stored_fields(const StoredMessage& got, const PacketMessage& want) {
  EXPECT_EQ(got.to, want.to.substr(0, 35));
  EXPECT_EQ(got.from, want.from.substr(0, 35));
  EXPECT_EQ(got.subject, want.subject.substr(0, 71));
  EXPECT_EQ(got.fts_date, want.date.substr(0, 19));
}

TEST(LongHeaders, FieldsTheWindowCannotHoldAreCutAndTheMessageTossedWhole) {
  const std::vector<Field> all = {Field::date, Field::to, Field::from, Field::subject};
  std::vector<Case> cases;
  for (Field f : all) {
    cases.push_back({{f}, 1000, "-b2000", true});
    cases.push_back({{f}, 1000, "-b1200", true});
    cases.push_back({{f}, 1000, "-b20000", false});
  }
  cases.push_back({all, 1000, "-b2000", true});    // together longer than the window
  cases.push_back({all, 1000, "-b20000", false});
  cases.push_back({all, 6000, "-b2000", true});    // each longer than the window
  cases.push_back({{Field::subject}, 20000, "-b20000", true});
  cases.push_back({{Field::subject}, 200, "-b300", true});
  cases.push_back({{Field::subject}, 200, "-b2000", false});

  for (const Case& c : cases) {
    std::string label = std::string(c.option) + " length " + std::to_string(c.length);
    for (Field f : c.fields) label += std::string(" ") + name_of(f);
    SCOPED_TRACE(label);
    Packet p = make_packet(c);

    Scratch s;
    s.config("EchoArea SQ areas/sq -$ 2:250/100 2:250/200\n");
    s.inbound("a.pkt", p.bytes);
    RunResult r = s.toss({c.option});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_FALSE(exists(s.path("in/a.pkt")));
    EXPECT_EQ(r.out.find("MLP025"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("MLP007"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("processed 4 messages"), std::string::npos) << r.out;

    // One line for each field cut, under the message's number.
    std::string expected_lines;
    if (c.cut) {
      for (int number : {2, 3}) {
        for (Field f : all) {
          if (std::find(c.fields.begin(), c.fields.end(), f) == c.fields.end()) continue;
          expected_lines += "MLP028 Message number " + std::to_string(number) + " has a " + name_of(f) +
                            " field longer than the buffer holds, cut to " + std::to_string(fts_size(f)) +
                            " bytes\n";
        }
      }
    }
    std::string got_lines;
    for (size_t at = r.out.find("MLP028"); at != std::string::npos; at = r.out.find("MLP028", at + 1)) {
      got_lines += r.out.substr(at, r.out.find('\n', at) + 1 - at);
    }
    EXPECT_EQ(got_lines, expected_lines);

    // Stored: the texts whole; the fields as the kit keeps them.
    auto sq = read_area(s.path("areas/sq"), true);
    ASSERT_EQ(sq.size(), 3u);
    const std::string tail = "\r--- test\r * Origin: A test system (2:250/100)\rSEEN-BY: 250/100\r\x01PATH: 250/100\r";
    EXPECT_EQ(sq[0].text, "First" + tail);
    EXPECT_TRUE(sq[1].text == body_of(1500) + tail) << sq[1].text.size();
    EXPECT_EQ(sq[2].text, "Last" + tail);
    expect_stored_fields(sq[1], p.echo);
    // A long date begins as a good one, and is read as that whether cut or not.
    EXPECT_EQ(sq[1].written_date, sq[0].written_date);
    EXPECT_EQ(sq[1].written_time, sq[0].written_time);
    auto net = read_area(s.path("net"), false);
    ASSERT_EQ(net.size(), 1u);
    EXPECT_TRUE(net[0].text == body_of(1700) + "\r") << net[0].text.size();
    EXPECT_EQ(net[0].control, "\x01MSGID: 2:250/100 1");
    expect_stored_fields(net[0], p.net);

    // Forwarded: the fields as cut, the texts byte for byte.
    ReadPacket out = s.packet_for(2, 250, 200);
    EXPECT_TRUE(out.clean && out.terminated);
    ASSERT_EQ(out.messages.size(), 4u);
    const std::string new_lists = "SEEN-BY: 250/100 200 300\r\x01PATH: 250/100 300\r";
    const std::string echo_tail = "\r--- test\r * Origin: A test system (2:250/100)\r" + new_lists;
    EXPECT_EQ(out.messages[0].text, "AREA:SQ\rFirst" + echo_tail);
    expect_fields(out.messages[1], p.echo);
    EXPECT_TRUE(out.messages[1].text == "AREA:SQ\r" + body_of(1500) + echo_tail) << out.messages[1].text.size();
    expect_fields(out.messages[2], p.net);
    EXPECT_EQ(out.messages[2].orig_node, 100);
    EXPECT_EQ(out.messages[2].dest_node, 200);
    std::string net_text = out.messages[2].text;
    size_t via = net_text.find("\x01Via Ulvane 0.31, 2:250/300.0 ");
    ASSERT_NE(via, std::string::npos);
    EXPECT_TRUE(net_text.substr(0, via) == p.net.text) << via;
    EXPECT_EQ(net_text.back(), '\r');
    EXPECT_EQ(out.messages[3].text, "AREA:SQ\rLast" + echo_tail);
  }
}

// The stored text starts behind the leading kludge lines; when they reach past
// half the window, that start lies beyond the window that holds the text's end.
TEST(LongHeaders, LeadingKludgeLinesPastHalfTheWindowAreStoredOnce) {
  std::string kludges, control;
  for (int i = 0; kludges.size() < 1200; ++i) {
    std::string line = "\x01MSGID: 2:250/100 " + std::string(40, 'k') + std::to_string(i);
    kludges += line + "\r";
    control += line;
  }
  const std::string tail = "\r--- test\r * Origin: A test system (2:250/100)\rSEEN-BY: 250/100\r\x01PATH: 250/100\r";
  for (size_t body : {600u, 1200u, 3000u}) {
    PacketMessage m;
    m.orig_node = 100, m.dest_node = 300;
    m.text = echomail_text("SQ", kludges + body_of(body), "250/100", "250/100");
    PacketBuilder b({2, 250, 100, 0}, {2, 250, 300, 0});
    b.message(m).terminator();
    for (const char* option : {"-b2000", "-b2500", "-b20000"}) {
      SCOPED_TRACE(::testing::Message() << option << " body " << body);
      Scratch s;
      s.config("EchoArea SQ areas/sq -$ 2:250/100 2:250/200\n");
      s.inbound("a.pkt", b.bytes());
      RunResult r = s.toss({option});
      EXPECT_EQ(r.exit_code, 0) << r.out;
      auto sq = read_area(s.path("areas/sq"), true);
      ASSERT_EQ(sq.size(), 1u);
      EXPECT_EQ(sq[0].control, control);
      EXPECT_TRUE(sq[0].text == body_of(body) + tail) << sq[0].text.size();
      ReadPacket out = s.packet_for(2, 250, 200);
      ASSERT_EQ(out.messages.size(), 1u);
      const std::string lists = "SEEN-BY: 250/100 200 300\r\x01PATH: 250/100 300\r";
      EXPECT_TRUE(out.messages[0].text == "AREA:SQ\r" + kludges + body_of(body) +
                                              "\r--- test\r * Origin: A test system (2:250/100)\r" + lists);
    }
  }
}

}  // namespace
}  // namespace ulvane::testing
