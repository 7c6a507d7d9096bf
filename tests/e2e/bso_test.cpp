// Packets handed to a Binkley-style outbound ("App Ulvane BinkleyOutbound"):
// the places and flavours of links, busy flags, ARCmail bundles.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <set>

#include "e2e/e2e_helpers.h"

namespace ulvane::testing {
namespace {

const PacketAddress kLink{2, 250, 100, 0};
const PacketAddress kMe{2, 250, 300, 0};

const char kBinkley[] = "App Ulvane BinkleyOutbound bso\n";

PacketMessage echo(int id) {
  PacketMessage m;
  m.orig_net = 250, m.orig_node = 100, m.dest_net = 250, m.dest_node = 300;
  m.to = "All", m.from = "Joe Sender", m.subject = "Test";
  m.text = echomail_text("TEST", "id=" + std::to_string(id), "250/100", "250/100");
  return m;
}

void inbound_echo(Scratch& s, const std::string& name, int id) {
  s.inbound(name, PacketBuilder(kLink, kMe).message(echo(id)).terminator().bytes());
}

std::string address_of(const ReadPacket& p) {
  return std::to_string(p.dest_zone()) + ":" + std::to_string(p.dest_net()) + "/" + std::to_string(p.dest_node()) +
         "." + std::to_string(p.dest_point());
}

// (link, id) of every message the Binkley outbound would send.
std::set<std::pair<std::string, int>> sent(const BinkleyOutbound& b) {
  std::set<std::pair<std::string, int>> copies;
  for (const ReadPacket& p : b.packets) {
    for (const ReadMessage& m : p.messages) {
      for (int id : ids_in(m.text)) copies.insert({address_of(p), id});
    }
  }
  return copies;
}

bool has_line(const std::string& out, const std::string& start) { return out.find("\n" + start) != std::string::npos; }

TEST(BinkleyOutbound, EachLinkHasItsPlaceAndFlavour) {
  struct Case {
    const char* link;     // as the area line names it
    const char* flavour;  // keyword of its Flavour line, or none
    const char* flow;     // its flow file, under the scratch directory
    const char* address;  // the packet's destination
  };
  const Case cases[] = {
      {"2:250/200", nullptr, "bso/00fa00c8.flo", "2:250/200.0"},
      {"2:250/201", "normal", "bso/00fa00c9.flo", "2:250/201.0"},
      {"2:250/202", "crash", "bso/00fa00ca.clo", "2:250/202.0"},
      {"2:250/203", "hold", "bso/00fa00cb.hlo", "2:250/203.0"},
      {"2:250/204", "direct", "bso/00fa00cc.dlo", "2:250/204.0"},
      {"2:250/205", "immediate", "bso/00fa00cd.ilo", "2:250/205.0"},
      {"1:100/1", nullptr, "bso.001/00640001.flo", "1:100/1.0"},
      {"4096:1/2", "crash", "bso.1000/00010002.clo", "4096:1/2.0"},
      {"2:250/300.7", nullptr, "bso/00fa012c.pnt/00000007.flo", "2:250/300.7"},
      {"3:5/6.17", "hold", "bso.003/00050006.pnt/00000011.hlo", "3:5/6.17"},
  };
  std::string config = kBinkley;
  std::string area = "EchoArea TEST areas/test -0 2:250/100";
  for (const Case& c : cases) {
    area += std::string(" ") + c.link;
    if (c.flavour) config += std::string("App Ulvane Flavour ") + c.link + " " + c.flavour + "\n";
  }
  Scratch s;
  s.config(config + area + "\n");
  inbound_echo(s, "a.pkt", 1);
  RunResult r = s.toss();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(s.outbound_files().empty()) << "left staged";

  BinkleyOutbound b = read_binkley_outbound(s.path("bso"));
  EXPECT_EQ(b.problems, "");
  EXPECT_TRUE(b.busy_flags.empty());
  ASSERT_EQ(b.entries.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    std::string flow = s.path(c.flow);
    std::string listed = read_file(flow);
    // One line, "^" and the absolute path of a packet in the flow file's directory.
    std::string directory = flow.substr(0, flow.rfind('/') + 1);
    ASSERT_EQ(listed.substr(0, directory.size() + 1), "^" + directory) << listed;
    std::string packet = listed.substr(1, listed.size() - 2);
    EXPECT_EQ(listed.back(), '\n');
    EXPECT_EQ(packet.size(), directory.size() + 12);
    EXPECT_EQ(packet.substr(packet.size() - 4), ".pkt");
    ReadPacket p = read_packet_file(read_file(packet));
    EXPECT_TRUE(p.clean && p.terminated);
    EXPECT_EQ(address_of(p), c.address);
    ASSERT_EQ(p.messages.size(), 1u);
    EXPECT_EQ(ids_in(p.messages[0].text), std::vector<int>{1});
    EXPECT_TRUE(has_line(r.out, std::string("BSO002 1 packets for ") + c.address + " handed to " + flow + "\n"))
        << r.out;
  }
}

// A process id that no process has any more.
int gone_pid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

TEST(BinkleyOutbound, BusyFlags) {
  struct Case {
    const char* name;
    std::string text;  // of the flag of 2:250/200
    std::string line;  // that the run prints for it
  };
  const std::string flag = "bso/00fa00c8.bsy";
  const std::string dead = std::to_string(gone_pid());
  const Case cases[] = {
      {"held by a live process", std::to_string(getpid()) + "\n", "BSO003 Link 2:250/200.0 is busy ("},
      // Removed at the start, before the hand-over needs it.
      {"left by a run that is gone", dead + "\n", "BSO014 Busy flag "},
      // Not as a run of ours writes it: taken over only when the link is needed.
      {"left by a process that is gone, in another format", " " + dead + "\r\n", "BSO004 Busy flag "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    s.config(std::string(kBinkley) + "EchoArea TEST areas/test -0 2:250/100 2:250/200 2:250/201\n");
    make_dirs(s.path("bso"));
    write_file(s.path(flag), c.text);
    inbound_echo(s, "a.pkt", 1);
    RunResult r = s.toss();
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const std::set<std::pair<std::string, int>> both = {{"2:250/200.0", 1}, {"2:250/201.0", 1}};
    if (c.line.starts_with("BSO003")) {
      EXPECT_TRUE(has_line(r.out, c.line + s.path(flag) + "), its 1 packets stay in the outbound for a later run\n"))
          << r.out;
      // The flag is the holder's: untouched. Its packet waits in out/, the other link's went.
      EXPECT_EQ(read_file(s.path(flag)), c.text);
      ASSERT_EQ(s.outbound_packets().size(), 1u);
      EXPECT_EQ(address_of(s.outbound_packets()[0]), "2:250/200.0");
      BinkleyOutbound b = read_binkley_outbound(s.path("bso"));
      EXPECT_EQ(b.problems, "");
      EXPECT_EQ(sent(b), (std::set<std::pair<std::string, int>>{{"2:250/201.0", 1}}));

      // Released: the next run, with nothing inbound, hands the packet over first.
      std::remove(s.path(flag).c_str());
      r = s.toss();
      ASSERT_EQ(r.exit_code, 0) << r.out;
      EXPECT_TRUE(has_line(r.out, "BSO002 1 packets for 2:250/200.0")) << r.out;
    } else {
      const char* what = c.line.starts_with("BSO014") ? " of a run that is gone was removed\n"
                                                      : " of a process that is gone was taken over\n";
      EXPECT_TRUE(has_line(r.out, c.line + s.path(flag) + what)) << r.out;
    }
    EXPECT_TRUE(s.outbound_files().empty());
    BinkleyOutbound b = read_binkley_outbound(s.path("bso"));
    EXPECT_EQ(b.problems, "");
    EXPECT_TRUE(b.busy_flags.empty());  // each run let go of the flags it took
    EXPECT_EQ(sent(b), both);
  }
}

// A run killed while it held a link's flag must not keep binkd from calling
// the link until a run happens to have mail for it: every run begins by
// removing what runs of ours left, and nothing else.
TEST(BinkleyOutbound, WhatKilledRunsLeftGoesAtTheStart) {
  const std::string dead = std::to_string(gone_pid());
  const std::string live = std::to_string(getpid());
  struct Entry {
    std::string name;  // under the scratch directory
    std::string text;
    bool goes;
  };
  const Entry entries[] = {
      {"bso/00fa00c8.bsy", dead + "\n", true},
      {"bso.001/00640001.bsy", dead + "\n", true},
      {"bso/00fa012c.pnt/00000007.bsy", dead + "\n", true},
      {"bso/00fa00c9.bsy", live + "\n", false},             // its holder runs
      {"bso/00fa00ca.bsy", " " + dead + "\n", false},        // not as ours are written
      {"bso/00fa00cb.bsy", dead + "\nbinkd\n", false},
      {"bso/00fa00cc.bsy", "", false},                       // being written
      {"bso/.00fa00c8.bsy." + dead, dead + "\n", true},     // a flag being made
      {"bso/.00fa00c9.bsy." + live, live + "\n", false},
      {"bso/00fa00c8.bsy." + dead + ".stale", "1\n", true},  // a stale flag being removed
      {"bso/00fa00c8.bsy." + live + ".stale", "1\n", false},
      {"bso/.0000ff9c.fr0.new", "half a bundle", false},      // the link's bundle writer's
      {"bso/00fa00cd.flo", "", false},
      {"out/.0123ABCD.PKT.new", "half a packet", true},
      {"out/.0123abcd.PKT.new", "another's", false},
      {"elsewhere/00fa00c8.bsy", dead + "\n", false},       // not in the outbound
  };
  Scratch s;
  s.config(std::string(kBinkley) + "EchoArea TEST areas/test -0 2:250/100\n");
  for (const Entry& e : entries) {
    make_dirs(s.path(e.name.substr(0, e.name.rfind('/'))));
    write_file(s.path(e.name), e.text);
  }
  RunResult r = s.toss();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_NE(exists(s.path(e.name)), e.goes);
    if (!e.goes) {
      EXPECT_EQ(read_file(s.path(e.name)), e.text);
    }
    bool flag = e.name.ends_with(".bsy");
    EXPECT_EQ(has_line(r.out, "BSO014 Busy flag " + s.path(e.name) + " of a run that is gone was removed\n"),
              flag && e.goes)
        << r.out;
  }
  EXPECT_TRUE(has_line(r.out, "BSO015 3 temporary files of killed runs were removed\n")) << r.out;
}

std::string weekday_letters(std::time_t t) {
  static const char* const kDays[] = {"su", "mo", "tu", "we", "th", "fr", "sa"};
  std::tm tm;
  gmtime_r(&t, &tm);
  return kDays[tm.tm_wday];
}

TEST(BinkleyOutbound, PackZipPutsTheLinksPacketsIntoItsArcmailBundle) {
  Scratch s;
  s.config(std::string(kBinkley) +
           "App Ulvane Pack 2:250/200 zip\nApp Ulvane Flavour 2:250/200 hold\n"
           "EchoArea TEST areas/test -0 2:250/100 2:250/200\n");
  // Two runs: the second packet joins the first in the day's bundle.
  std::set<std::string> names;  // the bundle's name on the days the runs may fall on
  std::time_t last_run = 0;
  for (int run = 1; run <= 2; ++run) {
    inbound_echo(s, "a.pkt", run);
    // Packets are named by the second: two runs within one give theirs the
    // same name, and a bundle takes no second member of a name. The first run
    // may end a second after it began, so the wait is for the second after its end.
    while (std::time(nullptr) <= last_run) usleep(10000);
    std::time_t before = std::time(nullptr);
    RunResult r = s.toss();
    last_run = std::time(nullptr);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    // Our net/node minus the link's: 250-250, 300-200.
    for (std::time_t t : {before, std::time(nullptr)}) names.insert("00000064." + weekday_letters(t) + "0");
    EXPECT_TRUE(has_line(r.out, "BSO002 1 packets for 2:250/200.0 handed to " + s.path("bso/00000064.")))
        << r.out;
  }
  EXPECT_TRUE(s.outbound_files().empty());

  std::string bundle;
  for (const auto& name : names) {
    if (exists(s.path("bso/" + name))) bundle = s.path("bso/" + name);
  }
  ASSERT_NE(bundle, "") << "no bundle named by the ARCmail convention";
  EXPECT_EQ(read_file(s.path("bso/00fa00c8.hlo")), "#" + bundle + "\n");
  std::vector<std::pair<std::string, std::string>> members;
  ASSERT_TRUE(read_zip_members(bundle, members));
  ASSERT_EQ(members.size(), 2u);
  for (size_t i = 0; i < members.size(); ++i) {
    const auto& [name, bytes] = members[i];
    EXPECT_EQ(name.size(), 12u);
    EXPECT_EQ(name.substr(8), ".pkt");
    ReadPacket p = read_packet_file(bytes);
    EXPECT_TRUE(p.clean && p.terminated);
    EXPECT_EQ(address_of(p), "2:250/200.0");
    ASSERT_EQ(p.messages.size(), 1u);
    EXPECT_EQ(ids_in(p.messages[0].text), std::vector<int>{static_cast<int>(i) + 1});
  }
  BinkleyOutbound b = read_binkley_outbound(s.path("bso"));
  EXPECT_EQ(b.problems, "");
  EXPECT_EQ(b.packets.size(), 2u);

  if (!exists("/usr/bin/unzip")) GTEST_SKIP() << "unzip is not installed: bundle not listed with unzip";
  RunResult listing = run_program("/usr/bin/unzip", {"-l", bundle}, s.path(""));
  EXPECT_EQ(listing.exit_code, 0) << listing.err;
  for (const auto& member : members) EXPECT_NE(listing.out.find(member.first), std::string::npos) << listing.out;
  RunResult piped = run_program("/usr/bin/unzip", {"-p", bundle, members[0].first}, s.path(""));
  EXPECT_EQ(piped.out, members[0].second);
}

TEST(BinkleyOutbound, FailuresKeepThePacketsStagedAndEndTheRunWith255) {
  Scratch s;
  // The root's parent is a file: no place can be made.
  write_file(s.path("notadir"), "");
  s.config("App Ulvane BinkleyOutbound notadir/bso\nEchoArea TEST areas/test -0 2:250/100 2:250/200\n");
  inbound_echo(s, "a.pkt", 1);
  RunResult r = s.toss();
  EXPECT_EQ(r.exit_code, 255) << r.out;
  EXPECT_TRUE(has_line(r.out, "BSO006 Failed to make the directory " + s.path("notadir/bso") + " - errno is 20"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\nBSO012 1 packets could not be handed to the Binkley outbound, they stay in out/ "
                              "for the next run\n"))
      << r.out;
  // Tossed, and the packet waits, whole, for a run that can hand it over.
  EXPECT_FALSE(exists(s.path("in/a.pkt")));
  ASSERT_EQ(s.outbound_packets().size(), 1u);
  EXPECT_TRUE(s.outbound_packets()[0].terminated);

  std::remove(s.path("notadir").c_str());
  make_dirs(s.path("notadir"));
  r = s.toss();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(s.outbound_files().empty());
  BinkleyOutbound b = read_binkley_outbound(s.path("notadir/bso"));
  EXPECT_EQ(b.problems, "");
  EXPECT_EQ(sent(b), (std::set<std::pair<std::string, int>>{{"2:250/200.0", 1}}));
}

}  // namespace
}  // namespace ulvane::testing
