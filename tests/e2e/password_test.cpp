// Packet passwords ("App Ulvane Password"): a packet from a link with a
// password is tossed only when its header carries it, and packets to such a
// link carry it. The password itself never appears in the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "e2e/e2e_helpers.h"

namespace ulvane::testing {
namespace {

const std::string kPasswords =
    "App Ulvane Password 2:250/100 SeCrEt\n"
    "App Ulvane Password 2:250/200 OUT12345\n";
const std::string kArea = "EchoArea ECHO areas/echo 2:250/100 2:250/200 2:250/201\n";

// An echomail packet from sender to this system whose header's password field holds password.
std::string packet_from(const PacketAddress& sender, const std::string& password) {
  PacketMessage m;
  m.orig_node = sender.node, m.dest_node = 300;
  std::string origin = "2:250/" + std::to_string(sender.node);
  m.text = echomail_text("ECHO", "id=1", "250/" + std::to_string(sender.node), "250/" + std::to_string(sender.node),
                         origin);
  std::string bytes = PacketBuilder(sender, {2, 250, 300, 0}).message(m).terminator().bytes();
  std::string field = password;
  field.resize(8, '\0');
  bytes.replace(26, 8, field);
  return bytes;
}

// Messages of the echomail area that carry an id (the high-water message carries none).
size_t stored_messages(const Scratch& s) {
  size_t count = 0;
  if (!exists(s.path("areas/echo"))) return 0;
  for (const auto& m : read_area(s.path("areas/echo"), false)) count += ids_in(m.text).size();
  return count;
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

TEST(Passwords, APacketFromALinkWithAPasswordMustCarryIt) {
  struct Case {
    const char* what;
    PacketAddress sender;
    std::string password;
    bool rename;
    std::string line;  // empty: tossed
  } cases[] = {
      {"right", {2, 250, 100, 0}, "SeCrEt", true, ""},
      {"letter case differs", {2, 250, 100, 0}, "secret", true, ""},
      {"wrong", {2, 250, 100, 0}, "Xq7Zz", true,
       "PKT002 Packet in/a.pkt from 2:250/100.0 carries a wrong password, it is not tossed\n"},
      {"wrong, without -r", {2, 250, 100, 0}, "Xq7Zz", false,
       "PKT002 Packet in/a.pkt from 2:250/100.0 carries a wrong password, it is not tossed\n"},
      {"missing", {2, 250, 100, 0}, "", true,
       "PKT003 Packet in/a.pkt from 2:250/100.0 carries no password though one is required, it is not tossed\n"},
      {"header without a zone", {0, 250, 100, 0}, "Xq7Zz", true,
       "PKT002 Packet in/a.pkt from 0:250/100.0 carries a wrong password, it is not tossed\n"},
      {"a link without a password line", {2, 250, 201, 0}, "", true, ""},
      {"a link without a password line, any field", {2, 250, 201, 0}, "Xq7Zz", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    s.config(kPasswords + kArea);
    std::string packet = packet_from(c.sender, c.password);
    if (c.sender.zone == 0) packet.replace(34, 2, std::string(2, '\0'));
    s.inbound("a.pkt", packet);
    RunResult r = s.toss(c.rename ? std::vector<std::string>{"-rin/*.bad"} : std::vector<std::string>{});
    EXPECT_EQ(lowered(r.out).find("secret"), std::string::npos) << r.out;
    EXPECT_EQ(lowered(r.out).find("xq7zz"), std::string::npos) << r.out;
    if (c.line.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.out;
      EXPECT_EQ(stored_messages(s), 1u);
      EXPECT_EQ(s.outbound_files().size(), 2u);  // the two other links
      EXPECT_TRUE(list_dir(s.path("in")).empty());
      continue;
    }
    // Set aside whole, nothing of it stored or forwarded, no message counted.
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("MLP007"), std::string::npos) << r.out;
    EXPECT_EQ(stored_messages(s), 0u);
    EXPECT_TRUE(s.outbound_files().empty());
    std::string kept = c.rename ? "a.bad" : "a.pkt";
    EXPECT_EQ(list_dir(s.path("in")), std::vector<std::string>{kept});
    EXPECT_EQ(read_file(s.path("in/" + kept)), packet);
    if (c.rename) {
      EXPECT_EQ(r.exit_code, 0) << r.out;
    } else {
      EXPECT_EQ(r.exit_code, 255);
      ASSERT_GE(r.out.size(), c.line.size());
      EXPECT_EQ(r.out.substr(r.out.size() - c.line.size()), c.line);  // the last line
    }
  }
}

// The 58-byte headers of the packets a run writes, by destination node.
std::map<int, std::string> headers_by_node(const Scratch& s) {
  std::map<int, std::string> headers;
  for (const ReadPacket& p : s.outbound_packets()) headers[p.dest_node()] = p.header;
  return headers;
}

TEST(Passwords, PacketsToALinkWithAPasswordCarryIt) {
  std::map<int, std::string> with, without;
  for (bool passwords : {true, false}) {
    Scratch s;
    s.config(passwords ? kPasswords + kArea : kArea);
    LocalMessage m;
    m.control = "\x01MSGID: 2:250/300 1";
    m.text = "Hello\r--- x\r * Origin: here (2:250/300)\r";
    write_messages(s.path("areas/echo"), false, true, {m});
    RunResult r = s.run({"-pin/*.pkt"});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    (passwords ? with : without) = headers_by_node(s);
  }
  ASSERT_EQ(with.size(), 3u);
  ASSERT_EQ(without.size(), 3u);
  const std::map<int, std::string> fields{
      {100, std::string("SeCrEt\0\0", 8)}, {200, "OUT12345"}, {201, std::string(8, '\0')}};
  for (const auto& [node, field] : fields) {
    SCOPED_TRACE(node);
    EXPECT_EQ(with[node].substr(26, 8), field);
    EXPECT_EQ(without[node].substr(26, 8), std::string(8, '\0'));
    // All else as without the lines, but the time the packet was made.
    std::string a = with[node], b = without[node];
    for (std::string* h : {&a, &b}) h->replace(4, 12, 12, '\0'), h->replace(26, 8, 8, '\0');
    EXPECT_EQ(a, b);
  }
}

}  // namespace
}  // namespace ulvane::testing
