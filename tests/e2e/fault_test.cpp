// Faults from outside the program: a run killed at any moment, a disk that
// fills up, another program appending to the same Squish base. Whatever
// happens, a rerun delivers every message (duplicates allowed), and every
// base and outbound packet stays whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <numeric>
#include <map>
#include <set>
#include <utility>

#include "e2e/e2e_helpers.h"
#include "msgbase/kit.h"
#include "testing/zip_builder.h"

namespace ulvane::testing {
namespace {

const PacketAddress kLink{2, 250, 100, 0};
const PacketAddress kMe{2, 250, 300, 0};

// ---- the workload: six packets, forty messages ----

const char kAreas[] =
    "EchoArea SQ areas/sq -$ 2:250/100 2:250/200 2:250/201\n"
    "EchoArea MS areas/ms 2:250/100 2:250/200 2:250/202\n";

enum class Kind { routed_netmail, netmail_here, squish_echo, msg_echo };
Kind kind_of(int id) { return static_cast<Kind>(id % 4); }

// Lines of varying length; never the marker "id=".
std::string filler(int id) {
  std::string text;
  int length = (id * 53) % 1500;
  for (int i = 0; i < length; ++i) text += (i % 70 == 69) ? '\r' : static_cast<char>('a' + (i + id) % 26);
  return text;
}

PacketMessage workload_message(int id) {
  PacketMessage m;
  m.orig_net = 250, m.orig_node = 100, m.dest_net = 250, m.dest_node = 300;
  m.from = "Joe Sender";
  m.subject = "Message " + std::to_string(id);
  std::string body = "id=" + std::to_string(id) + "\r" + filler(id) + "\r";
  switch (kind_of(id)) {
    case Kind::routed_netmail:
      m.dest_node = 200;
      m.to = "Bob";
      m.text = "\x01MSGID: 2:250/100 " + std::to_string(id) + "\r" + body;
      break;
    case Kind::netmail_here:
      m.to = "Sysop";
      m.text = "\x01MSGID: 2:250/100 " + std::to_string(id) + "\r" + body;
      break;
    case Kind::squish_echo: m.text = echomail_text("SQ", body, "250/100", "250/100"); break;
    case Kind::msg_echo: m.text = echomail_text("MS", body, "250/100", "250/100"); break;
  }
  return m;
}

constexpr int kMessages = 40;

std::vector<std::string> workload_packets() {
  std::vector<std::string> packets;
  int id = 1;
  for (int p = 0; p < 6; ++p) {
    PacketBuilder b(kLink, kMe);
    for (int k = 0; k < (p < 4 ? 7 : 6); ++k) b.message(workload_message(id++));
    packets.push_back(b.terminator().bytes());
  }
  return packets;
}

// The workload as a mailer leaves it: bare packets, or two packets to a ZIP
// bundle in the inbound directory.
enum class Delivery { kBare, kBundles };

std::string bundle_name(size_t k) { return "0000ff9c.mo" + std::to_string(k); }

void write_workload(Scratch& s, Delivery delivery = Delivery::kBare) {
  std::vector<std::string> packets = workload_packets();
  if (delivery == Delivery::kBare) {
    s.config(kAreas);
    for (size_t p = 0; p < packets.size(); ++p) s.inbound("p" + std::to_string(p) + ".pkt", packets[p]);
    return;
  }
  s.config(std::string(kAreas) + "App Ulvane Inbound in\n");
  for (size_t k = 0; 2 * k < packets.size(); ++k) {
    s.inbound(bundle_name(k), zip_archive({{"a.pkt", packets[2 * k]}, {"b.pkt", packets[2 * k + 1]}}));
  }
}

// Called before each file event of a run: a bundle may go only when both its
// packets stand whole under names the packet scan takes.
void expect_packets_before_bundle_goes(const Scratch& s, const FileEvent& e) {
  if (e.call != "unlink" && e.call != "unlinkat") return;
  std::vector<std::string> packets = workload_packets();
  for (size_t k = 0; 2 * k < packets.size(); ++k) {
    const std::string bundle = "in/" + bundle_name(k);
    if (!e.target.ends_with(bundle)) continue;
    std::multiset<std::string> in;
    for (const auto& name : list_dir(s.path("in"))) {
      if (name[0] != '.' && name.ends_with(".pkt")) in.insert(read_file(s.path("in/" + name)));
    }
    EXPECT_TRUE(in.count(packets[2 * k]) && in.count(packets[2 * k + 1])) << bundle << " goes before its packets";
  }
}

// ---- what a run leaves behind ----

// Where a run stores an area's messages, and in which format.
struct AreaLayout {
  const char* path;
  bool squish;
};
const AreaLayout kWorkloadAreas[] = {{"areas/sq", true}, {"areas/ms", false}, {"net", false}};

using Forwarded = std::set<std::pair<std::string, int>>;  // (link, id)

struct Outcome {
  std::map<std::string, std::set<int>> stored;  // area -> ids
  Forwarded forwarded;
  std::string problems;  // anything that must never be
};

std::string link_name(const ReadPacket& p) {
  return std::to_string(p.dest_zone()) + ":" + std::to_string(p.dest_net()) + "/" + std::to_string(p.dest_node()) +
         "." + std::to_string(p.dest_point());
}

void add_forwarded(const ReadPacket& p, Outcome& o) {
  for (const auto& m : p.messages) {
    for (int id : ids_in(m.text)) o.forwarded.insert({link_name(p), id});
  }
}

// Every packet in out/ must be whole; names beginning with "." are not
// packets to a mailer and are not looked at. So must every packet and
// bundle that the Binkley outbound bso, when there is one, lists to be sent.
void look_at_outbound(const Scratch& s, Outcome& o) {
  for (const auto& name : s.outbound_files()) {
    if (name[0] == '.') continue;
    ReadPacket p = read_packet_file(read_file(s.path("out/" + name)));
    if (!p.clean) o.problems += "outbound " + name + " is not a whole packet\n";
    add_forwarded(p, o);
  }
  BinkleyOutbound b = read_binkley_outbound(s.path("bso"));
  o.problems += b.problems;
  for (const ReadPacket& p : b.packets) add_forwarded(p, o);
}

// After a run that completed, every packet ends right behind its terminator:
// what a killed run left behind the end of an own packet has been cut back.
std::string bytes_behind_ends(const Scratch& s) {
  std::string problems;
  for (const auto& name : s.outbound_files()) {
    if (name[0] == '.') continue;
    std::string bytes = read_file(s.path("out/" + name));
    ReadPacket p = read_packet_file(bytes);
    size_t end = p.terminator + 2;
    if (!p.terminated || bytes.size() != end) {
      problems += name + " has " + std::to_string(bytes.size()) + " bytes, its end is at " + std::to_string(end) + "\n";
    }
  }
  return problems;
}

Outcome look_at(const Scratch& s, const std::vector<AreaLayout>& areas) {
  Outcome o;
  for (const AreaLayout& a : areas) {
    std::string path = s.path(a.path);
    if (!exists(path + (a.squish ? ".sqd" : ""))) continue;
    // A data file shorter than a header is no base yet: its creation was cut
    // short, and the next creation starts it anew.
    if (a.squish && read_file(path + ".sqd").size() < 256) continue;
    for (const auto& m : read_area(path, a.squish)) {
      for (int id : ids_in(m.text)) o.stored[a.path].insert(id);
    }
    std::string problems = area_read_problems(path, a.squish);
    if (a.squish) problems += squish_base_problems(path);
    if (!problems.empty()) o.problems += std::string(a.path) + ": " + problems + "\n";
  }
  look_at_outbound(s, o);
  for (const auto& name : list_dir(s.path("in"))) o.problems += "inbound left: " + name + "\n";
  return o;
}

Outcome look_at(const Scratch& s) {
  return look_at(s, std::vector<AreaLayout>(std::begin(kWorkloadAreas), std::end(kWorkloadAreas)));
}

Outcome expected_outcome() {
  Outcome o;
  for (int id = 1; id <= kMessages; ++id) {
    switch (kind_of(id)) {
      case Kind::routed_netmail:
        o.stored["net"].insert(id);
        o.forwarded.insert({"2:250/200.0", id});
        break;
      case Kind::netmail_here: o.stored["net"].insert(id); break;
      case Kind::squish_echo:
        o.stored["areas/sq"].insert(id);
        o.forwarded.insert({"2:250/200.0", id});
        o.forwarded.insert({"2:250/201.0", id});
        break;
      case Kind::msg_echo:
        o.stored["areas/ms"].insert(id);
        o.forwarded.insert({"2:250/200.0", id});
        o.forwarded.insert({"2:250/202.0", id});
        break;
    }
  }
  return o;
}

std::string text(const std::pair<std::string, int>& p) { return p.first + " id " + std::to_string(p.second); }
std::string text(int id) { return "id " + std::to_string(id); }

// What one set has that the other lacks, as "missing ..., unexpected ...".
template <typename Set>
std::string differences(const Set& expected, const Set& got) {
  std::string d;
  for (const auto& e : expected) {
    if (!got.count(e)) d += "missing " + text(e) + "; ";
  }
  for (const auto& g : got) {
    if (!expected.count(g)) d += "unexpected " + text(g) + "; ";
  }
  return d;
}

void expect_complete(const Outcome& got, const Outcome& expected) {
  EXPECT_EQ(got.problems, "");
  for (const AreaLayout& a : kWorkloadAreas) {
    auto g = got.stored.find(a.path);
    EXPECT_EQ(differences(expected.stored.at(a.path), g == got.stored.end() ? std::set<int>{} : g->second), "")
        << a.path;
  }
  EXPECT_EQ(differences(expected.forwarded, got.forwarded), "");
}

void rerun_to_completion(Scratch& s) {
  RunResult r = s.toss();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.err, "");
}

// ---- crash safety ----

std::string describe(const FileEvent& e) {
  std::string target = e.target;
  size_t scratch = target.find("/ulvane-test-");
  if (scratch != std::string::npos) target = target.substr(target.find('/', scratch + 1) + 1);
  return e.call + " " + target;
}

bool touches_bso(const FileEvent& e) { return e.target.find("/bso") != std::string::npos; }

bool touches_packets(const FileEvent& e) {
  return e.target.find("out/") != std::string::npos || e.target.find("in/") != std::string::npos ||
         touches_bso(e);
}

// n of the numbers, spread evenly.
std::vector<size_t> spread(const std::vector<size_t>& numbers, size_t n) {
  std::vector<size_t> picked;
  n = std::min(n, numbers.size());
  for (size_t k = 0; k < n; ++k) picked.push_back(numbers[k * numbers.size() / n]);
  return picked;
}

// About `wanted` events, half of them on packet files (outbound writes,
// inbound removal), where the order of writes matters most, half on the
// bases; each half spread evenly. Numbers count from 1.
std::vector<size_t> kill_points(const std::vector<FileEvent>& events, size_t wanted) {
  std::vector<size_t> packets, others;
  for (size_t i = 0; i < events.size(); ++i) (touches_packets(events[i]) ? packets : others).push_back(i + 1);
  size_t from_others = std::min(others.size(), wanted - std::min(packets.size(), wanted / 2));
  std::vector<size_t> points = spread(packets, wanted - from_others);
  for (size_t k : spread(others, from_others)) points.push_back(k);
  std::sort(points.begin(), points.end());
  return points;
}

// The workload with config, run to its end under the tracer; its events.
// False when this system does not allow tracing.
bool traced_reference_run(const std::string& config, std::vector<FileEvent>& events,
                          Delivery delivery = Delivery::kBare) {
  Scratch reference;
  write_workload(reference, delivery);
  reference.config(config);
  bool available = true;
  TracedRun full = run_program_traced(ULVANE_BIN, {"-pin/*.pkt"}, reference.path(""), 0, &available,
                                      [&](const FileEvent& e) { expect_packets_before_bundle_goes(reference, e); });
  if (!available) return false;
  EXPECT_EQ(full.exit_code, 0);
  SCOPED_TRACE("reference run");
  expect_complete(look_at(reference), expected_outcome());
  events = full.events;
  return true;
}

// Kills a run of the workload before each of the events numbered in points
// (every third rerun is killed too, somewhere else), then reruns it to the
// end: every message is delivered, every packet ends at its terminator, and
// check finds nothing either. Returns how many runs the kill interrupted.
int expect_reruns_lose_nothing(const std::string& config, const std::vector<FileEvent>& events,
                               const std::vector<size_t>& points,
                               const std::function<void(const Scratch&)>& check = {},
                               Delivery delivery = Delivery::kBare) {
  const Outcome expected = expected_outcome();
  int interrupted = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    size_t k = points[i];
    std::string what = "killed before event " + std::to_string(k) + ": " + describe(events[k - 1]);
    Scratch s;
    write_workload(s, delivery);
    s.config(config);
    TracedRun killed = run_program_traced(ULVANE_BIN, {"-pin/*.pkt"}, s.path(""), k);
    interrupted += killed.killed;
    if (i % 3 == 1) {
      // The rerun is killed too, somewhere else, before the last one completes.
      size_t again = 1 + (k * 37) % events.size();
      what += ", and the rerun before its event " + std::to_string(again);
      run_program_traced(ULVANE_BIN, {"-pin/*.pkt"}, s.path(""), again);
    }
    SCOPED_TRACE(what);
    rerun_to_completion(s);
    expect_complete(look_at(s), expected);
    EXPECT_EQ(bytes_behind_ends(s), "");
    if (check) check(s);
    if (::testing::Test::HasFailure()) break;  // one broken point tells the story
  }
  return interrupted;
}

