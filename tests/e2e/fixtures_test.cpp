// Real packets written by other FidoNet software, read in place from the
// shared fixtures: tossed, stored and forwarded as a sysop would see them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "e2e/e2e_helpers.h"

namespace ulvane::testing {
namespace {

// Where the real packets are looked for, and who said so.
struct FixturesPlace {
  // The directory is only named here; SetUp checks that it exists, and fixture() builds file paths
  // from it.
  std::string dir;
  // Goes into the skip or failure message, so the reader learns which setting to correct.
  std::string named_by;
  bool asked_for = false;  // named in the environment: missing is a failure, not a skip
};

// The environment first (ULVANE_FIXTURES, the shared fixtures above the packets,
// is the older name), then the directory the build was configured with.
FixturesPlace fixtures_place() {
  // getenv gives null for an unset variable, and the second test treats one set to the empty
  // string the same way, so both fall through to the next source.
  const char* real = std::getenv("ULVANE_REAL_FIXTURES");
  if (real && *real) return {real, "ULVANE_REAL_FIXTURES", true};
  const char* shared = std::getenv("ULVANE_FIXTURES");
  // This variable names the parent directory, so the subdirectory is appended: /data becomes
  // /data/fidonet-real.
  if (shared && *shared) return {std::string(shared) + "/fidonet-real", "ULVANE_FIXTURES", true};
  return {ULVANE_REAL_FIXTURES_DIR,
          "the build's ULVANE_REAL_FIXTURES: shared/fixtures/fidonet-real beside the source tree "
          "unless configured otherwise",
          false};
}

// The packets are read in place and never copied into the repository, so a
// clone without shared/ beside it skips these tests and says how to run them.
class RealPackets : public ::testing::Test {
 protected:
  void SetUp() override {
    FixturesPlace place = fixtures_place();
    // False for a missing path and also for one that is a plain file, so both end in the message
    // below.
    if (std::filesystem::is_directory(place.dir)) return;
    std::string why = "no real packets in " + place.dir + " (" + place.named_by +
                      "). They are other software's files under other licences, so they are never copied into "
                      "the repository; CI has shared/ beside the checkout. To run these tests, set "
                      "ULVANE_REAL_FIXTURES=/path/to/fidonet-real or configure with "
                      "-DULVANE_REAL_FIXTURES=/path/to/fidonet-real.";
    // FAIL returns from SetUp, so the skip below is not reached, and after either of them
    // GoogleTest does not run the test body.
    if (place.asked_for) FAIL() << why;
    GTEST_SKIP() << why;
  }
};

// Looks the directory up again on each call, with the same precedence as SetUp. An empty result
// counts as a missing fixture, but the check is not fatal: the caller still gets the empty string
// and goes on with it.
std::string fixture(const std::string& name) {
  std::string path = fixtures_place().dir + "/" + name;
  std::string bytes = read_file(path);
  EXPECT_FALSE(bytes.empty()) << "missing fixture " << path;
  return bytes;
}

// The areas text is appended as it is, so each of its lines must bring its own newline; an empty
// text leaves a system with netmail only. Netmail is stored under net, where the tests below read
// it back.
std::string config_for(const std::string& address, const std::string& areas) {
  return "Address " + address + "\nApp Ulvane Outbound out/\nNetArea NETMAIL net -$\n" + areas;
}

// The net/node pairs of the lines of a text that begin with prefix.
std::vector<std::pair<int, int>> entries(const std::string& text, const std::string& prefix) {
  std::vector<std::pair<int, int>> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line, '\r')) {
    // rfind with position 0 can match only at the start of the line, so a prefix in the middle of
    // a line does not count.
    if (line.rfind(prefix, 0) != 0) continue;
    std::istringstream words(line.substr(prefix.size()));
    std::string w;
    // The net carries over from word to word but starts afresh on each line: "466/4 5 5020/1"
    // gives 466/4, 466/5 and 5020/1. A line that opened with a bare node would get net 0.
    int net = 0;
    while (words >> w) {
      size_t slash = w.find('/');
      if (slash != std::string::npos) {
        net = std::stoi(w.substr(0, slash));
        w = w.substr(slash + 1);
      }
      out.emplace_back(net, std::stoi(w));
    }
  }
  return out;
}

// The text of the only message of a packet file.
std::string first_text(const std::string& packet) { return read_packet_file(packet).messages.at(0).text; }

