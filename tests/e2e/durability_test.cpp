// Durability: what a run wrote for an inbound packet is on stable storage
// before the packet is removed, and the log of a killed run holds every line
// printed before the kill.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "e2e/e2e_helpers.h"

namespace ulvane::testing {
namespace {

const PacketAddress kLink{2, 250, 100, 0};
const PacketAddress kMe{2, 250, 300, 0};

// The sending link 2:250/100 is in both areas, and each area has one more node of its own, 200 or
// 201. A message to each area therefore leaves two outbound packets, the count asserted in the
// second test.
const char kAreas[] =
    "EchoArea SQ areas/sq -$ 2:250/100 2:250/200\n"
    "EchoArea MS areas/ms 2:250/100 2:250/201\n";

std::string packet_for_area(const std::string& tag, int id) {
  PacketMessage m;
  m.orig_net = 250, m.orig_node = 100, m.dest_net = 250, m.dest_node = 300;
  m.text = echomail_text(tag, "id=" + std::to_string(id) + "\r", "250/100", "250/100");
  return PacketBuilder(kLink, kMe).message(m).terminator().bytes();
}

// One packet for each area, so a run writes to both and has two inbound removals to observe.
void write_inbound(Scratch& s, const std::string& sync_line) {
  s.config(std::string(kAreas) + sync_line);
  s.inbound("1.pkt", packet_for_area("SQ", 1));
  s.inbound("2.pkt", packet_for_area("MS", 2));
}

bool is_sync(const FileEvent& e) { return e.call == "syncfs" || e.call == "sync" || e.call == "fdatasync"; }
bool removes_inbound(const FileEvent& e) {
  // The prefix test takes both unlink and unlinkat. The target is the path as the program passed
  // it, such as in/1.pkt.
  return e.call.rfind("unlink", 0) == 0 && e.target.find("in/") != std::string::npos;
}

TEST(Durability, EveryWriteIsSyncedBeforeTheInboundPacketGoes) {
  struct Case {
    const char* sync_line;
    bool syncs;
  } cases[] = {{"", true}, {"App Ulvane Sync on\n", true}, {"App Ulvane Sync off\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sync_line);
    Scratch s;
    write_inbound(s, c.sync_line);
    bool available = true;
    TracedRun run = run_program_traced(ULVANE_BIN, {"-pin/*.pkt"}, s.path(""), 0, &available);
    if (!available) GTEST_SKIP() << "this system does not allow tracing";
    ASSERT_EQ(run.exit_code, 0);
    int removed = 0, syncs = 0;
    // Set by a write and cleared by a sync: write, syncfs, unlink passes, while write, syncfs,
    // write, unlink fails at the unlink.
    bool written_since_sync = false;
    for (const FileEvent& e : run.events) {
      if (is_sync(e)) {
        ++syncs;
        written_since_sync = false;
      } else if (removes_inbound(e)) {
        // An inbound removal leaves the flag alone, so it does not count as a write that the next
        // removal would have to wait for.
        ++removed;
        if (c.syncs) {
          EXPECT_FALSE(written_since_sync) << "removed unsynced: " << e.target;
        }
      } else {
        written_since_sync = true;
      }
    }
    EXPECT_EQ(removed, 2);
    if (c.syncs) {
      EXPECT_GE(syncs, 2);
    } else {
      EXPECT_EQ(syncs, 0);
    }
  }
}

TEST(Durability, TheSettingChangesNothingElse) {
  Scratch on, off;
  write_inbound(on, "");
  write_inbound(off, "App Ulvane Sync off\n");
  RunResult a = on.toss(), b = off.toss();
  ASSERT_EQ(a.exit_code, 0) << a.out;
  ASSERT_EQ(b.exit_code, 0) << b.out;
  // Without this count the comparisons below would also pass for two runs that both sent nothing.
  ASSERT_EQ(on.outbound_files().size(), 2u);
  std::vector<ReadPacket> pa = on.outbound_packets(), pb = off.outbound_packets();
  ASSERT_EQ(pa.size(), pb.size());
  for (size_t i = 0; i < pa.size(); ++i) {
    ASSERT_EQ(pa[i].messages.size(), pb[i].messages.size());
    for (size_t j = 0; j < pa[i].messages.size(); ++j) EXPECT_EQ(pa[i].messages[j].text, pb[i].messages[j].text);
  }
  EXPECT_EQ(read_area(on.path("areas/sq"), true).size(), read_area(off.path("areas/sq"), true).size());
}

TEST(Durability, TheLogOfAKilledRunHoldsItsLines) {
  Scratch reference;
  write_inbound(reference, "");
  bool available = true;
  TracedRun full = run_program_traced(ULVANE_BIN, {"-pin/*.pkt"}, reference.path(""), 0, &available);
  if (!available) GTEST_SKIP() << "this system does not allow tracing";
  size_t second_removal = 0, removals = 0;
  for (size_t i = 0; i < full.events.size() && !second_removal; ++i) {
    // kill_at counts events from 1, so a second removal found at index 9 gives 10. Zero doubles as
    // "not found yet" and ends the loop once it is set.
    if (removes_inbound(full.events[i]) && ++removals == 2) second_removal = i + 1;
  }
  ASSERT_NE(second_removal, 0u);

  Scratch s;
  write_inbound(s, "");
  std::string log = s.path("log.txt");
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // SIGKILL leaves the program no chance to flush, so a line still in its own buffer would be
  // absent from the log.
  TracedRun killed = run_program_traced(ULVANE_BIN, {"-pin/*.pkt"}, s.path(""), second_removal, nullptr, {}, fd);
  close(fd);
  // Had the program ended by itself, its normal exit could have flushed the lines and the checks
  // below would show nothing.
  ASSERT_TRUE(killed.killed);
  std::string text = read_file(log);
  EXPECT_NE(text.find("ULV002 "), std::string::npos) << text;
  EXPECT_NE(text.find("ULV003 Processing packet in/1.pkt\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ULV003 Processing packet in/2.pkt\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace ulvane::testing