TEST(CrashSafety, KilledBeforeFileEventsTheRerunLosesNothing) {
  std::vector<FileEvent> events;
  if (!traced_reference_run(kAreas, events)) GTEST_SKIP() << "this system does not allow tracing";
  std::vector<size_t> points = kill_points(events, kSanitized ? 30 : 100);
  ASSERT_GE(points.size(), kSanitized ? 30u : 50u) << events.size() << " events";
  RecordProperty("events", static_cast<int>(events.size()));
  int interrupted = expect_reruns_lose_nothing(kAreas, events, points);
  if (HasFailure()) return;
  // The event sequence is the same in every run of the workload.
  EXPECT_EQ(interrupted, static_cast<int>(points.size()));
}

// Also while the bundles are unpacked: a bundle stays until its packets are
// written, so a rerun unpacks it again or tosses its packets.
TEST(CrashSafety, KilledBeforeFileEventsOfBundlesTheRerunLosesNothing) {
  const std::string config = std::string(kAreas) + "App Ulvane Inbound in\n";
  std::vector<FileEvent> events;
  if (!traced_reference_run(config, events, Delivery::kBundles)) {
    GTEST_SKIP() << "this system does not allow tracing";
  }
  std::vector<size_t> points = kill_points(events, kSanitized ? 30 : 100);
  ASSERT_GE(points.size(), kSanitized ? 30u : 50u) << events.size() << " events";
  RecordProperty("events", static_cast<int>(events.size()));
  int interrupted = expect_reruns_lose_nothing(config, events, points, {}, Delivery::kBundles);
  if (HasFailure()) return;
  EXPECT_EQ(interrupted, static_cast<int>(points.size()));
}