TEST_F(RealPackets, GatedEchomailIsStoredAndForwardedWithExtendedLists) {
  Scratch s;
  s.config(config_for("2:466/4", "EchoArea RU.LINUX.CHAINIK areas/chainik -$ 2:466/50 2:466/1\n"), false);
  std::string packet = fixture("igorgoroun-FTNPacket/Echomail/57B435B7.PKT");
  s.inbound("57b435b7.pkt", packet);
  RunResult r = s.toss();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(list_dir(s.path("in")).empty());

  std::string original = first_text(packet);
  ReadPacket out = s.packet_for(2, 466, 1);
  ASSERT_EQ(out.messages.size(), 1u);
  std::string copy = out.messages[0].text;
  // The leading CR ties the match to the start of a line; adding 1 keeps that CR in the part that
  // must come through byte for byte.
  size_t seenby = original.find("\rSEEN-BY:") + 1;
  EXPECT_EQ(copy.substr(0, seenby), original.substr(0, seenby));

  // The copy must list the original's nodes plus the receiving link and our own address, each
  // added only if absent. Only the expected side is sorted, so the copy passes only if the tosser
  // wrote its list in order.
  auto expected = entries(original, "SEEN-BY: ");
  for (auto added : {std::pair{466, 1}, std::pair{466, 4}}) {
    if (std::find(expected.begin(), expected.end(), added) == expected.end()) expected.push_back(added);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(copy, "SEEN-BY: "), expected);
  // Unlike the seen-bys, the path is a sequence of hops: its order is kept and our address comes
  // last, even if it already occurs earlier.
  auto path = entries(original, "\x01PATH: ");
  path.emplace_back(466, 4);
  EXPECT_EQ(entries(copy, "\x01PATH: "), path);
  for (const auto& line : {std::string("SEEN-BY: "), std::string("\x01PATH: ")}) {
    std::istringstream lines(copy);
    std::string l;
    while (std::getline(lines, l, '\r')) {
      if (l.rfind(line, 0) == 0) {
        // The limit counts what follows the prefix and leaves out the CR that getline removed, so
        // a SEEN-BY line may have 9 + 68 = 77 characters.
        EXPECT_LE(l.size(), line.size() + 68u) << l;
      }
    }
  }

  auto stored = read_area(s.path("areas/chainik"), true);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(stored[0].control.find("\x01MSGID: <1187505656@ddt.demos.su> 9eee16"), std::string::npos);
  EXPECT_EQ(stored[0].fts_date, "17 Aug 16  12:50:41");
  EXPECT_EQ(stored[0].orig[1], 5020);  // from the origin line, not the packet
}

TEST_F(RealPackets, SeveralEchomailsOfOnePacket) {
  Scratch s;
  s.config(config_for("2:466/4", "EchoArea PUSHKIN.LOCAL areas/pushkin 2:466/50\n"
                                  "EchoArea CRIMEA.TALK areas/crimea -$ 2:466/50\n"),
           false);
  s.inbound("57b44611.pkt", fixture("igorgoroun-FTNPacket/Echomail/57B44611.PKT"));
  s.inbound("57b436ea.pkt", fixture("igorgoroun-FTNPacket/Echomail/57B436EA.PKT"));
  RunResult r = s.toss();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // Both packets together: four messages for PUSHKIN.LOCAL and one for CRIMEA.TALK.
  EXPECT_NE(r.out.find("processed 5 messages"), std::string::npos);
  auto pushkin = read_area(s.path("areas/pushkin"), false);
  ASSERT_EQ(pushkin.size(), 5u);  // the high-water message and four messages
  EXPECT_EQ(pushkin[4].orig[3], 3);  // 2:5020/2141.3, from the origin line
  EXPECT_EQ(read_area(s.path("areas/crimea"), true).size(), 1u);
}

TEST_F(RealPackets, LargeEchomailIsTheSameWithAnyWindow) {
  std::string packet = fixture("igorgoroun-FTNPacket/Echomail/58c30f20.PKT");
  std::string original = first_text(packet);
  std::vector<std::string> copies, stored_texts;
  // Each size gets a fresh scratch system, so the three results are independent and can be
  // compared afterwards.
  for (const char* b : {"-b1500", "-b20000", "-b200000"}) {
    SCOPED_TRACE(b);
    Scratch s;
    // The sending point gets no copy back; 2:466/5 gets one.
    s.config(config_for("2:466/4", "EchoArea SNAKE.LOCAL areas/snake -$ 2:466/4.2 2:466/5\n"), false);
    s.inbound("58c30f20.pkt", packet);
    RunResult r = s.toss({b});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(s.outbound_files().size(), 1u);
    ReadPacket out = s.packet_for(2, 466, 5);
    ASSERT_EQ(out.messages.size(), 1u);
    copies.push_back(out.messages[0].text);
    auto stored = read_area(s.path("areas/snake"), true);
    ASSERT_EQ(stored.size(), 1u);
    stored_texts.push_back(stored[0].text);
  }
  size_t seenby = original.find("\rSEEN-BY:") + 1;
  EXPECT_EQ(copies[0].substr(0, seenby), original.substr(0, seenby));
  // Compared to the very end, so nothing may follow the PATH line. The bare 5 takes its net from
  // the entry before it and means 466/5.
  EXPECT_EQ(copies[0].substr(seenby), "SEEN-BY: 466/4 5\r\x01PATH: 466/4\r");
  for (size_t i = 1; i < copies.size(); ++i) {
    // A plain truth check keeps a mismatch from printing two texts of this size.
    EXPECT_TRUE(copies[i] == copies[0]);
    EXPECT_TRUE(stored_texts[i] == stored_texts[0]);
  }
  // The stored text is the packet's, behind the AREA line and the kludges.
  EXPECT_EQ(stored_texts[0], original.substr(original.size() - stored_texts[0].size()));
  // Needed beside the comparison above, which a truncated or even empty stored text would also
  // pass, being a tail of the original too.
  EXPECT_GT(stored_texts[0].size(), 134000u);
}

