// The tossing decisions, taken by a Tosser built here without the driver: a
// Setup made in code, the areas, the outbound packets and the kit.
#include "inbound/tosser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/open_areas.h"
#include "inbound/dupe_check.h"
#include "msgbase/dupe_base.h"
#include "msgbase/kit.h"
#include "outbound/outbound_packets.h"
#include "run/startup.h"
#include "support/messages.h"
#include "testing/address.h"
#include "testing/area_files.h"
#include "testing/packet_builder.h"
#include "testing/testing.h"

namespace ulvane {
namespace {

using testing::address;
using testing::PacketBuilder;
using testing::PacketMessage;
using testing::ReadPacket;
using testing::StoredMessage;

// Attribute bits expected in stored netmail: a message for us keeps 0x0001 alone, one passed on to
// a link has all three, 0x0029.
constexpr uint32_t kPrivate = 0x0001;
constexpr uint32_t kSent = 0x0008;
constexpr uint32_t kInTransit = 0x0020;

Area area(const char* tag, const std::string& path, std::vector<FidoAddress> links) {
  Area a;
  a.tag.assign(tag);
  a.path.assign(path);
  a.links = std::move(links);
  return a;
}

// We are 2:250/200; ECHO (*.MSG) is linked to 2:250/100, /300 and /301; the
// NetArea is *.MSG too, the bad area Squish.
class TossSystem {
 public:
  TossSystem() {
    // toss() stops after a packet that leaves error_flag set, so a value left by an earlier test
    // would cut this one short.
    error_flag = 0;
    testing::make_dirs(dir / "out");
    setup.main_address = address(2, 250, 200);
    setup.outbound_directory.assign(dir / "out/");
    setup.sync_to_disk = false;
    setup.system_name.assign("Sysop");
    // The netmail test depends on this and on system_name: a message to "Sysop" at our node is
    // expected to go to point 7.
    setup.point_map = 7;
    // The last link is our own point. ECHO below leaves it out, so echomail copies are expected
    // for nodes 300 and 301 only.
    setup.links = {address(2, 250, 100), address(2, 250, 300), address(2, 250, 301), address(2, 250, 200, 7)};
    setup.areas.push_back(area("ECHO", dir / "echo", {setup.links[0], setup.links[1], setup.links[2]}));
    setup.netarea = area("NETMAIL", dir / "net", {});
    setup.bad_area = area("BADMAIL", dir / "bad", {});
    // stored() has to read this area as Squish too; it picks the format by the name "bad".
    setup.bad_area.squish = true;
    setup.has_bad_area = true;
  }

  // Tosses each packet in turn in one run of a Tosser and ends the run as the
  // driver does. Returns what it printed and the line left pending.
  std::string toss(const std::vector<std::string>& packets, size_t window = 20000) {
    ::ulvane::testing::capture_stdout();
    {
      // The inner block destroys the kit, the areas and the tosser before the output is collected,
      // so anything printed while they go is captured as well.
      MessageBase kit;
      EXPECT_TRUE(kit.open(setup.main_address));
      OpenAreas areas(setup);
      Outbound outbound(setup);
      TossOptions options;
      options.buffer_size = window;
      Tosser tosser(setup, areas, outbound, options);
      EXPECT_TRUE(tosser.start());
      DupeBase dupes;
      StoredKeys stored_keys;
      // The tosser is given pointers, so both objects are declared outside the if and last through
      // the loop. A test that names no dupe base runs without one.
      if (!setup.dupe_base.empty() && open_dupe_base(setup, dupes)) tosser.use_dupe_base(&dupes, &stored_keys);
      std::string name = dir / "in.pkt";
      for (const std::string& bytes : packets) {
        // Each packet overwrites the same file, so it must be tossed before the next is written.
        testing::write_file(name, bytes);
        tosser.toss_packet(name.c_str(), name.c_str());
        if (error_flag) break;
      }
      // Reached after a failed packet too, since the break above leaves only the loop.
      close_outbound_and_areas(outbound, areas);
    }
    // Output still in the stdio buffer would be missing from the captured text.
    std::fflush(stdout);
    std::string out = ::ulvane::testing::captured_stdout();
    // A failure may only be pending, not printed. Adding it here lets a test find its MLP number
    // in the returned text either way.
    if (error_flag) out += pending_message_text();
    discard_message();
    return out;
  }