// With a Binkley outbound the run ends by handing its packets over; a kill
// there, or in the rerun's hand-over of what was left staged, must lose
// nothing and show the mailer nothing half-written.
TEST(CrashSafety, WithABinkleyOutboundTheRerunLosesNothing) {
  struct Case {
    const char* name;
    const char* property;
    const char* lines;
  };
  const Case cases[] = {
      {"bare packets", "hand_over_events_bare", "App Ulvane BinkleyOutbound bso\nApp Ulvane Flavour 2:250/201 crash\n"},
      {"ARCmail bundles", "hand_over_events_zip",
       "App Ulvane BinkleyOutbound bso\nApp Ulvane Pack 2:250/200 zip\nApp Ulvane Pack 2:250/201 zip\n"
       "App Ulvane Pack 2:250/202 zip\nApp Ulvane Flavour 2:250/202 hold\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = std::string(kAreas) + c.lines;
    std::vector<FileEvent> events;
    if (!traced_reference_run(config, events)) GTEST_SKIP() << "this system does not allow tracing";
    // Every event of the hand-over at the run's end, and a few before it.
    size_t first = events.size();
    for (size_t i = 0; i < events.size() && first == events.size(); ++i) {
      if (touches_bso(events[i])) first = i;
    }
    ASSERT_LT(first, events.size()) << "the run handed nothing over";
    std::vector<size_t> before(first);
    std::iota(before.begin(), before.end(), size_t{1});  // numbered from 1
    std::vector<size_t> points = spread(before, kSanitized ? 5 : 10);
    size_t step = kSanitized ? 3 : 1;
    for (size_t k = first + 1; k <= events.size(); k += step) points.push_back(k);
    RecordProperty(c.property, static_cast<int>(events.size() - first));
    expect_reruns_lose_nothing(config, events, points, [](const Scratch& s) {
      // Everything went over, and the clean rerun removed what the killed
      // runs left half-made: packet stubs, flags (binkd would not call their
      // links), the files beside a flag, unfinished bundles.
      for (const auto& name : s.outbound_files()) ADD_FAILURE() << "out/" << name << " left";
      for (const auto& name : list_dir(s.path("bso"))) {
        EXPECT_TRUE(name[0] != '.' && !name.ends_with(".bsy") && !name.ends_with(".stale")) << "bso/" << name;
      }
    });
    if (HasFailure()) return;
  }
}

TEST(CrashSafety, KilledAfterFixedDelaysTheRerunLosesNothing) {
  const Outcome expected = expected_outcome();
  Scratch reference;
  write_workload(reference);
  auto start = std::chrono::steady_clock::now();
  rerun_to_completion(reference);
  long duration = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  expect_complete(look_at(reference), expected);

  const int points = kSanitized ? 20 : 50;
  int interrupted = 0;
  for (int j = 0; j < points; ++j) {
    // Spread over the whole run, start-up included, in a fixed sequence.
    long delay = duration * (2 * j + 1) / (2 * points);
    SCOPED_TRACE("killed after " + std::to_string(delay) + " us of " + std::to_string(duration));
    Scratch s;
    write_workload(s);
    interrupted += run_program_killed_after(ULVANE_BIN, {"-pin/*.pkt"}, s.path(""), delay);
    rerun_to_completion(s);
    expect_complete(look_at(s), expected);
    EXPECT_EQ(bytes_behind_ends(s), "");
    if (HasFailure()) return;
  }
  RecordProperty("interrupted", interrupted);
}

// ---- crash safety with a dupe base: exactly once in the areas ----

// How often each id stands in each area (the NetArea too, unless left out)
// and in each link's packets.
struct Copies {
  std::map<std::string, std::map<int, int>> stored;  // area -> id -> times
  std::map<std::pair<std::string, int>, int> forwarded;  // (link, id) -> times
};

Copies count_copies(const Scratch& s, bool with_netmail = true) {
  Copies c;
  for (const AreaLayout& a : kWorkloadAreas) {
    if (!with_netmail && std::string(a.path) == "net") continue;
    std::string path = s.path(a.path);
    if (!exists(path + (a.squish ? ".sqd" : ""))) continue;
    if (a.squish && read_file(path + ".sqd").size() < 256) continue;
    for (const auto& m : read_area(path, a.squish)) {
      for (int id : ids_in(m.text)) ++c.stored[a.path][id];
    }
  }
  for (const auto& name : s.outbound_files()) {
    if (name[0] == '.') continue;
    ReadPacket p = read_packet_file(read_file(s.path("out/" + name)));
    for (const auto& m : p.messages) {
      for (int id : ids_in(m.text)) ++c.forwarded[{link_name(p), id}];
    }
  }
  return c;
}

// The inbound packet (0 to 5) that carries an id.
int packet_of(int id) { return id <= 28 ? (id - 1) / 7 : 4 + (id - 29) / 6; }

// Every echomail message (with_netmail: every message) stands in its area
// once; a link got a message twice only from the packets whose copies were
// committed when a kill came, at most one per killed run. Returns the copies
// sent twice.
int expect_once_in_areas(const Scratch& s, size_t killed_runs, bool with_netmail = true) {
  Copies c = count_copies(s, with_netmail);
  for (const auto& [area, ids] : c.stored) {
    for (const auto& [id, times] : ids) EXPECT_EQ(times, 1) << area << " id " << id;
  }
  std::set<int> packets_sent_twice;
  int twice = 0;
  for (const auto& [copy, times] : c.forwarded) {
    if (times > 1) {
      packets_sent_twice.insert(packet_of(copy.second));
      ++twice;
    }
  }
  EXPECT_LE(packets_sent_twice.size(), killed_runs);
  return twice;
}

// Without a dupe base a rerun stores the packet in flight again (the test
// above allows it); with one, every echomail message stands in its area once.
TEST(CrashSafety, WithADupeBaseNothingIsStoredTwice) {
  const Outcome expected = expected_outcome();
  const std::string config = std::string(kAreas) + "App Ulvane DupeBase dupes.dat\n";
  Scratch reference;
  write_workload(reference);
  reference.config(config);
  bool available = true;
  TracedRun full = run_program_traced(ULVANE_BIN, {"-pin/*.pkt"}, reference.path(""), 0, &available);
  if (!available) GTEST_SKIP() << "this system does not allow tracing";
  ASSERT_EQ(full.exit_code, 0);
  expect_complete(look_at(reference), expected);

  std::vector<size_t> points = kill_points(full.events, kSanitized ? 30 : 100);
  int twice_to_links = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    size_t k = points[i];
    std::string what = "killed before event " + std::to_string(k) + ": " + describe(full.events[k - 1]);
    Scratch s;
    write_workload(s);
    s.config(config);
    run_program_traced(ULVANE_BIN, {"-pin/*.pkt"}, s.path(""), k);
    if (i % 3 == 1) {
      size_t again = 1 + (k * 37) % full.events.size();
      what += ", and the rerun before its event " + std::to_string(again);
      run_program_traced(ULVANE_BIN, {"-pin/*.pkt"}, s.path(""), again);
    }
    SCOPED_TRACE(what);
    rerun_to_completion(s);
    expect_complete(look_at(s), expected);
    twice_to_links += expect_once_in_areas(s, i % 3 == 1 ? 2 : 1);
    if (HasFailure()) return;
  }
  RecordProperty("copies_sent_twice", twice_to_links);
}

TEST(CrashSafety, WithADupeBaseKilledAtAnyMomentNothingIsStoredTwice) {
  const Outcome expected = expected_outcome();
  const std::string config = std::string(kAreas) + "App Ulvane DupeBase dupes.dat\n";
  Scratch reference;
  write_workload(reference);
  reference.config(config);
  auto start = std::chrono::steady_clock::now();
  rerun_to_completion(reference);
  long duration = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  const int points = kSanitized ? 20 : 50;
  for (int j = 0; j < points; ++j) {
    long delay = duration * (2 * j + 1) / (2 * points);
    SCOPED_TRACE("killed after " + std::to_string(delay) + " us of " + std::to_string(duration));
    Scratch s;
    write_workload(s);
    s.config(config);
    run_program_killed_after(ULVANE_BIN, {"-pin/*.pkt"}, s.path(""), delay);
    rerun_to_completion(s);
    expect_complete(look_at(s), expected);
    expect_once_in_areas(s, 1);
    if (HasFailure()) return;
  }
}

