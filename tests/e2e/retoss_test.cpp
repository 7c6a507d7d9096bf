// ulvane-retoss through the real binaries: bad mail written back into the
// inbound directory as the packets it came in, and tossed again once the
// configuration takes it; and the cases where it must touch nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <regex>
#include <set>

#include "e2e/e2e_helpers.h"

namespace ulvane::testing {
namespace {

const PacketAddress kMe{2, 250, 300, 0};

// TEST is fed by 2:250/100 and read by 2:250/200; NOSUCH is not there yet and
// 2:250/120 feeds nothing.
const char kAreas[] = "EchoArea TEST areas/test -$ 2:250/100 2:250/200\n";
// What the sysop adds after reading the lines of the toss.
const char kAreasLater[] =
    "EchoArea TEST areas/test -$ 2:250/100 2:250/200 2:250/120\n"
    "EchoArea NOSUCH areas/nosuch -$ 2:250/100 2:250/200\n";

struct Bad {
  PacketAddress from;
  std::string area, body;
};
const Bad kLost{{2, 250, 100, 0}, "NOSUCH", "Lost area"};
const Bad kStranger{{2, 250, 120, 0}, "TEST", "Stranger"};

PacketMessage packed(const Bad& b) {
  std::string node = std::to_string(b.from.node);
  PacketMessage m;
  m.orig_net = b.from.net, m.orig_node = b.from.node, m.dest_net = 250, m.dest_node = 300;
  m.from = "Joe Sender", m.to = "All", m.subject = b.body;
  m.text = echomail_text(b.area, b.body, "250/" + node, "250/" + node);
  m.text.insert(m.text.find('\r') + 1, "\x01MSGID: 2:250/" + node + " 1\r");
  return m;
}

LocalMessage kept_by_toss(const Bad& b) {
  LocalMessage m;
  m.attr = 0, m.from = "Joe Sender", m.subject = b.body, m.fts_date = "05 Mar 95  10:20:30";
  m.control = "\x01" "BADMAIL: unknown area; FROM 2:250/" + std::to_string(b.from.node) + ".0";
  m.text = packed(b).text;
  return m;
}

size_t bad_mail_in(const Scratch& s, bool squish) {
  size_t n = 0;
  for (const StoredMessage& m : read_area(s.path("areas/bad"), squish)) {
    n += m.control.find("BADMAIL:") != std::string::npos;
  }
  return n;
}

// Every file under areas/ with its bytes.
std::map<std::string, std::string> area_files(const Scratch& s) {
  std::map<std::string, std::string> files;
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    for (const std::string& name : list_dir(s.path(dir))) {
      std::string path = dir + "/" + name;
      if (exists(s.path(path) + "/.")) {
        walk(path);
      } else {
        files[path] = read_file(s.path(path));
      }
    }
  };
  walk("areas");
  return files;
}

RunResult retoss(Scratch& s) { return s.run({"in"}, ULVANE_RETOSS_BIN); }

// The data file of a Squish base just created as name, byte by byte: a header
// that counts no message and no frame, the file ending with it.
std::string new_squish_data(const std::string& name) {
  std::string h(256, '\0');
  auto put = [&h](size_t at, uint32_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) h[at + i] = static_cast<char>(value >> (8 * i));
  };
  put(0, 256, 2);    // length of the header
  put(20, 1, 4);     // next UMSGID
  h.replace(24, name.size(), name);
  put(120, 256, 4);  // end of the used file
  put(130, 28, 2);   // size of a frame header
  return h;
}

// ulvane-msgdump's first line for the Squish bad area, or its refusal.
std::string dump_head(Scratch& s) {
  RunResult r = s.run({"areas/bad", "-$"}, ULVANE_MSGDUMP_BIN);
  return r.out.substr(0, r.out.find('\n') + 1);
}

std::string dump_head_of(size_t messages) {
  return "Area areas/bad (Squish): " + std::to_string(messages) + " messages, high-water mark 0\n";
}

void expect_packet_of(const ReadPacket& p, const Bad& b) {
  EXPECT_TRUE(p.terminated && p.clean);
  EXPECT_EQ(p.dest_zone(), 2);
  EXPECT_EQ(p.dest_net(), 250);
  EXPECT_EQ(p.dest_node(), 300);
  EXPECT_EQ(p.dest_point(), 0);
  ASSERT_EQ(p.messages.size(), 1u);
  const ReadMessage& m = p.messages[0];
  PacketMessage want = packed(b);
  EXPECT_EQ(m.orig_net, b.from.net);
  EXPECT_EQ(m.orig_node, b.from.node);
  EXPECT_EQ(m.dest_net, 250);
  EXPECT_EQ(m.dest_node, 300);
  EXPECT_EQ(m.attribute, 0);
  EXPECT_EQ(m.cost, 0);
  EXPECT_EQ(m.date, want.date);
  EXPECT_EQ(m.to, want.to);
  EXPECT_EQ(m.from, want.from);
  EXPECT_EQ(m.subject, want.subject);
  EXPECT_EQ(m.text, want.text);
}

