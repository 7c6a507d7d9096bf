// The local scan: messages written on this system are exported once, marked,
// and the high-water mark moves past everything looked at.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "e2e/e2e_helpers.h"
#include "msgbase/kit.h"

namespace ulvane::testing {
namespace {

// The first two fit in 16 attribute bits, while kScanned is bit 16 and so can only be seen in
// Squish areas. That is why several checks below depend on the format.
constexpr uint32_t kLocal = 0x0100, kSent = 0x0008, kScanned = 0x10000;

// Leaves attr at the LocalMessage default, which already has Local set: tests that want a message
// the scan ignores must clear attr themselves. The default control puts one MSGID kludge in front
// of the text; pass "" for a message without kludges.
LocalMessage echo(const std::string& text, const std::string& control = "\x01MSGID: 2:250/300 1") {
  LocalMessage m;
  m.text = text;
  m.control = control;
  return m;
}

TEST(Scan, LocalEchomailIsExportedOnceFromSquishAndMsgAreas) {
  for (bool squish : {true, false}) {
    SCOPED_TRACE(squish);
    Scratch s;
    // 2:250/1 is listed twice on purpose: the link must still get a single copy. The third link is
    // a point, 2:250/2.3, so it needs a packet of its own.
    s.config(std::string("EchoArea LOCAL areas/local ") + (squish ? "-$ " : "") + "2:250/1 2:250/1 2:250/2.3\n");
    LocalMessage not_local = echo("old\r");
    not_local.attr = 0;
    LocalMessage scanned = echo("done\r");
    scanned.attr = kLocal | kScanned;
    // *.MSG files keep the 16 attribute bits of FTS-0001 only: no Scanned there.
    std::vector<LocalMessage> messages{not_local};
    if (squish) messages.push_back(scanned);
    // The only message of the area that is Local and not yet Scanned, so each link's packet must
    // hold this one alone. Text after the Origin line shows where the control lines are put in.
    messages.push_back(echo("Hello\r--- x\r * Origin: here (2:250/300)\rAfter\r"));
    write_messages(s.path("areas/local"), squish, true, messages);
    RunResult r = s.run({"-d"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("going to process point 3\n"), std::string::npos);
    // The line for point 3 must be there, but not twice in a row.
    EXPECT_EQ(r.out.find("going to process point 3\ngoing to process point 3"), std::string::npos);

    // Pairs of node and point: 2:250/1 itself, and point 3 of 2:250/2.
    for (auto [node, point] : {std::pair{1, 0}, std::pair{2, 3}}) {
      ReadPacket p = s.packet_for(2, 250, node, point);
      ASSERT_EQ(p.messages.size(), 1u);
      const ReadMessage& m = p.messages[0];
      // SEEN-BY and PATH go in right behind the Origin line, and "After" moves behind them.
      // SEEN-BY names the net once, as in "250/1 300", and leaves out 250/2, whose point 3 is a
      // link here.
      EXPECT_EQ(m.text,
                "AREA:LOCAL\r\x01MSGID: 2:250/300 1\rHello\r--- x\r * Origin: here (2:250/300)\r"
                "SEEN-BY: 250/1 300\r\x01PATH: 250/300\rAfter\r");
      EXPECT_EQ(m.orig_net, 250);
      EXPECT_EQ(m.orig_node, 300);
      EXPECT_EQ(m.dest_node, node);
      // The Local bit belongs to the stored message and must not travel in the packet.
      EXPECT_EQ(m.attribute, 0);
      EXPECT_EQ(m.date, "16 Dec 26  08:00:00");
    }
    auto stored = read_area(s.path("areas/local"), squish);
    // The last message is the exported one, because it was pushed last in both formats.
    const StoredMessage& last = stored.back();
    if (squish) {
      EXPECT_EQ(last.attr, kLocal | kScanned);  // *.MSG keeps 16 bits only
    }

    // A second run sends nothing again.
    std::vector<std::string> before = s.outbound_files();
    // In the Squish area the Scanned bit is set by now. The *.MSG area has no such bit, so there
    // the high-water mark alone must hold the message back.
    ASSERT_EQ(s.run({"x"}).exit_code, 0);
    EXPECT_EQ(s.outbound_files(), before);
  }
}

TEST(Scan, HighWaterMarkPassesEveryMessageLookedAt) {
  Scratch s;
  s.config("EchoArea LOCAL areas/local 2:250/1\n");
  LocalMessage not_local = echo("old\r");
  not_local.attr = 0;
  write_messages(s.path("areas/local"), false, true, {not_local});
  // The first run finds nothing to export, yet it has looked at the message and moves the mark.
  ASSERT_EQ(s.run({"x"}).exit_code, 0);
  EXPECT_TRUE(s.outbound_files().empty());
  // Make the not-Local message Local behind the scan's back: the mark has passed it.
  write_messages(s.path("areas/local"), false, true, {echo("new\r")});
  ASSERT_EQ(s.run({"x"}).exit_code, 0);
  ReadPacket p = s.packet_for(2, 250, 1);
  // Only the message written after the first run is in the packet, so the mark stood below its
  // number and nothing older came along.
  ASSERT_EQ(p.messages.size(), 1u);
  EXPECT_NE(p.messages[0].text.find("new\r"), std::string::npos);
}

// With the mark at 1, the four messages become 2.msg to 5.msg. Removing 4.msg leaves a hole behind
// "three", and the scan takes it for the end of the area: 2 and 3 are exported, and "five" is not,
// although it is Local and lies above the mark.
TEST(Scan, MsgAreaStopsAtTheFirstGap) {
  Scratch s;
  s.config("EchoArea LOCAL areas/local 2:250/1\n");
  set_high_water_mark(s.path("areas/local"), false, true, 1);
  write_messages(s.path("areas/local"), false, true, {echo("two\r"), echo("three\r"), echo("four\r"), echo("five\r")});
  std::remove(s.path("areas/local/4.msg").c_str());
  ASSERT_EQ(s.run({"x"}).exit_code, 0);
  ReadPacket p = s.packet_for(2, 250, 1);
  ASSERT_EQ(p.messages.size(), 2u);
  EXPECT_NE(p.messages[0].text.find("two\r"), std::string::npos);
  EXPECT_NE(p.messages[1].text.find("three\r"), std::string::npos);
}

// The last Origin line decides: SEEN-BY and PATH follow it, and whatever stands behind it stays
// behind them. Without an Origin line they go at the end of the text. When the Origin line ends
// the text without a CR, none is added, so "SEEN-BY" follows the closing bracket directly.
TEST(Scan, OriginLinesDecideWhereSeenbyGoes) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"two origin lines", "a\r * Origin: one (2:250/300)\rb\r * Origin: two (2:250/300)\rtail\r",
       "a\r * Origin: one (2:250/300)\rb\r * Origin: two (2:250/300)\rSEEN-BY: 250/1 300\r\x01PATH: 250/300\rtail\r"},
      {"no origin line", "just text\r", "just text\rSEEN-BY: 250/1 300\r\x01PATH: 250/300\r"},
      {"origin without CR", "a\r * Origin: x (2:250/300)", "a\r * Origin: x (2:250/300)SEEN-BY: 250/1 300\r\x01PATH: 250/300\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    s.config("EchoArea LOCAL areas/local -$ 2:250/1\n");
    // The empty control leaves no MSGID line between AREA and the text, so the expected strings
    // need not repeat it.
    write_messages(s.path("areas/local"), true, true, {echo(c.text, "")});
    ASSERT_EQ(s.run({"x"}).exit_code, 0);
    ReadPacket p = s.packet_for(2, 250, 1);
    ASSERT_EQ(p.messages.size(), 1u);
    EXPECT_EQ(p.messages[0].text, "AREA:LOCAL\r" + c.expected);  // no kludges: none stored
  }
}

TEST(Scan, NetmailIsRoutedAndMarked) {
  Scratch s;
  // Passing false goes with a text that brings its own Address, Outbound and NetArea lines, which
  // the other tests leave out. The NetArea is a Squish one here.
  s.config("Address 2:250/300\nApp Ulvane Outbound out/\nNetArea NETMAIL net -$\n"
           "App Ulvane WorldRoute 2:250/1\nEchoArea X x 2:250/1\n",
           false);
  LocalMessage far;
  far.attr = kLocal | 1;
  far.dest[0] = 1, far.dest[1] = 123, far.dest[2] = 456;
  far.text = "To zone 1\r";
  // Copied from far, so both messages have the same attributes and differ only in destination and
  // text. Whatever differs afterwards comes from the routing.
  LocalMessage mine = far;
  mine.dest[0] = 2, mine.dest[1] = 250, mine.dest[2] = 300;
  mine.text = "For me\r";
  write_messages(s.path("net"), true, false, {far, mine});
  RunResult r = s.run({"x"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  ReadPacket p = s.packet_for(2, 250, 1);
  ASSERT_EQ(p.messages.size(), 1u);
  const ReadMessage& m = p.messages[0];
  EXPECT_EQ(m.dest_net, 2);  // the zone gate 2:2/1 for zone 1
  EXPECT_EQ(m.dest_node, 1);
  EXPECT_EQ(m.attribute, 1);
  EXPECT_EQ(m.text.substr(0, 10), "To zone 1\r");
  // The own text takes characters 0 to 9 and the Via line starts at 10. Its first 30 characters,
  // up to the blank behind the address, are fixed; what follows them is not compared.
  EXPECT_EQ(m.text.substr(10, 30), "\x01Via Ulvane 0.31, 2:250/300.0 ");
  auto stored = read_area(s.path("net"), true);
  ASSERT_EQ(stored.size(), 2u);
  // From 0x0101 to 0x0009: Sent replaces Local, and the lowest bit is kept.
  EXPECT_EQ(stored[0].attr, kSent | 1u);        // Local cleared
  EXPECT_EQ(stored[1].attr, kLocal | 1u);       // for this system: untouched
}

// No link or route covers net 999. That is a logged condition and not a failure of the run: the
// exit code stays 0, and the message keeps Local, so that it is not lost.
TEST(Scan, NetmailWithoutRouteStaysLocal) {
  Scratch s;
  s.config("EchoArea X x 2:250/1\n");
  LocalMessage far;
  far.attr = kLocal;
  // Only net and node are set. The zone keeps its default, which the log line shows as 2.
  far.dest[1] = 999, far.dest[2] = 9;
  far.text = "Nowhere\r";
  write_messages(s.path("net"), false, false, {far});
  RunResult r = s.run({"x"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("MLP026 No route found for netmail to 2:999/9.0"), std::string::npos) << r.out;
  auto stored = read_area(s.path("net"), false);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].attr, kLocal);
}

TEST(Scan, LongLocalMessageIsExportedWhole) {
  std::string body;
  // Stops at the first size of 50000 or more. The text is thus far longer than three of the -b
  // values below and shorter than the fourth.
  for (int i = 0; body.size() < 50000; ++i) body += "stretch line " + std::to_string(i) + "\r";
  std::string text = body + "--- x\r * Origin: far down (2:250/300)\rend\r";
  std::vector<std::string> exported;
  for (const char* b : {"-b2000", "-b2001", "-b20000", "-b100000"}) {
    SCOPED_TRACE(b);
    Scratch s;
    s.config("EchoArea LOCAL areas/local -$ 2:250/1\n");
    write_messages(s.path("areas/local"), true, true, {echo(text)});
    ASSERT_EQ(s.run({b}).exit_code, 0);
    ReadPacket p = s.packet_for(2, 250, 1);
    ASSERT_EQ(p.messages.size(), 1u);
    exported.push_back(p.messages[0].text);
  }
  EXPECT_EQ(exported[0].substr(0, 39), "AREA:LOCAL\r\x01MSGID: 2:250/300 1\rstretch ");
  EXPECT_NE(exported[0].find("(2:250/300)\rSEEN-BY: 250/1 300\r\x01PATH: 250/300\rend\r"), std::string::npos);
  // The run with -b100000 is the yardstick for the others. EXPECT_TRUE on the comparison prints
  // the two sizes on a mismatch, where EXPECT_EQ would print both texts of over 50000 characters.
  for (const auto& e : exported) EXPECT_TRUE(e == exported.back()) << e.size() << " vs " << exported.back().size();
}

}  // namespace
}  // namespace ulvane::testing