TEST_F(RealPackets, NetmailFromAPointIsRoutedByItsKludges) {
  Scratch s;
  // The area serves only to make 2:466/466 a link, so that there is somewhere to route the
  // netmail.
  s.config(config_for("2:466/4", "EchoArea X x 2:466/466\n"), false);
  std::string packet = fixture("igorgoroun-FTNPacket/Netmail/829b1952.pkt");
  s.inbound("829b1952.pkt", packet);
  RunResult r = s.toss();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  ReadPacket out = s.packet_for(2, 466, 466);
  ASSERT_EQ(out.messages.size(), 1u);
  std::string original = first_text(packet);
  EXPECT_EQ(out.messages[0].text.substr(0, original.size()), original);
  // The 28 characters are exactly the length of the expected string; whatever the Via line holds
  // after the address is not compared.
  EXPECT_EQ(out.messages[0].text.substr(original.size(), 28), "\x01Via Ulvane 0.31, 2:466/4.0 ");
  auto stored = read_area(s.path("net"), true);
  ASSERT_EQ(stored.size(), 1u);
  // The four numbers are zone, net, node and point, so this is 2:466/466.2820: the packet goes to
  // the node while the stored message keeps the point.
  EXPECT_EQ((std::vector<int>{stored[0].dest[0], stored[0].dest[1], stored[0].dest[2], stored[0].dest[3]}),
            (std::vector<int>{2, 466, 466, 2820}));
  EXPECT_EQ((std::vector<int>{stored[0].orig[0], stored[0].orig[1], stored[0].orig[2], stored[0].orig[3]}),
            (std::vector<int>{2, 466, 4, 2}));
  EXPECT_EQ(stored[0].attr, 0x0029u);
}

TEST_F(RealPackets, NetmailToAPointOfOursWaitsUnlessThePointIsALink) {
  for (bool linked : {true, false}) {
    SCOPED_TRACE(linked);
    Scratch s;
    // Without the area line the point is not a link of the configuration; the rest of the setup is
    // the same in both rounds.
    s.config(config_for("2:466/4", linked ? "EchoArea X x 2:466/4.1\n" : ""), false);
    s.inbound("bfa8ada7.pkt", fixture("igorgoroun-FTNPacket/Netmail/bfa8ada7.pkt"));
    RunResult r = s.toss();
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out.find("MLP026"), std::string::npos);
    // Only the outbound differs between the rounds; the message is stored with its point number in
    // both.
    EXPECT_EQ(s.outbound_files().size(), linked ? 1u : 0u);
    auto stored = read_area(s.path("net"), true);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].dest[3], 1);
  }
}

TEST_F(RealPackets, OtherTossersPacketsFromAnotherNetwork) {
  Scratch s;
  s.config(config_for("1:99/200", "EchoArea FIDOTEST areas/fidotest 1:99/100\n"), false);
  s.inbound("46926700.pkt", fixture("ftnpl-FTN-Packet/46926700.pkt"));
  s.inbound("46984d00.pkt", fixture("ftnpl-FTN-Packet/46984d00.pkt"));
  RunResult r = s.toss({"-rin/*.bad"});
  // Setting one of the packets aside does not make the run fail.
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto stored = read_area(s.path("net"), true, 1);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].attr, 0x0001u);
  EXPECT_EQ(stored[0].control, "\x01MSGID: 1:99/100.0 46926700");
  // The echomail carries no SEEN-BY line: the packet is set aside, not lost.
  EXPECT_NE(r.out.find("MLP016 No seenbys in message\nMLP007 Error occurred in message number 1\n"),
            std::string::npos);
  // The whole directory is compared: the netmail packet is gone after its toss, and the echomail
  // packet remains under its new extension.
  EXPECT_EQ(list_dir(s.path("in")), std::vector<std::string>{"46984d00.bad"});
}

}  // namespace
}  // namespace ulvane::testing
