// The mailer's user owns the outbound directories that a run, as root, writes
// into. A symbolic link it puts where the run writes (a flow file, a bundle,
// a packet, a busy flag, the run lock) must never lead the run to another
// file: the run leaves the link alone, says so, keeps the mail staged, and
// hands it over once the link is gone.
#include <gtest/gtest.h>

#include <ctime>
#include <set>

#include "e2e/e2e_helpers.h"
#include "testing/zip_builder.h"

namespace ulvane::testing {
namespace {

const PacketAddress kLink{2, 250, 100, 0};
const PacketAddress kMe{2, 250, 300, 0};

// A packet of ours for 2:250/100, as a run stages it in out/.
std::string staged_packet(int id) {
  PacketMessage m;
  m.orig_node = 300, m.dest_node = 100;
  m.from = "Sysop", m.subject = "Test";
  m.text = echomail_text("TEST", "id=" + std::to_string(id), "250/100 300", "250/300", "2:250/300");
  return PacketBuilder(kMe, kLink).message(m).terminator().bytes();
}

std::string refused(const std::string& path) {
  return "BSO013 " + path + " is a symbolic link, the run does not follow it and leaves it alone\n";
}

// The ids of the messages that the Binkley outbound would send.
std::set<int> sent_ids(const Scratch& s) {
  std::set<int> ids;
  for (const ReadPacket& p : read_binkley_outbound(s.path("bso")).packets) {
    for (const ReadMessage& m : p.messages) {
      for (int id : ids_in(m.text)) ids.insert(id);
    }
  }
  return ids;
}

TEST(Hostile, SymbolicLinksWhereTheRunWritesAreNotFollowed) {
  const std::string packet = staged_packet(1);
  const std::string zip = zip_archive({{"secret.txt", "not for the link's eyes"}});
  struct Case {
    const char* what;
    const char* lines;    // of ULVANE.CFG
    const char* link;     // the symbolic link, under the scratch directory
    std::string outside;  // what it points to
    const char* line;     // the line that refuses it: BSO013, else this one
    int exit_code;
  };
  const Case cases[] = {
      {"a flow file", "", "bso/00fa0064.flo", "^/etc/passwd\n", nullptr, 255},
      {"a flow file of another flavour", "", "bso/00fa0064.hlo", "", nullptr, 255},
      {"a bundle", "App Ulvane Pack 2:250/100 zip\n", "bso/000000c8.mo0", zip, nullptr, 255},
      {"a packet in the link's directory", "", "bso/0123abcd.pkt", "someone's file", nullptr, 255},
      {"a busy flag", "", "bso/00fa0064.bsy", "1073741824\n", nullptr, 255},
      {"the run lock", "", "out/ulvane.lck", "someone's file",
       "EFL001 Failed to open file out/ulvane.lck in mode a - errno is 40, ", 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    s.config(std::string("App Ulvane BinkleyOutbound bso\n") + c.lines + "EchoArea TEST areas/test -0 2:250/100\n");
    make_dirs(s.path("bso"));
    make_dirs(s.path("outside"));
    write_file(s.path("out/0123ABCD.PKT"), packet);
    write_file(s.path("outside/file"), c.outside);
    ASSERT_EQ(symlink(s.path("outside/file").c_str(), s.path(c.link).c_str()), 0);

    RunResult r = s.toss();
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    const std::string line = c.line ? c.line : refused(s.path(c.link));
    EXPECT_NE(r.out.find("\n" + line), std::string::npos) << r.out;
    EXPECT_EQ(read_file(s.path("outside/file")), c.outside);
    EXPECT_EQ(list_dir(s.path("outside")), std::vector<std::string>{"file"});
    // Still staged, whole, and nothing of it in the Binkley outbound.
    EXPECT_EQ(read_file(s.path("out/0123ABCD.PKT")), packet);
    EXPECT_EQ(list_dir(s.path("bso")).size(), std::string(c.link).starts_with("bso/") ? 1u : 0u);

    ASSERT_EQ(unlink(s.path(c.link).c_str()), 0);
    r = s.toss();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("\nBSO002 1 packets for 2:250/100.0 handed to "), std::string::npos) << r.out;
    EXPECT_EQ(read_binkley_outbound(s.path("bso")).problems, "");
    EXPECT_EQ(sent_ids(s), std::set<int>{1});
    EXPECT_EQ(read_file(s.path("outside/file")), c.outside);
  }
}

// A staged packet name in out/ that leads elsewhere: the start of a run would
// cut back what follows its terminator, and the hand-over would send or
// bundle it.
TEST(Hostile, AStagedPacketThatIsASymbolicLinkIsNotHandedOver) {
  for (const char* lines : {"", "App Ulvane Pack 2:250/100 zip\n"}) {
    SCOPED_TRACE(lines);
    Scratch s;
    s.config(std::string("App Ulvane BinkleyOutbound bso\n") + lines + "EchoArea TEST areas/test -0 2:250/100\n");
    make_dirs(s.path("outside"));
    const std::string outside = staged_packet(1) + "bytes behind the end";
    write_file(s.path("outside/file"), outside);
    ASSERT_EQ(symlink(s.path("outside/file").c_str(), s.path("out/0123ABCD.PKT").c_str()), 0);
    RunResult r = s.toss();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("\n" + refused("out/0123ABCD.PKT")), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("ULV011"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(s.path("outside/file")), outside);
    EXPECT_TRUE(sent_ids(s).empty());
    EXPECT_EQ(s.outbound_files(), std::vector<std::string>{"0123ABCD.PKT"});

    // Made a file of its own, it is cut back and goes.
    ASSERT_EQ(unlink(s.path("out/0123ABCD.PKT").c_str()), 0);
    ASSERT_EQ(rename(s.path("outside/file").c_str(), s.path("out/0123ABCD.PKT").c_str()), 0);
    r = s.toss();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("\nULV011 Outbound packet out/0123ABCD.PKT had 20 bytes after its end, cut back\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(sent_ids(s), std::set<int>{1});
    EXPECT_TRUE(s.outbound_files().empty());
  }
}

// Packets are named by the second: a run of the same second finds the name
// of a packet it would append to. Under a frozen clock two runs take the same
// names; the second finds a link in place of the first one's packet.
TEST(Hostile, APacketToAppendToThatIsASymbolicLinkIsPassedOver) {
  if (faketime_library().empty()) GTEST_SKIP() << "faketime is not installed";
  Scratch s;
  s.config("EchoArea TEST areas/test -0 2:250/100 2:250/200\n");
  auto toss_at_noon = [&](int id) {
    PacketMessage m;
    m.orig_node = 200, m.dest_node = 300;
    m.from = "Joe", m.subject = "Test";
    m.text = echomail_text("TEST", "id=" + std::to_string(id), "250/200", "250/200", "2:250/200");
    s.inbound("a.pkt", PacketBuilder({2, 250, 200, 0}, kMe).message(m).terminator().bytes());
    return run_at_frozen_time(s, "2026-12-16 12:00:00", {"-pin/*.pkt"});
  };
  RunResult r = toss_at_noon(1);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::vector<std::string> first = s.outbound_files();
  ASSERT_EQ(first.size(), 1u);
  const std::string name = first[0];
  // Bytes behind its end, which the start of a run would cut back.
  make_dirs(s.path("outside"));
  const std::string outside = read_file(s.path("out/" + name)) + "tail";
  write_file(s.path("outside/file"), outside);
  ASSERT_EQ(unlink(s.path("out/" + name).c_str()), 0);
  ASSERT_EQ(symlink(s.path("outside/file").c_str(), s.path("out/" + name).c_str()), 0);

  r = toss_at_noon(2);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("\n" + refused("out/" + name)), std::string::npos) << r.out;
  EXPECT_EQ(read_file(s.path("outside/file")), outside);
  // The message went into a packet of its own.
  std::vector<std::string> now = s.outbound_files();
  ASSERT_EQ(now.size(), 2u) << ::testing::PrintToString(now);
  std::string other = now[0] == name ? now[1] : now[0];
  ReadPacket p = read_packet_file(read_file(s.path("out/" + other)));
  EXPECT_TRUE(p.clean && p.terminated);
  ASSERT_EQ(p.messages.size(), 1u);
  EXPECT_EQ(ids_in(p.messages[0].text), std::vector<int>{2});
}

}  // namespace
}  // namespace ulvane::testing