namespace ulvane::testing {
namespace {

TEST(Scan, APacketFailureLeavesTheScanUndone) {
  Scratch s;
  s.config("EchoArea LOCAL areas/local -$ 2:250/1 2:250/100\n");
  write_messages(s.path("areas/local"), true, true, {echo("waits\r")});
  PacketMessage bad;
  bad.orig_net = 250, bad.orig_node = 100, bad.dest_net = 250, bad.dest_node = 300;
  // Echomail with an AREA line but no SEEN-BY line, from a node that is a link of the area.
  bad.text = "AREA:LOCAL\rno seenby\r";
  s.inbound("a.pkt", PacketBuilder({2, 250, 100, 0}, {2, 250, 300, 0}).message(bad).terminator().bytes());
  RunResult r = s.toss();
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_NE(r.out.find("processed 1 messages"), std::string::npos) << r.out;
  // The waiting message has a valid link, 2:250/1, yet nothing may go out after the failed packet.
  EXPECT_TRUE(s.outbound_files().empty());
  auto stored = read_area(s.path("areas/local"), true);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].attr, kLocal);  // not scanned: the next run sends it
}

}  // namespace
}  // namespace ulvane::testing

namespace ulvane::testing {
namespace {

// Gathers the ids over all outbound packets for the node, so the result grows from run to run.
// Duplicates and order are kept: comparing with an exact list also catches a message sent twice.
// Points are not told apart from their node.
std::vector<int> ids_for(const Scratch& s, int node) {
  std::vector<int> ids;
  for (const ReadPacket& p : s.outbound_packets()) {
    if (p.dest_node() != node) continue;
    for (const ReadMessage& m : p.messages) {
      for (int id : ids_in(m.text)) ids.push_back(id);
    }
  }
  return ids;
}

LocalMessage with_id(int id, bool echomail) {
  LocalMessage m = echo("id=" + std::to_string(id) + "\r");
  // Netmail needs a destination instead of an area. Setting the node alone is enough, as zone and
  // net default to 2:250.
  if (!echomail) {
    m.attr = kLocal | 1;
    m.dest[2] = 1;  // 2:250/1, a link
    m.control.clear();
  }
  return m;
}

TEST(Scan, MoreThanABatchOfMarksIsExportedOnceAndMarked) {
  for (bool squish : {true, false}) {
    SCOPED_TRACE(squish);
    Scratch s;
    s.config(std::string("EchoArea LOCAL areas/local ") + (squish ? "-$ " : "") + "2:250/1\n");
    std::vector<LocalMessage> messages;
    std::vector<int> all;
    for (int id = 1; id <= 600; ++id) {
      messages.push_back(with_id(id, true));
      all.push_back(id);
    }
    write_messages(s.path("areas/local"), squish, true, messages);
    ASSERT_EQ(s.run({"x"}).exit_code, 0);
    EXPECT_EQ(ids_for(s, 1), all);
    // Messages in a *.MSG echomail area are numbered from 2, so the 600th is 601.msg. Squish
    // counts from 1.
    EXPECT_EQ(high_water_of(s.path("areas/local"), squish, true), squish ? 600u : 601u);
    if (squish) {
      for (const StoredMessage& m : read_area(s.path("areas/local"), true)) EXPECT_EQ(m.attr, kLocal | kScanned);
    }
    std::vector<std::string> before = s.outbound_files();
    ASSERT_EQ(s.run({"x"}).exit_code, 0);
    EXPECT_EQ(s.outbound_files(), before);
  }
}

// Files in a *.MSG area that are no message: what a run killed while it wrote
// a message leaves (empty, or shorter than a header), or what cannot be read.
// The scan passes them, not taken for the end of the area, and ends at the
// last message.
TEST(Scan, FilesThatAreNoMessagesArePassed) {
  enum class Spoil { kEmpty, kShort, kDirectory, kUnreadable };
  struct Case {
    const char* name;
    Spoil spoil;
    int error;  // of the MLP027 line; 0: none
  };
  const Case cases[] = {
      {"empty file", Spoil::kEmpty, 0},
      {"file too short for a header", Spoil::kShort, 0},
      {"directory under a message name", Spoil::kDirectory, EISDIR},
      {"file without read permission", Spoil::kUnreadable, EACCES},
  };
  for (bool netmail : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (netmail ? " in the NetArea" : " in an echomail area"));
      Scratch s;
      s.config("EchoArea LOCAL areas/local 2:250/1\n");
      const std::string area = netmail ? "net" : "areas/local";
      std::vector<LocalMessage> messages;
      for (int id = 1; id <= 4; ++id) messages.push_back(with_id(id, !netmail));
      std::vector<uint32_t> numbers = write_messages(s.path(area), false, !netmail, messages);
      ASSERT_EQ(numbers.size(), 4u);
      // The second of four is spoiled, so there is a good message before it and two behind it. A
      // scan that stopped there would export only id 1.
      const std::string name = area + "/" + std::to_string(numbers[1]) + ".msg";
      const std::string file = s.path(name);
      switch (c.spoil) {
        case Spoil::kEmpty: write_file(file, ""); break;
        // 100 bytes are less than the 190 of a stored message header in FTS-0001.
        case Spoil::kShort: write_file(file, read_file(file).substr(0, 100)); break;
        case Spoil::kDirectory:
          // The message file has to go first, since a directory cannot be made under a name in
          // use.
          ASSERT_EQ(std::remove(file.c_str()), 0);
          make_dirs(file);
          break;
        case Spoil::kUnreadable: ASSERT_EQ(chmod(file.c_str(), 0), 0); break;
      }
      // Root reads the file in spite of mode 0, and then nothing would be spoiled.
      if (c.spoil == Spoil::kUnreadable && access(file.c_str(), R_OK) == 0) continue;  // permissions not enforced

      RunResult r = s.run({"x"});
      EXPECT_EQ(r.exit_code, 0) << r.out;
      EXPECT_EQ(ids_for(s, 1), (std::vector<int>{1, 3, 4}));
      std::string line = "MLP027 Message " + name + " cannot be read, it is passed by the scan - errno is " +
                         std::to_string(c.error) + ", error string is " + std::strerror(c.error) + "\n";
      // Only a file that the system refuses to read is logged. An empty or short one is passed
      // silently. The leading newline in the search makes sure the message starts a line.
      if (c.error) {
        EXPECT_NE(r.out.find("\n" + line), std::string::npos) << r.out;
      } else {
        EXPECT_EQ(r.out.find("MLP027"), std::string::npos) << r.out;
      }

      // One more such file behind the last message ends the area there; a
      // message written after it is exported by the next run.
      write_file(s.path(area + "/" + std::to_string(numbers[3] + 1) + ".msg"), "");
      r = s.run({"x"});
      EXPECT_EQ(r.exit_code, 0) << r.out;
      EXPECT_EQ(ids_for(s, 1), (std::vector<int>{1, 3, 4}));
      if (!netmail) {
        // The mark stays on the last real message and does not move onto the empty file behind it.
        // Otherwise id 5, written next, could fall below the mark.
        EXPECT_EQ(high_water_of(s.path(area), false, true), numbers[3]);
      }
      write_messages(s.path(area), false, !netmail, {with_id(5, !netmail)});
      r = s.run({"x"});
      EXPECT_EQ(r.exit_code, 0) << r.out;
      EXPECT_EQ(ids_for(s, 1), (std::vector<int>{1, 3, 4, 5}));
      chmod(file.c_str(), 0755);
    }
  }
}

}  // namespace
}  // namespace ulvane::testing