// Bad mail and the duplicates kept in the dupe area are stored once too: a
// seventh packet brings two messages for an area that is not configured and
// copies of two echomail messages of the first packet.
TEST(CrashSafety, WithADupeBaseBadMailAndKeptDuplicatesAreStoredOnce) {
  const Outcome expected = expected_outcome();
  const std::string config = std::string(kAreas) +
                             "App Ulvane DupeBase dupes.dat\nApp Ulvane BadArea areas/bad -$\n"
                             "App Ulvane DupeArea areas/dupes\n";
  auto write = [&](Scratch& s) {
    write_workload(s);
    s.config(config);
    PacketBuilder b(kLink, kMe);
    for (int id : {101, 102}) {
      PacketMessage m = workload_message(2);
      m.text = echomail_text("NOWHERE", "id=" + std::to_string(id) + "\r" + filler(id) + "\r", "250/100", "250/100");
      b.message(m);
    }
    b.message(workload_message(2)).message(workload_message(3));
    s.inbound("p6.pkt", b.terminator().bytes());
  };
  auto expect_aside_once = [](const Scratch& s) {
    std::map<int, int> bad, dupes;
    for (const auto& m : read_area(s.path("areas/bad"), true)) {
      for (int id : ids_in(m.text)) ++bad[id];
    }
    for (const auto& m : read_area(s.path("areas/dupes"), false)) {
      for (int id : ids_in(m.text)) ++dupes[id];
    }
    EXPECT_EQ(bad, (std::map<int, int>{{101, 1}, {102, 1}}));
    EXPECT_EQ(dupes, (std::map<int, int>{{2, 1}, {3, 1}}));
  };
  Scratch reference;
  write(reference);
  bool available = true;
  TracedRun full = run_program_traced(ULVANE_BIN, {"-pin/*.pkt"}, reference.path(""), 0, &available);
  if (!available) GTEST_SKIP() << "this system does not allow tracing";
  ASSERT_EQ(full.exit_code, 0);
  expect_aside_once(reference);

  std::vector<size_t> points = kill_points(full.events, kSanitized ? 30 : 100);
  for (size_t i = 0; i < points.size(); ++i) {
    size_t k = points[i];
    SCOPED_TRACE("killed before event " + std::to_string(k) + ": " + describe(full.events[k - 1]));
    Scratch s;
    write(s);
    run_program_traced(ULVANE_BIN, {"-pin/*.pkt"}, s.path(""), k);
    rerun_to_completion(s);
    expect_complete(look_at(s), expected);
    expect_once_in_areas(s, 1);
    expect_aside_once(s);
    if (HasFailure()) return;
  }
}

// How often each id is stored in areas/ms, kept in areas/dupes and sent to
// each link.
struct MsCopies {
  std::map<int, int> stored, kept;
  std::map<std::string, std::map<int, int>> sent;  // link -> id -> copies
};

MsCopies copies_of_ms(const Scratch& s) {
  MsCopies c;
  for (const auto& m : read_area(s.path("areas/ms"), false)) {
    for (int id : ids_in(m.text)) ++c.stored[id];
  }
  for (const auto& m : read_area(s.path("areas/dupes"), false)) {
    for (int id : ids_in(m.text)) ++c.kept[id];
  }
  for (const auto& name : s.outbound_files()) {
    if (name[0] == '.') continue;
    ReadPacket p = read_packet_file(read_file(s.path("out/" + name)));
    for (const auto& m : p.messages) {
      for (int id : ids_in(m.text)) ++c.sent[link_name(p)][id];
    }
  }
  return c;
}

PacketMessage ms_message_via(int id, const std::string& via, size_t filler_size = 0) {
  PacketMessage m = workload_message(3);
  m.orig_node = via == "250/100" ? 100 : 200;
  m.text = echomail_text("MS",
                         "\x01MSGID: 2:250/9 " + std::to_string(id) + "\rid=" + std::to_string(id) + "\r" +
                             std::string(filler_size, 'q') + (filler_size ? "\r" : ""),
                         via, via);
  return m;
}

const char kMsWithDupes[] =
    "EchoArea MS areas/ms 2:250/100 2:250/200 2:250/201\n"
    "App Ulvane DupeBase dupes.dat\nApp Ulvane DupeArea areas/dupes\n";

// A message a killed run took in from one link, and a second link's copy of
// it that arrives before the rerun in a packet whose name sorts first: the
// rerun meets the killed run's keys with the packet that left them, so the
// second copy is the duplicate, kept in the dupe area and sent nowhere.
TEST(CrashSafety, ASecondLinksCopyAfterAKillIsTheDuplicate) {
  const PacketAddress kOther{2, 250, 200, 0};
  auto message = [](int id, const std::string& via) { return ms_message_via(id, via); };
  auto first_packets = [&](Scratch& s) {
    s.config(kMsWithDupes);
    PacketBuilder b(kLink, kMe);
    for (int id = 1; id <= 6; ++id) b.message(message(id, "250/100"));
    s.inbound("p1.pkt", b.terminator().bytes());
  };
  Scratch reference;
  first_packets(reference);
  bool available = true;
  TracedRun full = run_program_traced(ULVANE_BIN, {"-pin/*.pkt"}, reference.path(""), 0, &available);
  if (!available) GTEST_SKIP() << "this system does not allow tracing";
  ASSERT_EQ(full.exit_code, 0);

  for (size_t k : kill_points(full.events, kSanitized ? 30 : 100)) {
    SCOPED_TRACE("killed before event " + std::to_string(k) + ": " + describe(full.events[k - 1]));
    Scratch s;
    first_packets(s);
    TracedRun killed = run_program_traced(ULVANE_BIN, {"-pin/*.pkt"}, s.path(""), k);
    PacketBuilder b(kOther, kMe);
    for (int id = 1; id <= 6; ++id) b.message(message(id, "250/200"));
    s.inbound("p0.pkt", b.terminator().bytes());
    rerun_to_completion(s);

    auto [stored, kept, sent] = copies_of_ms(s);
    for (int id = 1; id <= 6; ++id) {
      SCOPED_TRACE("id " + std::to_string(id));
      EXPECT_EQ(stored[id], 1);
      EXPECT_EQ(kept[id], 1);
      // Whichever copy came first, neither sender gets the other's back, and
      // the third link gets it (twice only from a commit the kill cut off).
      EXPECT_EQ(sent["2:250/100.0"][id] * sent["2:250/200.0"][id], 0);
      EXPECT_GE(sent["2:250/201.0"][id], 1);
      if (!killed.killed) {
        EXPECT_EQ(sent["2:250/201.0"][id], 1);
      }
    }
    if (HasFailure()) return;
  }
}

bool touches_bundles(const FileEvent& e) {
  return e.target.find("in/0000ff9c.mo") != std::string::npos || e.target.find("in/.0000ff9c.mo") != std::string::npos;
}