TEST(Retoss, BadMailIsTossedAgainOnceTheConfigurationTakesIt) {
  struct Case {
    const char* name;
    bool squish;
    bool foreign;  // a message of another program waits in the bad area too
    bool twice;    // retossed again from a copy of the bad area, as after a kill before it was emptied
    bool passwords = false;  // the senders have packet passwords by the time of the retoss
  };
  const Case cases[] = {
      {"Squish bad area", true, false, false},
      {"*.MSG bad area, with a message that is no bad mail", false, true, false},
      {"retossed twice, the dupe base keeps one", true, false, true},
      {"senders with packet passwords", true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    std::string side = std::string("App Ulvane BadArea areas/bad") + (c.squish ? " -$\n" : "\n");
    if (c.twice) side += "App Ulvane DupeBase dupes.dat\n";
    s.config(kAreas + side);
    s.inbound("1.pkt", PacketBuilder(kLost.from, kMe).message(packed(kLost)).terminator().bytes());
    s.inbound("2.pkt", PacketBuilder(kStranger.from, kMe).message(packed(kStranger)).terminator().bytes());
    RunResult r = s.toss();
    ASSERT_EQ(r.exit_code, 0) << r.out;
    ASSERT_EQ(bad_mail_in(s, c.squish), 2u);
    uint32_t foreign = 0;
    if (c.foreign) foreign = write_messages(s.path("areas/bad"), false, true, {LocalMessage{}})[0];
    auto kept = area_files(s);

    if (c.passwords) {
      side += "App Ulvane Password 2:250/" + std::to_string(kLost.from.node) + " LOSTPW\n";
      side += "App Ulvane Password 2:250/" + std::to_string(kStranger.from.node) + " strange1\n";
    }
    s.config(kAreasLater + side);
    r = retoss(s);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    std::string summary = "RTS004 Retossed 2 messages of the bad area areas/bad in 2 packets, " +
                          std::to_string(c.foreign ? 1 : 0) + " other messages stay there\n";
    EXPECT_NE(r.out.find(summary), std::string::npos) << r.out;
    std::vector<std::string> names = list_dir(s.path("in"));
    ASSERT_EQ(names.size(), 2u);
    for (const std::string& name : names) {
      EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{8}\\.pkt"))) << name;
      ReadPacket p = read_packet_file(read_file(s.path("in/" + name)));
      const Bad& b = p.orig_node() == kLost.from.node ? kLost : kStranger;
      EXPECT_EQ(p.orig_zone(), b.from.zone);
      EXPECT_EQ(p.orig_net(), b.from.net);
      EXPECT_EQ(p.orig_node(), b.from.node);
      EXPECT_EQ(p.orig_point(), b.from.point);
      expect_packet_of(p, b);
      if (c.passwords) {
        EXPECT_EQ(p.header.substr(26, 8), &b == &kLost ? std::string("LOSTPW\0\0", 8) : std::string("strange1"));
      }
      char line[120];
      std::snprintf(line, sizeof line, "RTS003 Wrote packet in/%s with 1 messages from 2:250/%d.0\n", name.c_str(),
                    b.from.node);
      EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    }
    if (c.squish) {
      EXPECT_EQ(read_file(s.path("areas/bad.sqd")), new_squish_data("areas/bad"));
      EXPECT_EQ(read_file(s.path("areas/bad.sqi")), "");
    }
    EXPECT_EQ(bad_mail_in(s, c.squish), 0u);
    if (c.foreign) {
      EXPECT_NE(r.out.find("RTS007 Message " + std::to_string(foreign) +
                           " of the bad area areas/bad has no BADMAIL line naming its sender, it stays there\n"),
                std::string::npos)
          << r.out;
      auto left = read_area(s.path("areas/bad"), false);
      ASSERT_FALSE(left.empty());
      EXPECT_EQ(left.back().number, foreign);
    }
    if (c.twice) {
      for (const auto& [path, bytes] : kept) write_file(s.path(path), bytes);
      r = retoss(s);
      ASSERT_EQ(r.exit_code, 0) << r.out;
      EXPECT_EQ(list_dir(s.path("in")).size(), 4u);
    }

    r = s.toss();
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(list_dir(s.path("in")).empty());
    EXPECT_EQ(read_area(s.path("areas/nosuch"), true).size(), 1u);
    EXPECT_EQ(read_area(s.path("areas/test"), true).size(), 1u);
    EXPECT_EQ(s.packet_for(2, 250, 200).messages.size(), 2u);
    EXPECT_EQ(s.packet_for(2, 250, 100).messages.size(), 1u);  // the stranger's; the other came from it
    EXPECT_EQ(bad_mail_in(s, c.squish), 0u);
    if (c.twice) {
      const std::string dropped = " held 1 duplicate messages, dropped\n";
      size_t first = r.out.find(dropped);
      EXPECT_NE(first, std::string::npos) << r.out;
      EXPECT_NE(r.out.find(dropped, first + 1), std::string::npos) << r.out;
    }
  }
}

// The emptied Squish bad area is the base a toss creates: readers open it,
// a retoss finds nothing in it and leaves it be, and the next bad mail is
// added to it.
TEST(Retoss, EmptiedSquishBadAreaIsAnEmptyBase) {
  Scratch s;
  s.config(std::string(kAreas) + "App Ulvane BadArea areas/bad -$\n");
  s.inbound("1.pkt", PacketBuilder(kLost.from, kMe).message(packed(kLost)).terminator().bytes());
  s.inbound("2.pkt", PacketBuilder(kStranger.from, kMe).message(packed(kStranger)).terminator().bytes());
  ASSERT_EQ(s.toss().exit_code, 0);
  RunResult r = retoss(s);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(dump_head(s), dump_head_of(0));
  EXPECT_EQ(squish_base_problems(s.path("areas/bad")), "");
  auto emptied = area_files(s);
  EXPECT_EQ(emptied["areas/bad.sqd"], new_squish_data("areas/bad"));
  EXPECT_EQ(emptied["areas/bad.sqi"], "");

  std::vector<std::string> packets = list_dir(s.path("in"));
  r = retoss(s);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, "RTS004 Retossed 0 messages of the bad area areas/bad in 0 packets, 0 other messages stay there\n");
  EXPECT_EQ(area_files(s), emptied);
  EXPECT_EQ(list_dir(s.path("in")), packets);

  // Still bad mail for this configuration: it comes back into the base.
  r = s.toss();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(dump_head(s), dump_head_of(2));
  EXPECT_EQ(squish_base_problems(s.path("areas/bad")), "");
  std::multiset<std::string> subjects;
  for (const StoredMessage& m : read_area(s.path("areas/bad"), true)) subjects.insert(m.subject);
  EXPECT_EQ(subjects, (std::multiset<std::string>{kLost.body, kStranger.body}));
}

