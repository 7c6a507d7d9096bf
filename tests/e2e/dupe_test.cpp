// Duplicate echomail and bad mail through the real binary: what is stored,
// what is forwarded and what is kept aside, over one run and over several.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/e2e_helpers.h"

namespace ulvane::testing {
namespace {

// Every packet here is addressed to this system. An Echo is turned into a message by packed, send
// puts it into in/ as a packet of its own, and after a toss the counting helpers compare what was
// stored, what went to 2:250/200 and what was reported as duplicate.
const PacketAddress kMe{2, 250, 300, 0};

// Two links feed both areas; 2:250/200 only reads them.
const char kAreas[] =
    "EchoArea TEST areas/test -$ 2:250/100 2:250/101 2:250/200\n"
    "EchoArea OTHER areas/other 2:250/100 2:250/101 2:250/200\n"
    "App Ulvane DupeBase dupes.dat\n";

// The tests fill this by position, so the order of the fields matters. The last two may be left
// out and then describe a message that began at 250/100.
struct Echo {
  int from_node;  // the link that sends it
  std::string area;
  std::string msgid;  // empty: none
  std::string body;
  std::string seenby = "250/100 101";
  std::string path = "250/100";
};

// The sender's node is added to the path, so an echo from 101 with path 250/100 arrives with
// 250/100 101. Names and subject are the same for all, which leaves area, text and control lines
// to tell messages apart.
PacketMessage packed(const Echo& e) {
  PacketMessage m;
  m.orig_node = e.from_node, m.dest_node = 300;
  m.from = "Joe Sender", m.to = "All", m.subject = "Test";
  std::string text = echomail_text(e.area, e.body, e.seenby, e.path + " " + std::to_string(e.from_node));
  // The first carriage return ends the AREA line, which has to stay in front, so the MSGID goes
  // right after it.
  if (!e.msgid.empty()) text.insert(text.find('\r') + 1, "\x01MSGID: " + e.msgid + "\r");
  m.text = text;
  return m;
}

// One packet per message, from its link, named so that they toss in order.
void send(Scratch& s, const std::vector<Echo>& echoes, int& serial) {
  // The zero-padded number makes name order equal sending order. serial belongs to the caller and
  // keeps counting, so a later call in the same test does not reuse a name.
  for (const Echo& e : echoes) {
    PacketAddress from{2, 250, e.from_node, 0};
    char name[16];
    std::snprintf(name, sizeof name, "%05d.pkt", serial++);
    s.inbound(name, PacketBuilder(from, kMe).message(packed(e)).terminator().bytes());
  }
}

// The empty case is kept apart because subtracting 1 from an unsigned 0 would wrap to a huge
// count.
size_t stored_in(const Scratch& s, const std::string& area, bool squish) {
  auto messages = read_area(s.path(area), squish);
  // A *.MSG echomail area holds the scan's high-water message first.
  return squish ? messages.size() : messages.size() - (messages.empty() ? 0 : 1);
}

// Counts messages, not packets, and only those for node 200. That link sends nothing itself, so
// each message forwarded to it counts once.
size_t copies_to_reader(const Scratch& s) {
  size_t n = 0;
  for (const ReadPacket& p : s.outbound_packets()) {
    if (p.dest_node() == 200) n += p.messages.size();
  }
  return n;
}

// Adds up the counts of all MLP029 lines, one per packet. The 6 skips the length of " held ", and
// atoi stops at the space after the number: "held 1 duplicate" adds 1.
int duplicates_reported(const std::string& out) {
  int n = 0;
  for (size_t at = out.find("MLP029 "); at != std::string::npos; at = out.find("MLP029 ", at + 1)) {
    size_t held = out.find(" held ", at);
    n += std::atoi(out.c_str() + held + 6);
  }
  return n;
}

TEST(Dupes, TableOfCases) {
  const Echo a{100, "TEST", "2:250/100 1a2b3c4d", "First"};
  const Echo a_from_101{101, "TEST", "2:250/100 1a2b3c4d", "First", "250/101 100", "250/101"};
  const Echo a_case{101, "TEST", "2:250/100 1A2B3C4D", "First"};
  const Echo a_other_area{100, "OTHER", "2:250/100 1a2b3c4d", "First"};
  const Echo plain{100, "TEST", "", "No msgid here"};
  // Same text as plain but with other SEEN-BY and PATH lines, which change on the way and must not
  // make it a new message.
  const Echo plain_other_way{101, "TEST", "", "No msgid here", "250/101 100 7", "250/101 120"};
  const Echo plain_other_text{101, "TEST", "", "No msgid, other text"};
  // Each inner vector of runs is tossed in one run. A null extra_config means no dupe base at all,
  // an empty one means no further lines.
  struct Case {
    const char* name;
    std::vector<std::vector<Echo>> runs;
    const char* extra_config;
    size_t in_test, in_other, forwarded;
    int duplicates;
  };
  // With a history of 2, the third message of the first run pushes out the key of a. In the second
  // run a therefore counts as new, while plain_other_text is still known: 3 + 1 stored and
  // forwarded, 1 duplicate.
  const Case cases[] = {
      {"same message from two links in one run", {{a, a_from_101}}, "", 1, 0, 1, 1},
      {"same message from two links in two runs", {{a}, {a_from_101}}, "", 1, 0, 1, 1},
      {"same message twice from one link", {{a, a}}, "", 1, 0, 1, 1},
      {"same MSGID in two areas", {{a, a_other_area}}, "", 1, 1, 2, 0},
      {"MSGID differs in letter case only", {{a, a_case}}, "", 1, 0, 1, 1},
      {"no MSGID, other SEEN-BY and PATH", {{plain}, {plain_other_way}}, "", 1, 0, 1, 1},
      {"no MSGID, other text", {{plain, plain_other_text}}, "", 2, 0, 2, 0},
      {"a full base forgets its oldest keys", {{a, plain, plain_other_text}, {a, plain_other_text}},
       "App Ulvane DupeHistory 2\n", 4, 0, 4, 1},
      {"without a dupe base nothing is checked", {{a, a_from_101}}, nullptr, 2, 0, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    std::string config = kAreas;
    // Cuts from the DupeBase line to the end, which works because that line is the last in kAreas.
    if (!c.extra_config) config = config.substr(0, config.find("App Ulvane DupeBase"));
    s.config(config + (c.extra_config ? c.extra_config : ""));
    int serial = 0, duplicates = 0;
    // The scratch directory, and dupes.dat in it, lasts over the runs of a case, so a later run
    // can know the keys of an earlier one.
    for (const auto& run : c.runs) {
      send(s, run, serial);
      RunResult r = s.toss();
      ASSERT_EQ(r.exit_code, 0) << r.out;
      duplicates += duplicates_reported(r.out);
    }
    EXPECT_EQ(stored_in(s, "areas/test", true), c.in_test);
    // A count of 0 is not checked, since the area then need not exist.
    if (c.in_other) {
      EXPECT_EQ(stored_in(s, "areas/other", false), c.in_other);
    }
    EXPECT_EQ(copies_to_reader(s), c.forwarded);
    EXPECT_EQ(duplicates, c.duplicates);
  }
}

TEST(Dupes, DuplicatesGoToTheDupeAreaWhole) {
  Scratch s;
  s.config(std::string(kAreas) + "App Ulvane DupeArea areas/dupes -$\n");
  int serial = 0;
  // These become 00000.pkt and 00001.pkt and toss in that order, so the second is the duplicate
  // and its name stands in the report.
  send(s, {{100, "TEST", "2:250/100 5", "Once"}, {101, "TEST", "2:250/100 5", "Once", "250/101 100", "250/101"}},
       serial);
  RunResult r = s.toss();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("MLP029 Packet in/00001.pkt held 1 duplicate messages, kept in the dupe area\n"),
            std::string::npos)
      << r.out;
  auto dupes = read_area(s.path("areas/dupes"), true);
  ASSERT_EQ(dupes.size(), 1u);
  EXPECT_EQ(dupes[0].text.substr(0, 10), "AREA:TEST\r");
  // The literal is split because D is a hex digit and would otherwise become part of the \x01
  // escape.
  EXPECT_EQ(dupes[0].control, "\x01" "DUPE: duplicate; FROM 2:250/101.0");
  EXPECT_EQ(stored_in(s, "areas/test", true), 1u);
}

TEST(Dupes, DamagedBaseIsSetUpAnewAndTossingGoesOn) {
  Scratch s;
  s.config(kAreas);
  // 300 bytes that are no dupe base at all, so the report differs from that for a shortened one
  // below.
  write_file(s.path("dupes.dat"), std::string(300, 'x'));
  int serial = 0;
  send(s, {{100, "TEST", "2:250/100 9", "Hi"}}, serial);
  RunResult r = s.toss();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("ULV013 Dupe base dupes.dat was damaged (not a dupe base), it was set up anew\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(stored_in(s, "areas/test", true), 1u);

  // Shortened behind our back: found again, never trusted.
  std::string bytes = read_file(s.path("dupes.dat"));
  // Only the end is cut, so the beginning still looks right and the size has to give the damage
  // away.
  write_file(s.path("dupes.dat"), bytes.substr(0, bytes.size() - 10));
  send(s, {{101, "TEST", "2:250/100 9", "Hi"}}, serial);
  r = s.toss();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("ULV013 Dupe base dupes.dat was damaged (size does not fit its capacity)"), std::string::npos)
      << r.out;
}

// A packet that fails (its area cannot be opened) while the next one is
// tossed whole: its message is no duplicate when it comes again, and the
// messages that were stored before the failure are not stored twice.
TEST(Dupes, TheKeysOfAFailedPacketAreGivenUp) {
  Scratch s;
  s.config(kAreas);
  // Built by hand since send puts one message in each packet, and here one that is stored must
  // share a packet with one that fails.
  PacketBuilder first({2, 250, 100, 0}, kMe);
  first.message(packed({100, "TEST", "2:250/100 1", "Stored before"}));
  first.message(packed({100, "OTHER", "2:250/100 2", "Fails"}));
  s.inbound("00000.pkt", first.terminator().bytes());
  int serial = 1;
  send(s, {{101, "TEST", "2:250/101 3", "Fine"}}, serial);
  // A plain file where the *.MSG directory belongs makes opening the area fail.
  write_file(s.path("areas/other"), "not a directory");
  RunResult r = s.toss({"-rin/*.bad"});
  EXPECT_NE(r.out.find("MPR002"), std::string::npos) << r.out;
  ASSERT_TRUE(exists(s.path("in/00000.bad")));

  // The sysop mends the area and gives the packet back.
  std::remove(s.path("areas/other").c_str());
  ASSERT_EQ(std::rename(s.path("in/00000.bad").c_str(), s.path("in/00000.pkt").c_str()), 0);
  r = s.toss();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(stored_in(s, "areas/other", false), 1u);
  // "Stored before" from the first run and "Fine" make 2. A third would mean that the returned
  // packet stored its first message again.
  EXPECT_EQ(stored_in(s, "areas/test", true), 2u);
}

// A damaged packet is set aside, but the messages before the damage were
// handled whole: another link's copy of one of them is the duplicate.
TEST(Dupes, WhatADamagedPacketHeldBeforeTheDamageIsRemembered) {
  Scratch s;
  s.config(kAreas);
  // No terminator is written, so the cut-off message follows directly on a whole one.
  std::string damaged = PacketBuilder({2, 250, 100, 0}, kMe).message(packed({100, "TEST", "2:250/100 7", "Before"})).bytes();
  // The length is given because the bytes contain zeros, at the first of which a plain C string
  // would end.
  damaged += std::string("\x02\x00\x64\x00", 4);  // a message cut off in its header
  s.inbound("00000.pkt", damaged);
  RunResult r = s.toss({"-rin/*.bad"});
  EXPECT_NE(r.out.find("MLP025"), std::string::npos) << r.out;
  int serial = 1;
  send(s, {{101, "TEST", "2:250/100 7", "Before"}}, serial);
  r = s.toss();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("MLP029"), std::string::npos) << r.out;
  EXPECT_EQ(stored_in(s, "areas/test", true), 1u);
}

TEST(Dupes, NetmailIsNeverADuplicate) {
  Scratch s;
  s.config(kAreas);
  PacketMessage m;
  m.orig_node = 100, m.dest_node = 300, m.to = "Sysop";
  m.text = "\x01MSGID: 2:250/100 77\rHello\r";
  for (const char* name : {"a.pkt", "b.pkt"}) {
    s.inbound(name, PacketBuilder({2, 250, 100, 0}, kMe).message(m).terminator().bytes());
  }
  ASSERT_EQ(s.toss().exit_code, 0);
  // Both packets carry the same MSGID and text, yet both messages are stored. The netmail area is
  // counted directly, without the deduction stored_in makes for echomail.
  EXPECT_EQ(read_area(s.path("net"), false).size(), 2u);
}

TEST(BadMail, UnknownAreaAndUnlinkedSenderAreKeptWithTheReason) {
  Scratch s;
  s.config(std::string(kAreas) + "App Ulvane BadArea areas/bad -$\n");
  int serial = 0;
  // NOSUCH is not configured and node 120 is not linked to TEST. Each message has its own packet,
  // which is why both are reported as number 1.
  send(s, {{100, "NOSUCH", "2:250/100 1", "Lost area"}, {120, "TEST", "2:250/120 2", "Stranger"}}, serial);
  RunResult r = s.toss();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // Searching for both lines as one string also checks that the reason comes directly before the
  // line about storing.
  EXPECT_NE(r.out.find("MLP009 Unknown area NOSUCH\nMLP030 Message number 1 was stored in the bad area areas/bad\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("MLP024 Echomail for area TEST from 2:250/120.0, which is not linked to the area\n"
                       "MLP030 Message number 1 was stored in the bad area areas/bad\n"),
            std::string::npos)
      << r.out;
  auto bad = read_area(s.path("areas/bad"), true);
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad[0].control, "\x01" "BADMAIL: unknown area; FROM 2:250/100.0");
  // The text must match what was sent to the byte, including the AREA line.
  EXPECT_EQ(bad[0].text, packed({100, "NOSUCH", "2:250/100 1", "Lost area"}).text);
  EXPECT_EQ(bad[1].control, "\x01" "BADMAIL: sender not linked; FROM 2:250/120.0");
  EXPECT_EQ(copies_to_reader(s), 0u);
  // The packets count as handled and are gone from in/, even though their mail was bad.
  EXPECT_TRUE(list_dir(s.path("in")).empty());
}

}  // namespace
}  // namespace ulvane::testing