// Without a dupe base too, a kill while the bundles are unpacked costs no
// message twice: the rerun finishes what the killed run began instead of
// unpacking a bundle again. Every event of the unpacking (up to the last on
// a bundle or its hidden files, before the first packet is tossed) is
// tried; every third rerun is killed as well while it unpacks.
TEST(CrashSafety, KilledWhileUnpackingBundlesEveryMessageComesOnce) {
  const std::string config = std::string(kAreas) + "App Ulvane Inbound in\n";
  const Outcome expected = expected_outcome();
  std::vector<FileEvent> events;
  if (!traced_reference_run(config, events, Delivery::kBundles)) {
    GTEST_SKIP() << "this system does not allow tracing";
  }
  size_t end = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (touches_bundles(events[i])) end = i + 1;
  }
  ASSERT_GT(end, 0u);
  RecordProperty("unpacking_events", static_cast<int>(end));
  size_t step = kSanitized ? 3 : 1;
  for (size_t k = 1; k <= end; k += step) {
    std::string what = "killed before event " + std::to_string(k) + ": " + describe(events[k - 1]);
    Scratch s;
    write_workload(s, Delivery::kBundles);
    s.config(config);
    run_program_traced(ULVANE_BIN, {"-pin/*.pkt"}, s.path(""), k);
    if (k % 3 == 1) {
      // Before its n-th event on a bundle, if it makes that many.
      size_t n = 1 + (k * 37) % 10, seen = 0;
      TracedRun again = run_program_traced(ULVANE_BIN, {"-pin/*.pkt"}, s.path(""), 0, nullptr, {}, -1,
                                           [&](const FileEvent& e) { return touches_bundles(e) && ++seen == n; });
      if (again.killed) what += ", and the rerun before its " + describe(again.events.back());
    }
    SCOPED_TRACE(what);
    rerun_to_completion(s);
    expect_complete(look_at(s), expected);
    expect_once_in_areas(s, 0, true);
    if (HasFailure()) return;
  }
}

// ---- full disk ----

PacketMessage echo_with_id(const std::string& area, int id, size_t body_size) {
  PacketMessage m = workload_message(id);
  std::string body = "id=" + std::to_string(id) + "\r" + std::string(body_size, 'q') + "\r";
  m.text = echomail_text(area, body, "250/100", "250/100");
  m.dest_node = 300;
  m.to = "All";
  return m;
}

bool has_code(const std::string& out, const std::string& code) { return out.find("\n" + code + " ") != std::string::npos; }