// Refused, or with nothing to do: nothing is written into the inbound
// directory and the areas stay byte for byte.
TEST(Retoss, LeavesEverythingAsItWas) {
  const std::string squish_bad = std::string(kAreas) + "App Ulvane BadArea areas/bad -$\n";
  const std::string nothing = "RTS008 Nothing was retossed, the bad area areas/bad is as it was\n";
  auto two_bad = [](Scratch& s) {
    write_messages(s.path("areas/bad"), true, true, {kept_by_toss(kLost), kept_by_toss(kStranger)});
  };
  struct Case {
    const char* name;
    std::string config;
    std::function<void(Scratch&)> prepare;
    std::string out;
    int exit_code = 1;
  };
  int held = -1;
  const Case cases[] = {
      {"no bad mail kept yet", squish_bad, nullptr,
       "RTS002 Bad area areas/bad does not exist, there is nothing to retoss\n", 0},
      {"no BadArea line", kAreas, nullptr,
       "RTS001 Configuration file ULVANE.CFG has no BadArea line, there is no bad area to retoss\n"},
      {"a Squish bad area holding a message that is no bad mail", squish_bad,
       [](Scratch& s) { write_messages(s.path("areas/bad"), true, true, {kept_by_toss(kLost), LocalMessage{}}); },
       "RTS005 Squish bad area areas/bad holds message 2 without a BADMAIL line naming its sender, so it cannot be "
       "emptied\n" + nothing},
      {"a message that cannot be read", squish_bad,
       [&](Scratch& s) {
         two_bad(s);
         // The index sends message 2 into the base header.
         std::string index = read_file(s.path("areas/bad.sqi"));
         index.replace(12, 4, std::string("\x01\x00\x00\x00", 4));
         write_file(s.path("areas/bad.sqi"), index);
       },
       "RTS006 Message 2 of the bad area areas/bad cannot be read, msgapierr is 6\n" + nothing},
      {"another run holds the lock", squish_bad + "App Ulvane LockWait 0\n",
       [&](Scratch& s) {
         two_bad(s);
         held = open(s.path("out/ulvane.lck").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
         ASSERT_EQ(flock(held, LOCK_EX), 0);
       },
       "ULV010 Another run holds the lock out/ulvane.lck, gave up after 0 seconds\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    s.config(c.config);
    if (c.prepare) c.prepare(s);
    auto before = area_files(s);
    RunResult r = retoss(s);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(list_dir(s.path("in")).empty());
    EXPECT_EQ(area_files(s), before);
    if (held >= 0) close(held);
    held = -1;
  }
}

// The subjects of the bad mail in the bad area and in the packets of the
// inbound directory; every packet there must be whole.
std::multiset<std::string> bad_mail_anywhere(const Scratch& s, bool squish) {
  std::multiset<std::string> subjects;
  for (const StoredMessage& m : read_area(s.path("areas/bad"), squish)) {
    if (m.control.find("BADMAIL:") != std::string::npos) subjects.insert(m.subject);
  }
  for (const std::string& name : list_dir(s.path("in"))) {
    if (name[0] == '.') continue;
    ReadPacket p = read_packet_file(read_file(s.path("in/" + name)));
    EXPECT_TRUE(p.terminated && p.clean) << name;
    for (const ReadMessage& m : p.messages) subjects.insert(m.subject);
  }
  return subjects;
}

// Killed at any change it makes to a file, a retoss loses nothing and
// doubles nothing: the next retoss, or the next toss, finishes the work.
TEST(Retoss, KilledAnywhereLosesNothing) {
  for (bool squish : {true, false}) {
    SCOPED_TRACE(squish ? "Squish" : "*.MSG");
    bool killed = true;
    for (size_t k = 1; killed; ++k) {
      const bool toss_next = k % 2 == 0;
      SCOPED_TRACE("killed at file change " + std::to_string(k) + (toss_next ? ", then a toss" : ""));
      Scratch s;
      s.config(std::string(kAreas) + "App Ulvane BadArea areas/bad" + (squish ? " -$\n" : "\n"));
      write_messages(s.path("areas/bad"), squish, true, {kept_by_toss(kLost), kept_by_toss(kStranger)});
      const auto before = area_files(s);
      bool available = true;
      TracedRun run = run_program_traced(ULVANE_RETOSS_BIN, {"in"}, s.path(""), k, &available);
      if (!available) GTEST_SKIP() << "this system does not allow tracing";
      killed = run.killed;
      std::multiset<std::string> found = bad_mail_anywhere(s, squish);
      EXPECT_GE(found.count(kLost.body), 1u);
      EXPECT_GE(found.count(kStranger.body), 1u);
      if (squish) {
        // As it was, or emptied: the header of the empty base in place, what
        // follows it no more than slack. Readers open it either way.
        std::string data = read_file(s.path("areas/bad.sqd"));
        bool as_it_was =
            data == before.at("areas/bad.sqd") && read_file(s.path("areas/bad.sqi")) == before.at("areas/bad.sqi");
        bool emptied = data.substr(0, 256) == new_squish_data("areas/bad");
        EXPECT_TRUE(as_it_was || emptied);
        EXPECT_EQ(dump_head(s), dump_head_of(as_it_was ? 2 : 0));
      }

      if (toss_next) {
        // The bad mail is still bad for this configuration: it comes back.
        RunResult r = s.toss();
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(bad_mail_in(s, squish), 2u);
        if (squish) {
          EXPECT_EQ(squish_base_problems(s.path("areas/bad")), "");
        }
      } else {
        RunResult r = retoss(s);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(bad_mail_in(s, squish), 0u);
        for (const std::string& name : list_dir(s.path("in"))) EXPECT_NE(name[0], '.') << name;
        if (squish) {
          EXPECT_EQ(read_file(s.path("areas/bad.sqd")), new_squish_data("areas/bad"));
          EXPECT_EQ(read_file(s.path("areas/bad.sqi")), "");
        }
      }
      found = bad_mail_anywhere(s, squish);
      EXPECT_EQ(found.count(kLost.body), 1u);
      EXPECT_EQ(found.count(kStranger.body), 1u);
    }
  }
}

}  // namespace
}  // namespace ulvane::testing