  // The copies in the outbound directory, by the node of the link they go to.
  std::vector<std::pair<int, testing::ReadMessage>> copies() const {
    std::vector<std::pair<int, testing::ReadMessage>> all;
    for (const std::string& name : testing::list_dir(dir / "out")) {
      // The lock file lies among the packets but is not one, and reading it as a packet would fail
      // the check below.
      if (name == "ulvane.lck") continue;
      ReadPacket p = testing::read_packet_file(testing::read_file(dir / ("out/" + name)));
      EXPECT_TRUE(p.clean && p.terminated) << name;
      for (const auto& m : p.messages) all.emplace_back(p.dest_node(), m);
    }
    return all;
  }

  // The name is that of the path below dir ("echo", "net", "bad"), not the area tag.
  std::vector<StoredMessage> stored(const char* name) const {
    return testing::read_area(dir / name, std::string_view(name) == "bad");
  }

  // Members, so that the files outlast toss() for copies() and stored(), and a test can change
  // setup before it tosses.
  testing::TempDir dir;
  ulvane::Setup setup;
};

// The MSGID depends on from_node alone, so two calls with the same node give the same one. Give
// packet_of() the same from_node, as it does not take the packet's sender from the message.
PacketMessage echomail(const std::string& tag, const std::string& seenby, int from_node = 100) {
  PacketMessage m;
  m.orig_node = from_node;
  m.text = "AREA:" + tag + "\r\x01MSGID: 2:250/" + std::to_string(from_node) +
           " 1234abcd\rHello\r * Origin: there (2:250/" + std::to_string(from_node) + ")\rSEEN-BY: " + seenby +
           "\r\x01PATH: 250/" + std::to_string(from_node) + "\r";
  return m;
}

std::string packet_of(const PacketMessage& m, int from_node = 100) {
  return PacketBuilder({2, 250, from_node, 0}, {2, 250, 200, 0}).message(m).terminator().bytes();
}

// The sender, 250/100, is linked to ECHO as well but gets no copy back. With 301 already in
// SEEN-BY only 300 is left, and with both there nothing goes out, so that case's null new_seenby
// is never used.
TEST(Toss, EchomailIsStoredAndGoesToTheLinksThatHaveNotSeenIt) {
  const struct {
    const char* seenby;
    std::set<int> copies_to;
    const char* new_seenby;
  } cases[] = {
      {"250/100", {300, 301}, "SEEN-BY: 250/100 200 300 301\r"},
      {"250/100 301", {300}, "SEEN-BY: 250/100 200 300 301\r"},
      {"250/100 300 301 999", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seenby);
    TossSystem s;
    std::string out = s.toss({packet_of(echomail("ECHO", c.seenby))});
    EXPECT_EQ(out.find("MLP"), std::string::npos) << out;

    std::set<int> to;
    for (const auto& [link, m] : s.copies()) {
      to.insert(link);
      // From us, the AREA line kept, the lines of this system added.
      EXPECT_EQ(m.orig_node, 200);
      EXPECT_EQ(m.dest_node, link);
      // rfind with position 0 can match only at the start, which makes this a test for a prefix.
      EXPECT_EQ(m.text.rfind("AREA:ECHO\r", 0), 0u);
      EXPECT_NE(m.text.find(c.new_seenby), std::string::npos) << m.text;
      // Our node is added as a bare 200, because it shares net 250 with the entry before it.
      EXPECT_NE(m.text.find("\x01PATH: 250/100 200\r"), std::string::npos) << m.text;
    }
    EXPECT_EQ(to, c.copies_to);

    // Stored once, without its AREA line, the kludge as control information.
    std::vector<StoredMessage> echo = s.stored("echo");
    // Holds for the case without copies too: storing does not depend on forwarding.
    ASSERT_EQ(echo.size(), 1u);
    EXPECT_EQ(echo[0].text.rfind("Hello\r", 0), 0u) << echo[0].text;
    EXPECT_EQ(echo[0].control, "\x01MSGID: 2:250/100 1234abcd");
    EXPECT_EQ(echo[0].dest[2], 200);
    EXPECT_TRUE(s.stored("bad").empty());
  }
}

TEST(Toss, EchomailThatCannotBeTakenIsKeptInTheBadArea) {
  const struct {
    const char* tag;
    int from_node;
    const char* line;
    // The literals are split after "\x01" because B, A and D are hex digits and would be read as
    // part of the escape. "FMPT" in the netmail test is split for the same reason.
    const char* kludge;
  } cases[] = {
      {"NOSUCH", 100, "MLP009", "\x01" "BADMAIL: unknown area; FROM 2:250/100.0"},
      {"ECHO", 999, "MLP024", "\x01" "BADMAIL: sender not linked; FROM 2:250/999.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TossSystem s;
    std::string out = s.toss({packet_of(echomail(c.tag, "250/999", c.from_node), c.from_node)});
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_NE(out.find("MLP030"), std::string::npos) << out;
    EXPECT_TRUE(s.copies().empty());
    EXPECT_TRUE(s.stored("echo").empty());
    std::vector<StoredMessage> bad = s.stored("bad");
    ASSERT_EQ(bad.size(), 1u);
    // Whole, its AREA line kept, and why it is there.
    EXPECT_EQ(bad[0].text.rfind(std::string("AREA:") + c.tag + "\r", 0), 0u) << bad[0].text;
    EXPECT_NE(bad[0].control.find(c.kludge), std::string::npos) << bad[0].control;
  }
}

// Both packets go through one toss(), so the second has to be recognised by the run that stored
// the first. Forwarding it again would make four copies instead of two.
TEST(Toss, ADuplicateIsNeitherStoredNorForwarded) {
  TossSystem s;
  s.setup.dupe_base.assign(s.dir / "dupes");
  std::string packet = packet_of(echomail("ECHO", "250/100"));
  std::string out = s.toss({packet, packet});
  EXPECT_NE(out.find("MLP029"), std::string::npos) << out;
  EXPECT_EQ(s.stored("echo").size(), 1u);
  EXPECT_EQ(s.copies().size(), 2u);  // one each for /300 and /301, from the first packet
}

// INTL names the destination first: "2:250/200 1:1/1" with FMPT 3 means from 1:1/1.3 to us.
// Without INTL the addresses come from the headers, and point 7 is added for the sysop.
TEST(Toss, NetmailIsAddressedByItsKludgesRoutedAndStored) {
  const struct {
    const char* name;
    std::string text;
    const char* to;
    std::vector<int> orig, dest;
    uint32_t attr;
    // For the sysop this is 200, our own node, because the link is our point and copies() reports
    // only the node.
    int copy_to;  // node of the link that gets it, 0 for none
    const char* copy_starts;
  } cases[] = {
      {"for us", "\x01INTL 2:250/200 1:1/1\r\x01" "FMPT 3\rHi\r", "Someone", {1, 1, 1, 3}, {2, 250, 200, 0},
       kPrivate, 0, ""},
      {"for a link", "\x01INTL 2:250/300 2:250/100\rHi\r", "Someone", {2, 250, 100, 0}, {2, 250, 300, 0},
       kPrivate | kInTransit | kSent, 300, "\x01INTL 2:250/300 2:250/100\rHi\r\x01Via"},
      {"for the sysop", "Hi\r", "Sysop", {2, 250, 100, 0}, {2, 250, 200, 7}, kPrivate | kInTransit | kSent, 200,
       "\x01TOPT 7\rHi\r\x01Via"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TossSystem s;
    PacketMessage m;
    m.to = c.to;
    m.text = c.text;
    std::string out = s.toss({packet_of(m)});
    EXPECT_EQ(out.find("MLP"), std::string::npos) << out;

    std::vector<StoredMessage> net = s.stored("net");
    // Netmail passed on to a link is stored here as well, not just mail for us.
    ASSERT_EQ(net.size(), 1u);
    EXPECT_EQ(std::vector<int>(net[0].orig, net[0].orig + 4), c.orig);
    EXPECT_EQ(std::vector<int>(net[0].dest, net[0].dest + 4), c.dest);
    EXPECT_EQ(net[0].attr, c.attr);
    EXPECT_EQ(net[0].control.find("INTL"), std::string::npos);  // the first INTL is not kept

    auto all = s.copies();
    ASSERT_EQ(all.size(), c.copy_to ? 1u : 0u);
    // Without a copy the list is empty and all[0] below would be out of bounds.
    if (!c.copy_to) continue;
    EXPECT_EQ(all[0].first, c.copy_to);
    EXPECT_EQ(all[0].second.text.rfind(c.copy_starts, 0), 0u) << all[0].second.text;
  }
}

}  // namespace
}  // namespace ulvane