TEST(FullDisk, TheFailureIsReportedAndThePacketKept) {
  struct Case {
    const char* name;
    const char* area_line;
    AreaLayout area;  // where the messages are stored (path empty: passthru)
    std::vector<size_t> sizes;  // body size of each message, ids 1, 2, ...
    int64_t limit;
    std::vector<std::string> codes;  // one of these reports the failure
  };
  const std::vector<size_t> many(100, 1000);
  const Case cases[] = {
      {"squish base grows past the limit", "EchoArea SQ areas/sq -$ 2:250/100\n", {"areas/sq", true}, many, 40000,
       {"MLP018", "MPR005"}},
      {"a *.MSG file past the limit", "EchoArea MS areas/ms 2:250/100\n", {"areas/ms", false},
       {100, 200, 300, 30000, 100}, 20000, {"MLP018"}},
      {"outbound packet grows past the limit", "EchoArea PT areas/pt -0 2:250/100 2:250/200\n", {"", false}, many,
       40000, {"EFL005"}},
      {"no room even for a base header", "EchoArea SQ areas/sq -$ 2:250/100\n", {"areas/sq", true}, {10}, 100,
       {"MPR002", "MLP018"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    s.config(c.area_line);
    std::string tag = std::string(c.area_line).substr(9, 2);
    PacketBuilder b(kLink, kMe);
    for (size_t i = 0; i < c.sizes.size(); ++i) b.message(echo_with_id(tag, static_cast<int>(i + 1), c.sizes[i]));
    s.inbound("a.pkt", b.terminator().bytes());

    RunLimits limits;
    limits.file_size_limit = c.limit;
    limits.timeout_ms = 10000;
    LimitedRunResult r = run_program_limited(ULVANE_BIN, {"-pin/*.pkt"}, s.path(""), limits);
    EXPECT_EQ(r.exit_code, 255) << r.out;
    EXPECT_EQ(r.err, "");
    bool reported = false;
    for (const auto& code : c.codes) reported = reported || has_code(r.out, code);
    EXPECT_TRUE(reported) << r.out;
    EXPECT_NE(r.out.find("\nMLP007 Error occurred in message number "), std::string::npos) << r.out;
    EXPECT_TRUE(exists(s.path("in/a.pkt")));

    // What was written before the failure is whole, in order, and nothing more.
    std::vector<AreaLayout> areas;
    if (*c.area.path) areas.push_back(c.area);
    Outcome o = look_at(s, areas);
    EXPECT_EQ(o.problems, "inbound left: a.pkt\n");
    auto first_ones = [](const std::set<int>& ids) {
      std::set<int> first;
      for (int id = 1; id <= static_cast<int>(ids.size()); ++id) first.insert(id);
      return first;
    };
    EXPECT_EQ(o.stored[c.area.path], first_ones(o.stored[c.area.path]));
    if (*c.area.path) {
      EXPECT_LT(o.stored[c.area.path].size(), c.sizes.size());
    }
    std::set<int> forwarded;
    for (const auto& [link, id] : o.forwarded) forwarded.insert(id);
    EXPECT_EQ(forwarded, first_ones(forwarded));

    // With room again, the rerun delivers everything.
    rerun_to_completion(s);
    o = look_at(s, areas);
    EXPECT_EQ(o.problems, "");
    std::set<int> all;
    for (int id = 1; id <= static_cast<int>(c.sizes.size()); ++id) all.insert(id);
    if (*c.area.path) {
      EXPECT_EQ(o.stored[c.area.path], all);
    }
    forwarded.clear();
    for (const auto& [link, id] : o.forwarded) forwarded.insert(id);
    bool forwards = std::string(c.area_line).find("2:250/200") != std::string::npos;
    EXPECT_EQ(forwarded, forwards ? all : std::set<int>{});
  }
}

// A packet that failed on a full disk is set aside, its keys given up; the
// sysop gives it back beside a second link's copies of its messages in a
// packet whose name sorts first. It is tossed first again: its copies meet
// their own keys, and the second link's are the duplicates, so its sender
// gets none of its own messages back.
TEST(FullDisk, APacketSetAsideAndGivenBackMeetsItsOwnKeysFirst) {
  const PacketAddress kOther{2, 250, 200, 0};
  Scratch s;
  s.config(kMsWithDupes);
  ASSERT_EQ(s.toss().exit_code, 0);  // the dupe base is made before the disk fills
  PacketBuilder first(kLink, kMe);
  for (int id = 1; id <= 6; ++id) first.message(ms_message_via(id, "250/100", id == 4 ? 30000 : 0));
  s.inbound("p1.pkt", first.terminator().bytes());
  RunLimits limits;
  limits.file_size_limit = 20000;
  limits.timeout_ms = 10000;
  LimitedRunResult r = run_program_limited(ULVANE_BIN, {"-pin/*.pkt", "-rin/*.bad"}, s.path(""), limits);
  ASSERT_TRUE(has_code(r.out, "MLP018")) << r.out;
  ASSERT_TRUE(exists(s.path("in/p1.bad"))) << r.out;

  ASSERT_EQ(std::rename(s.path("in/p1.bad").c_str(), s.path("in/p9.pkt").c_str()), 0);
  PacketBuilder second(kOther, kMe);
  for (int id = 1; id <= 6; ++id) second.message(ms_message_via(id, "250/200", id == 4 ? 30000 : 0));
  s.inbound("p0.pkt", second.terminator().bytes());
  rerun_to_completion(s);

  auto [stored, kept, sent] = copies_of_ms(s);
  for (int id = 1; id <= 6; ++id) {
    SCOPED_TRACE("id " + std::to_string(id));
    EXPECT_EQ(stored[id], 1);
    EXPECT_EQ(kept[id], 1);
    EXPECT_EQ(sent["2:250/100.0"][id], 0);
    EXPECT_GE(sent["2:250/201.0"][id], 1);
  }
}

// ---- local mail waiting in the bases ----

constexpr uint32_t kLocalAttr = msgapi::attr::Local, kSentAttr = msgapi::attr::Sent,
                   kScannedAttr = msgapi::attr::Scanned;

// Local messages of one area, "id=<first>" on, and the links that must get
// each (none: a netmail for this system, which is never sent nor marked).
struct LocalBatch {
  AreaLayout area;
  bool echomail;
  int first_id, count;
  std::vector<std::string> links;
  size_t body_size;
};

LocalMessage local_message(const LocalBatch& b, int id) {
  LocalMessage m;
  m.attr = kLocalAttr | (b.echomail ? 0 : msgapi::attr::Private);
  m.subject = "Local " + std::to_string(id);
  m.control = "\x01MSGID: 2:250/300 " + std::to_string(id);
  std::string body = "id=" + std::to_string(id) + "\r" + std::string(b.body_size, 'l') + "\r";
  if (b.echomail) {
    m.text = body + "--- x\r * Origin: here (2:250/300)\r";
  } else {
    m.to = "Bob";
    if (!b.links.empty()) m.dest[2] = 200;  // 2:250/200, a link
    m.text = body;
  }
  return m;
}

void write_local_mail(Scratch& s, const std::vector<LocalBatch>& batches) {
  for (const LocalBatch& b : batches) {
    std::vector<LocalMessage> messages;
    for (int id = b.first_id; id < b.first_id + b.count; ++id) messages.push_back(local_message(b, id));
    write_messages(s.path(b.area.path), b.area.squish, b.echomail, messages);
  }
}

Forwarded expected_copies(const std::vector<LocalBatch>& batches) {
  Forwarded copies;
  for (const LocalBatch& b : batches) {
    for (int id = b.first_id; id < b.first_id + b.count; ++id) {
      for (const auto& link : b.links) copies.insert({link, id});
    }
  }
  return copies;
}

// A message the next run will not send, because it is marked (Scanned, Sent)
// or lies at or below a kept high-water mark, must be in the packets for
// every link that should get it: else it is lost. With all_done, every
// message that should be sent must be so by now.
std::string mark_problems(const Scratch& s, const std::vector<LocalBatch>& batches, const Forwarded& forwarded,
                          bool all_done) {
  std::string problems;
  int count = 0;
  auto problem = [&](const std::string& text) {
    if (++count <= 10) problems += text + "\n";  // the first few tell the story
  };
  std::map<std::string, std::vector<StoredMessage>> areas;
  for (const LocalBatch& b : batches) {
    std::string path = s.path(b.area.path);
    uint32_t mark = high_water_of(path, b.area.squish, b.echomail);
    if (!areas.count(path)) areas[path] = read_area(path, b.area.squish);
    std::set<int> seen;
    for (const StoredMessage& m : areas[path]) {
      for (int id : ids_in(m.text)) {
        if (id < b.first_id || id >= b.first_id + b.count) continue;
        seen.insert(id);
        std::string what = std::string(b.area.path) + " id " + std::to_string(id);
        if (b.links.empty()) {
          if (m.attr != (kLocalAttr | msgapi::attr::Private)) problem(what + ": for this system, yet marked");
          continue;
        }
        bool marked = (m.attr & (b.echomail ? kScannedAttr : kSentAttr)) != 0;
        if (!b.echomail && marked == ((m.attr & kLocalAttr) != 0)) problem(what + ": Sent and Local disagree");
        bool done = marked || m.number <= mark;
        if (all_done && !done) problem(what + ": never marked");
        for (const auto& link : b.links) {
          if (done && !forwarded.count({link, id})) problem(what + ": marked, yet in no packet for " + link);
        }
      }
    }
    if (static_cast<int>(seen.size()) != b.count) problem(std::string(b.area.path) + ": messages gone");
  }
  return problems;
}

std::vector<AreaLayout> areas_of(const std::vector<LocalBatch>& batches) {
  std::vector<AreaLayout> areas;
  for (const LocalBatch& b : batches) {
    bool listed = false;
    for (const AreaLayout& a : areas) listed = listed || std::string(a.path) == b.area.path;
    if (!listed) areas.push_back(b.area);
  }
  return areas;
}

// What a run left: whole packets and bases, and no message marked unsent.
void expect_nothing_marked_unsent(const Scratch& s, const std::vector<LocalBatch>& batches) {
  Outcome o = look_at(s, areas_of(batches));
  EXPECT_EQ(o.problems, "");
  EXPECT_EQ(mark_problems(s, batches, o.forwarded, false), "");
}

// After a clean run: every copy sent, to the right links only, and all marked.
void expect_all_sent_and_marked(const Scratch& s, const std::vector<LocalBatch>& batches) {
  Outcome o = look_at(s, areas_of(batches));
  EXPECT_EQ(o.problems, "");
  EXPECT_EQ(differences(expected_copies(batches), o.forwarded), "");
  EXPECT_EQ(mark_problems(s, batches, o.forwarded, true), "");
}

const std::string kLocalEchoAreas =
    "EchoArea SQ areas/sq -$ 2:250/200 2:250/201\n"
    "EchoArea MS areas/ms 2:250/200 2:250/202.1\n";

// Echomail in a Squish area and a *.MSG area, netmail routed to a link and
// netmail for this system. With the *.MSG NetArea the Squish area holds more
// than a batch of marks.
std::vector<LocalBatch> local_workload(bool squish_netarea) {
  AreaLayout net{"net", squish_netarea};
  return {
      {{"areas/sq", true}, true, 1, squish_netarea ? 30 : 270, {"2:250/200.0", "2:250/201.0"}, 100},
      {{"areas/ms", false}, true, 1001, 40, {"2:250/200.0", "2:250/202.1"}, 300},
      {net, false, 2001, 30, {"2:250/200.0"}, 200},
      {net, false, 3001, 5, {}, 50},
  };
}

void write_local_workload(Scratch& s, bool squish_netarea) {
  if (squish_netarea) {
    s.config("Address 2:250/300\nApp Ulvane Outbound out/\nNetArea NETMAIL net -$\n" + kLocalEchoAreas, false);
  } else {
    s.config(kLocalEchoAreas);
  }
  write_local_mail(s, local_workload(squish_netarea));
}

TEST(CrashSafety, KilledDuringTheLocalScanNothingIsMarkedUnsent) {
  for (bool squish_netarea : {false, true}) {
    SCOPED_TRACE(squish_netarea ? "Squish NetArea" : "*.MSG NetArea");
    const std::vector<LocalBatch> batches = local_workload(squish_netarea);
    Scratch reference;
    write_local_workload(reference, squish_netarea);
    bool available = true;
    TracedRun full = run_program_traced(ULVANE_BIN, {"-pin/*.pkt"}, reference.path(""), 0, &available);
    if (!available) GTEST_SKIP() << "this system does not allow tracing";
    ASSERT_EQ(full.exit_code, 0);
    {
      SCOPED_TRACE("reference run");
      expect_all_sent_and_marked(reference, batches);
    }

    size_t wanted = kSanitized ? 10 : 25;
    std::vector<size_t> points = kill_points(full.events, wanted);
    ASSERT_EQ(points.size(), wanted) << full.events.size() << " events";
    for (size_t i = 0; i < points.size(); ++i) {
      size_t k = points[i];
      std::string what = "killed before event " + std::to_string(k) + ": " + describe(full.events[k - 1]);
      Scratch s;
      write_local_workload(s, squish_netarea);
      TracedRun killed = run_program_traced(ULVANE_BIN, {"-pin/*.pkt"}, s.path(""), k);
      EXPECT_TRUE(killed.killed);
      {
        SCOPED_TRACE(what);
        expect_nothing_marked_unsent(s, batches);
      }
      if (i % 3 == 1) {
        size_t again = 1 + (k * 37) % full.events.size();
        what += ", and the rerun before its event " + std::to_string(again);
        run_program_traced(ULVANE_BIN, {"-pin/*.pkt"}, s.path(""), again);
        SCOPED_TRACE(what);
        expect_nothing_marked_unsent(s, batches);
      }
      SCOPED_TRACE(what + ", then a clean rerun");
      rerun_to_completion(s);
      expect_all_sent_and_marked(s, batches);
      if (HasFailure()) return;
    }
  }
}

TEST(FullDisk, DuringTheLocalScanNothingIsMarkedUnsent) {
  struct Case {
    const char* name;
    std::string area_lines;
    std::vector<LocalBatch> batches;
  };
  static const char* const kEchoPaths[] = {"areas/e0", "areas/e1", "areas/e2", "areas/e3", "areas/e4"};
  std::vector<LocalBatch> echo;
  std::string echo_lines;
  for (int a = 0; a < 5; ++a) {
    echo_lines += "EchoArea E" + std::to_string(a) + " " + kEchoPaths[a] + " -$ 2:250/200\n";
    echo.push_back({{kEchoPaths[a], true}, true, 100 * a + 1, 30, {"2:250/200.0"}, 300});
  }
  const Case cases[] = {
      {"echomail of five Squish areas", echo_lines, echo},
      {"routed netmail", "EchoArea X x 2:250/200\n",
       {{{"net", false}, false, 1, 150, {"2:250/200.0"}, 300}, {{"net", false}, false, 501, 3, {}, 50}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    s.config(c.area_lines);
    write_local_mail(s, c.batches);

    RunLimits limits;
    limits.file_size_limit = 30000;  // more than any base file, less than the packet
    limits.timeout_ms = 10000;
    LimitedRunResult r = run_program_limited(ULVANE_BIN, {"-pin/*.pkt"}, s.path(""), limits);
    EXPECT_EQ(r.exit_code, 255) << r.out;
    EXPECT_TRUE(has_code(r.out, "EFL005")) << r.out;
    expect_nothing_marked_unsent(s, c.batches);

    rerun_to_completion(s);
    expect_all_sent_and_marked(s, c.batches);
  }
}

// ---- killed while a *.MSG message is written, or the dupe base resized ----

const char* const kMsgAreaPaths[] = {"areas/ms", "net"};

// The event's file, relative to the scratch directory.
std::string scratch_relative(const FileEvent& e) {
  size_t scratch = e.target.find("/ulvane-test-");
  if (scratch == std::string::npos) return e.target;
  size_t slash = e.target.find('/', scratch + 1);
  return slash == std::string::npos ? std::string() : e.target.substr(slash + 1);
}

bool in_msg_area(const FileEvent& e) {
  std::string file = scratch_relative(e);
  for (const char* area : kMsgAreaPaths) {
    if (file.starts_with(std::string(area) + "/")) return true;
  }
  return false;
}

// A stored message as a run that completed stores it: by area and id (0 for
// the high-water message).
using StoredTexts = std::map<std::pair<std::string, int>, std::string>;

int id_of(const StoredMessage& m) {
  std::vector<int> ids = ids_in(m.text);
  return ids.empty() ? 0 : ids[0];
}

StoredTexts stored_texts(const Scratch& s) {
  StoredTexts texts;
  for (const char* area : kMsgAreaPaths) {
    for (const StoredMessage& m : read_area(s.path(area), false)) texts[{area, id_of(m)}] = m.control + "|" + m.text;
  }
  return texts;
}

// Every file under a number is a whole message, as a complete run stores it;
// besides them only temporary names (hidden) of new messages.
std::string msg_file_problems(const Scratch& s, const StoredTexts& whole) {
  std::string problems;
  for (const char* area : kMsgAreaPaths) {
    for (const auto& name : list_dir(s.path(area))) {
      if (name.starts_with(".ulvane-") && name.ends_with(".tmp")) continue;
      if (read_file(s.path(std::string(area) + "/" + name)).size() < 190) {
        problems += std::string(area) + "/" + name + " is shorter than a header\n";
      }
    }
    for (const StoredMessage& m : read_area(s.path(area), false)) {
      auto expected = whole.find({area, id_of(m)});
      if (expected == whole.end() || expected->second != m.control + "|" + m.text) {
        problems += std::string(area) + " message " + std::to_string(m.number) + " is not whole\n";
      }
    }
  }
  return problems;
}

TEST(CrashSafety, KilledWhileAMessageIsWrittenNoMessageFileIsEmptyOrPartial) {
  std::vector<FileEvent> events;
  if (!traced_reference_run(kAreas, events)) GTEST_SKIP() << "this system does not allow tracing";
  StoredTexts whole;
  {
    Scratch reference;
    write_workload(reference);
    rerun_to_completion(reference);
    whole = stored_texts(reference);
  }
  std::vector<size_t> points;
  for (size_t i = 0; i < events.size(); ++i) {
    if (in_msg_area(events[i])) points.push_back(i + 1);
  }
  ASSERT_GE(points.size(), 20u) << events.size() << " events";
  if (kSanitized) points = spread(points, 20);
  RecordProperty("msg_events", static_cast<int>(points.size()));
  const Outcome expected = expected_outcome();
  for (size_t k : points) {
    SCOPED_TRACE("killed before event " + std::to_string(k) + ": " + describe(events[k - 1]));
    Scratch s;
    write_workload(s);
    EXPECT_TRUE(run_program_traced(ULVANE_BIN, {"-pin/*.pkt"}, s.path(""), k).killed);
    EXPECT_EQ(msg_file_problems(s, whole), "");
    rerun_to_completion(s);
    expect_complete(look_at(s), expected);
    EXPECT_EQ(msg_file_problems(s, whole), "");
    for (const char* area : kMsgAreaPaths) {
      for (const auto& name : list_dir(s.path(area))) EXPECT_NE(name[0], '.') << area << "/" << name << " left";
    }
    if (HasFailure()) return;
  }
}

// A run of the workload with DupeHistory `before`, then a packet of
// duplicates of its last packet waiting, and DupeHistory `after`.
void toss_then_change_history(Scratch& s, int before, int after) {
  const std::string base = std::string(kAreas) + "App Ulvane DupeBase dupes.dat\n";
  write_workload(s);
  s.config(base + "App Ulvane DupeHistory " + std::to_string(before) + "\n");
  rerun_to_completion(s);
  s.inbound("again.pkt", workload_packets().back());
  s.config(base + "App Ulvane DupeHistory " + std::to_string(after) + "\n");
}

TEST(CrashSafety, KilledWhileTheDupeBaseIsResizedNoKeyIsLost) {
  // Both hold every key of the workload's 20 echomail messages.
  struct Case {
    const char* what;
    int before, after;
  } cases[] = {{"grown", 30, 500}, {"shrunk", 500, 25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch reference;
    toss_then_change_history(reference, c.before, c.after);
    bool available = true;
    TracedRun full = run_program_traced(ULVANE_BIN, {"-pin/*.pkt"}, reference.path(""), 0, &available);
    if (!available) GTEST_SKIP() << "this system does not allow tracing";
    ASSERT_EQ(full.exit_code, 0);
    // Every event from the first on the dupe base to two behind the last one
    // before the packet is read: the resize and what follows it at once.
    size_t first = 0, last = 0;
    for (size_t i = 0; i < full.events.size(); ++i) {
      if (full.events[i].target.find("/in/") != std::string::npos) break;
      if (full.events[i].target.find("dupes.dat") == std::string::npos) continue;
      if (!first) first = i + 1;
      last = i + 1;
    }
    ASSERT_GT(first, 0u);
    RecordProperty(std::string("resize_events_") + c.what, static_cast<int>(last - first + 1));
    for (size_t k = first; k <= std::min(last + 2, full.events.size()); ++k) {
      SCOPED_TRACE("killed before event " + std::to_string(k) + ": " + describe(full.events[k - 1]));
      Scratch s;
      toss_then_change_history(s, c.before, c.after);
      EXPECT_TRUE(run_program_traced(ULVANE_BIN, {"-pin/*.pkt"}, s.path(""), k).killed);
      RunResult r = s.toss();
      EXPECT_EQ(r.exit_code, 0) << r.out;
      EXPECT_EQ(r.out.find("ULV013"), std::string::npos) << r.out;
      EXPECT_TRUE(has_code(r.out, "MLP029")) << r.out;
      // The duplicates were known: every echomail message stands in its area once.
      for (const auto& [area, ids] : count_copies(s, false).stored) {
        for (const auto& [id, times] : ids) EXPECT_EQ(times, 1) << area << " id " << id;
      }
      EXPECT_FALSE(exists(s.path("dupes.dat.new")));
      if (HasFailure()) return;
    }
  }
}

// ---- another program appending to the same Squish base ----

// Appends count messages "id=<first>", "id=<first + 1>", ... through the kit.
bool append_through_kit(msgapi::AreaHandle* area, int first, int count) {
  for (int id = first; id < first + count; ++id) {
    msgapi::MessageHandle* m = msgapi::open_message(area, msgapi::kMessageCreate, 0);
    if (!m) return false;
    msgapi::MsgHeader h;
    h.from.assign("Other Program");
    h.to.assign("All");
    h.subject.assign("concurrent");
    std::string text = "id=" + std::to_string(id) + "\r" + std::string(200, 'c') + "\r";
    uint16_t status = msgapi::write_message(m, 0, &h, text.data(), static_cast<uint32_t>(text.size()),
                                            static_cast<uint32_t>(text.size()), 0, nullptr);
    msgapi::close_message(m);
    if (status != 0) return false;
  }
  return true;
}

msgapi::AreaHandle* open_squish(const std::string& base) {
  msgapi::MsgApiSetup setup;
  setup.default_zone = 2;
  if (msgapi::open_kit(setup) != 0) return nullptr;
  return msgapi::open_area(base.c_str(), msgapi::kAreaCreateIfNeeded, msgapi::kTypeSquish);
}

// Appends messages 100001, 100002, ... at its own pace, at least 50 and at
// most 20,000 (so that the ids stay below the injected ones, and the base
// small however slow the machine), until a byte arrives on stop_fd. Writes
// one byte to started_fd after the first message and the number of messages,
// as text, at the end.
[[noreturn]] void append_until_stopped(const std::string& base, int started_fd, int stop_fd) {
  msgapi::AreaHandle* area = open_squish(base);
  if (!area) _exit(2);
  int written = 0;
  for (;;) {
    pollfd stop{stop_fd, POLLIN, 0};
    if (written >= 50 && poll(&stop, 1, written >= 20000 ? -1 : 0) > 0) break;
    if (!append_through_kit(area, 100001 + written, 1)) _exit(3);
    if (++written == 1 && write(started_fd, "s", 1) != 1) _exit(4);
    usleep(100);
  }
  msgapi::close_area(area);
  msgapi::close_kit();
  std::string count = std::to_string(written);
  if (write(started_fd, count.data(), count.size()) != static_cast<ssize_t>(count.size())) _exit(5);
  _exit(0);
}

TEST(ConcurrentSquish, OtherWritersAppendWhileTossing) {
  Scratch s;
  s.config("EchoArea SQ areas/sq -$ 2:250/100\n");
  // Echomail for the base, and now and then a netmail. The toss holds the
  // base's lock for the messages of one packet.
  std::vector<int> tossed;
  int id = 0;
  for (int p = 0; p < 3; ++p) {
    PacketBuilder b(kLink, kMe);
    for (int i = 0; i < 100; ++i) {
      ++id;
      if (id % 10 == 5) {
        PacketMessage netmail = workload_message(4 * id + 1);  // a netmail for this system
        b.message(netmail);
      } else {
        b.message(echo_with_id("SQ", id, 300));
        tossed.push_back(id);
      }
    }
    s.inbound("p" + std::to_string(p) + ".pkt", b.terminator().bytes());
  }
  const std::string base = s.path("areas/sq");

  // One writer at its own pace, all through the toss.
  int started[2], stop[2];
  ASSERT_EQ(pipe(started), 0);
  ASSERT_EQ(pipe(stop), 0);
  pid_t other = fork();
  if (other == 0) {
    close(started[0]);
    close(stop[1]);
    append_until_stopped(base, started[1], stop[0]);
  }
  close(started[1]);
  close(stop[0]);
  char byte = 0;
  ASSERT_EQ(read(started[0], &byte, 1), 1);  // the base exists and the writer is under way

  // And this process: before each write of the toss to the base, a reader
  // finds it whole; between two packets (the first two inbound packets being
  // removed) two messages are added, which land between the tossed ones.
  msgapi::AreaHandle* area = open_squish(base);
  ASSERT_NE(area, nullptr);
  const int kInjections = 2;
  int injected = 0;
  int checked = 0;
  bool available = true;
  TracedRun traced = run_program_traced(
      ULVANE_BIN, {"-pin/*.pkt"}, s.path(""), 0, &available, [&](const FileEvent& e) {
        if (e.target.find("areas/sq.sq") != std::string::npos) {
          // Read without the lock, which the toss may hold. The chain may run
          // on past the last message while a writer is between its link and
          // its header; the header counts only whole messages.
          std::string problems = squish_base_problems(base);
          if (problems.starts_with("chain goes on after the last message")) problems.clear();
          EXPECT_EQ(problems, "") << "before " << e.call;
          ++checked;
        } else if (injected < kInjections && e.call.starts_with("unlink") &&
                   e.target.find("in/p") != std::string::npos) {
          EXPECT_TRUE(append_through_kit(area, 200001 + 2 * injected, 2));
          ++injected;
        }
      });
  msgapi::close_area(area);
  msgapi::close_kit();
  if (available) {
    EXPECT_EQ(traced.exit_code, 0);
    EXPECT_EQ(injected, kInjections);
    EXPECT_GT(checked, 0);
  } else {
    RunResult r = s.toss();
    EXPECT_EQ(r.exit_code, 0) << r.out;
  }

  ASSERT_EQ(write(stop[1], "x", 1), 1);
  std::string count;
  char buffer[32];
  ssize_t n;
  while ((n = read(started[0], buffer, sizeof buffer)) > 0) count.append(buffer, static_cast<size_t>(n));
  int status = 0;
  waitpid(other, &status, 0);
  close(started[0]);
  close(stop[1]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const int appended = std::stoi(count);

  EXPECT_EQ(squish_base_problems(base), "");
  EXPECT_EQ(area_read_problems(base, true), "");
  auto messages = read_area(base, true);
  ASSERT_EQ(messages.size(), tossed.size() + static_cast<size_t>(appended + 2 * injected));
  // Each writer's messages in its own order; the injected ones among the tossed.
  std::vector<int> ours, theirs, ours_between;
  size_t first_ours = messages.size(), last_ours = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    std::vector<int> ids = ids_in(messages[i].text);
    ASSERT_EQ(ids.size(), 1u) << messages[i].text;
    if (ids[0] < 100000) {
      ours.push_back(ids[0]);
      first_ours = std::min(first_ours, i);
      last_ours = i;
    }
  }
  for (size_t i = 0; i < messages.size(); ++i) {
    int got = ids_in(messages[i].text)[0];
    if (got > 200000 && i > first_ours && i < last_ours) ours_between.push_back(got);
    if (got > 100000 && got < 200000) theirs.push_back(got);
  }
  std::vector<int> want_theirs, want_injected;
  for (int k = 100001; k <= 100000 + appended; ++k) want_theirs.push_back(k);
  for (int k = 200001; k <= 200000 + 2 * injected; ++k) want_injected.push_back(k);
  EXPECT_EQ(ours, tossed);
  EXPECT_EQ(theirs, want_theirs);
  EXPECT_EQ(ours_between, want_injected);
}

}  // namespace
}  // namespace ulvane::testing
