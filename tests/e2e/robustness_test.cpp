// The real binary against damaged input: generated packets and configuration
// files, from fixed seeds. Whatever the bytes, a run ends by itself within its
// time, with status 0 or 255, prints nothing on standard error, removes a
// packet only when nothing failed in it, and leaves whole bases and packets.
// In the sanitizer build the binary under test is sanitized too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>

#include "e2e/e2e_helpers.h"
#include "testing/zip_builder.h"

namespace ulvane::testing {
namespace {

const PacketAddress kLink{2, 250, 100, 0};
const PacketAddress kMe{2, 250, 300, 0};

const char kConfig[] =
    "Address 2:250/300\n"
    "App Ulvane Outbound out/\n"
    "App Ulvane Name Sysop\n"
    "App Ulvane PointMap 7\n"
    "App Ulvane WorldRoute 2:250/200\n"
    "NetArea NETMAIL net\n"
    "EchoArea SQ areas/sq -$ 2:250/100 2:250/200\n"
    "EchoArea MS areas/ms 2:250/100 2:250/201\n"
    "EchoArea PT areas/pt -0 2:250/100 2:250/202\n";

class Random {
 public:
  explicit Random(uint32_t seed) : engine_(seed) {}
  size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(engine_); }
  bool chance(int percent) { return static_cast<int>(below(100)) < percent; }
  char byte() { return static_cast<char>(below(256)); }
  std::string bytes(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += byte();
    return s;
  }
  std::string letters(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + below(26));
    return s;
  }
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }

 private:
  std::mt19937 engine_;
};

// ---- packets ----

// A valid packet and the offsets where its structure changes: the header's
// end, each message's type word, numbers, each text's first byte and NUL,
// and the terminator.
struct Material {
  std::string bytes;
  std::vector<size_t> places;
  std::vector<size_t> message_starts;
  std::vector<std::vector<size_t>> field_nuls;  // per message: the NULs of date, to, from, subject, text
};

std::string some_text(Random& r) {
  size_t length = r.chance(5) ? 20000 + r.below(60000) : r.chance(20) ? r.below(5000) : r.below(400);
  std::string t;
  while (t.size() < length) t += r.letters(1 + r.below(70)) + "\r";
  return t;
}

std::string seenby(Random& r) {
  std::string s = "250/100";
  size_t extra = r.chance(5) ? 600 : r.below(6);
  for (size_t i = 0; i < extra; ++i) s += " " + std::to_string(r.below(1000)) + "/" + std::to_string(r.below(1000));
  return s;
}

PacketMessage some_message(Random& r) {
  PacketMessage m;
  m.orig_net = 250, m.orig_node = 100, m.dest_net = 250, m.dest_node = 300;
  m.from = "Joe Sender";
  m.to = "All";
  m.subject = "Subject " + r.letters(r.below(20));
  const std::vector<std::string> tags{"SQ", "MS", "PT", "UNKNOWN", "sq"};
  switch (r.below(7)) {
    case 0:
    case 1:
    case 2: {
      std::string path = r.chance(10) ? std::string(200, 'x') : "250/100";
      m.text = echomail_text(r.pick(tags), some_text(r), seenby(r), r.chance(90) ? path : "");
      if (r.chance(10)) m.text = "AREA:SQ\r\x01MSGID: 2:250/100 " + std::to_string(r.below(99999)) + "\r" + m.text.substr(8);
      break;
    }
    case 3:
      m.dest_node = 200;
      m.to = "Bob";
      m.text = some_text(r);
      break;
    case 4:
      m.to = r.chance(50) ? "Sysop" : "Someone";
      m.text = some_text(r);
      break;
    case 5:
      m.dest_net = 1, m.dest_node = 1;
      m.text = "\x01INTL 1:1/1 2:250/100\r\x01" "FMPT 3\r\x01TOPT 4\r" + some_text(r);
      break;
    default:
      m.dest_node = 300;
      m.text = "\x01TOPT " + std::to_string(r.below(70000)) + "\r" + some_text(r);
      break;
  }
  return m;
}

Material good_packet(Random& r) {
  Material p;
  p.bytes = packet_header(kLink, kMe);
  p.places = {0, 1, 57, 58};
  size_t count = 1 + r.below(6);
  for (size_t i = 0; i < count; ++i) {
    size_t start = p.bytes.size();
    p.message_starts.push_back(start);
    p.bytes += packed_message(some_message(r));
    std::vector<size_t> nuls;
    size_t at = start + 14;
    for (int field = 0; field < 5; ++field) {
      p.places.push_back(at);      // the text's first byte
      p.places.push_back(at + 1);  // within it
      at = p.bytes.find('\0', at);
      nuls.push_back(at);
      p.places.push_back(at);
      ++at;
    }
    p.field_nuls.push_back(nuls);
    for (size_t k : {size_t{0}, size_t{1}, size_t{2}, size_t{13}}) p.places.push_back(start + k);
  }
  p.places.push_back(p.bytes.size());
  p.places.push_back(p.bytes.size() + 1);
  p.bytes += std::string(2, '\0');
  return p;
}

// One damaged packet; the kind of damage goes round with the index.
std::string damaged_packet(Random& r, size_t index) {
  Material p = good_packet(r);
  std::string& b = p.bytes;
  size_t m = r.below(p.message_starts.size());
  size_t start = p.message_starts[m];
  switch (index % 13) {
    case 0:  // cut anywhere
      return b.substr(0, r.below(b.size()));
    case 1:  // cut where the structure changes
      return b.substr(0, std::min(b.size(), r.pick(p.places)));
    case 2:  // bytes changed here and there
      for (size_t n = 1 + r.below(20); n > 0; --n) b[r.below(b.size())] = r.byte();
      return b;
    case 3:  // nothing but random bytes
      return r.bytes(r.below(3000));
    case 4:  // a text without its NUL, running to the end of the file
      return b.substr(0, p.field_nuls[m][r.below(5)]) + (r.chance(50) ? r.letters(r.below(100)) : "");
    case 5: {  // header texts far beyond their sizes
      size_t field = r.below(4);
      size_t at = field == 0 ? start + 14 : p.field_nuls[m][field - 1] + 1;
      b.insert(at, std::string(50 + r.below(r.chance(20) ? 40000 : 400), static_cast<char>('A' + field)));
      return b;
    }
    case 6: {  // a wrong message type
      const std::vector<int> types{0x0001, 0x0003, 0x0200, 0xFFFF, 0x0102};
      std::string w = word(r.pick(types));
      b[start] = w[0];
      b[start + 1] = w[1];
      return b;
    }
    case 7: {  // huge numbers in the header and in the message words
      for (size_t k = 0; k < 6; ++k) {
        if (r.chance(40)) b.replace(start + 2 + 2 * k, 2, word(r.chance(50) ? 0xFFFF : 0x8000));
      }
      for (size_t at : {size_t{0}, size_t{2}, size_t{20}, size_t{22}, size_t{34}, size_t{36}, size_t{48}, size_t{50},
                        size_t{52}, size_t{54}}) {
        if (r.chance(30)) b.replace(at, 2, word(r.chance(50) ? 0xFFFF : 0));
      }
      return b;
    }
    case 8:  // bytes after the terminator
      return b + r.bytes(1 + r.below(500));
    case 9: {  // the header alone, or less
      const std::vector<size_t> sizes{0, 1, 2, 30, 57, 58, 59, 60};
      return b.substr(0, r.pick(sizes));
    }
    case 10: {  // odd kludges and control lines inside a text
      const std::vector<std::string> lines{
          "\x01INTL 99999:99999/99999 -1:-1/-1\r", "\x01INTL\r", "\x01" "FMPT 99999999999\r",
          "\x01TOPT -5\r", "SEEN-BY: 99999999/abc -1 :::\r", "\x01PATH: /////\r", "AREA:\r",
          " * Origin: x (99999:99999/99999.99999@dom)\r", "SEEN-BY:\r", std::string(3000, '\x01') + "\r"};
      size_t at = p.field_nuls[m][3] + 1;
      b.insert(at, r.pick(lines) + r.pick(lines));
      return b;
    }
    case 11: {  // the AREA line itself damaged
      size_t at = p.field_nuls[m][3] + 1;
      const std::vector<std::string> areas{"AREA:", "AREA: ", "AREA:" + std::string(500, 'T'), "AREA:SQ",
                                           "AREA:SQ SQ\r", "AREA:\rAREA:SQ\r"};
      b.insert(at, r.pick(areas));
      return b;
    }
    default: {  // two kinds of damage at once
      std::string once = damaged_packet(r, index + 1 + r.below(11));
      if (once.size() > 60) once[60 + r.below(once.size() - 60)] = r.byte();
      return once;
    }
  }
}

// ---- reading a run's output ----

const std::regex kCodedLine("^([A-Z]{3}[0-9]{3}) ");

// Lines printed for a packet and carried on from: the packet is still done.
bool only_informs(const std::string& code) {
  static const std::set<std::string> kCarryOn{"DTS001", "MLP009", "MLP019", "MLP024", "MLP026", "MLP028"};
  return kCarryOn.count(code) != 0;
}

struct PacketReport {
  bool seen = false;
  std::vector<std::string> failures;  // codes of the failure lines
};

// The coded lines printed between "ULV003 Processing packet in/<name>" and
// the next packet or the statistics, per packet name.
std::map<std::string, PacketReport> reports_by_packet(const std::string& out) {
  std::map<std::string, PacketReport> reports;
  PacketReport* current = nullptr;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    at = end + 1;
    const std::string announce = "ULV003 Processing packet in/";
    if (line.rfind(announce, 0) == 0) {
      current = &reports[line.substr(announce.size())];
      current->seen = true;
      continue;
    }
    if (line.rfind("processed ", 0) == 0) current = nullptr;
    std::smatch m;
    if (current && std::regex_search(line, m, kCodedLine) && !only_informs(m[1])) current->failures.push_back(m[1]);
  }
  return reports;
}

std::string name_of(size_t index, const char* extension) {
  char name[32];
  std::snprintf(name, sizeof name, "p%04zu.%s", index, extension);
  return name;
}

// What must hold after any run of the scratch system, whatever it was given.
void expect_sound_system(const Scratch& s) {
  for (const auto& name : s.outbound_files()) {
    if (name[0] == '.') continue;
    EXPECT_TRUE(read_packet_file(read_file(s.path("out/" + name))).clean) << name;
  }
  if (exists(s.path("areas/sq.sqd"))) {
    EXPECT_EQ(squish_base_problems(s.path("areas/sq")), "");
    EXPECT_EQ(area_read_problems(s.path("areas/sq"), true), "");
  }
  for (const char* msg : {"areas/ms", "net"}) {
    if (exists(s.path(msg))) {
      EXPECT_EQ(area_read_problems(s.path(msg), false), "") << msg;
    }
  }
}

void expect_clean_end(const LimitedRunResult& r) {
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0);
  EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 255) << r.exit_code;
  EXPECT_EQ(r.err, "");
}

std::string last_line(std::string out) {
  if (!out.empty() && out.back() == '\n') out.pop_back();
  size_t start = out.rfind('\n');
  return start == std::string::npos ? out : out.substr(start + 1);
}

TEST(Robustness, DamagedPackets) {
  constexpr size_t kPackets = 1000;
  constexpr size_t kPerRun = 50;
  const std::vector<std::string> buffers{"-b300", "-b2000", "-b20000"};
  Random r(20240601);
  for (size_t batch = 0; batch < kPackets / kPerRun; ++batch) {
    const std::string program = batch % 2 ? ULVANE_DOS_BIN : ULVANE_BIN;
    std::vector<std::string> args{"-pin/*.pkt", "-rin/*.bad", buffers[batch % buffers.size()]};
    if (batch % 4 == 3) args.push_back("-i512");
    SCOPED_TRACE("batch " + std::to_string(batch) + " through " + program + " with " + args[2]);
    Scratch s;
    s.config(kConfig, false);
    size_t first = batch * kPerRun, last = first + kPerRun;
    for (size_t i = first; i < last; ++i) s.inbound(name_of(i, "pkt"), damaged_packet(r, i));

    // A file shorter than a packet header stops the run and stays in place,
    // as a packet still being received would; it is taken away, as the
    // operator would, and the run repeated until every packet is done with.
    std::map<std::string, PacketReport> reports;
    std::set<std::string> stopped_at;
    for (size_t attempt = 0; attempt <= kPerRun; ++attempt) {
      RunLimits limits;
      limits.timeout_ms = 10000;
      LimitedRunResult result = run_program_limited(program, args, s.path(""), limits);
      expect_clean_end(result);
      auto these = reports_by_packet(result.out);
      reports.insert(these.begin(), these.end());
      if (result.exit_code != 255 || HasFailure() || these.empty()) {
        EXPECT_EQ(result.exit_code, 0) << last_line(result.out);
        break;
      }
      std::string stopper = these.rbegin()->first;  // packets are taken in name order
      SCOPED_TRACE("stopped at " + stopper);
      EXPECT_EQ(last_line(result.out), "PKT001 Packet is invalid, reason 1");
      EXPECT_LT(read_file(s.path("in/" + stopper)).size(), 58u);
      stopped_at.insert(stopper);
      std::remove(s.path("in/" + stopper).c_str());
    }

    for (size_t i = first; i < last; ++i) {
      std::string name = name_of(i, "pkt");
      const PacketReport& report = reports[name];
      SCOPED_TRACE(name);
      bool renamed = exists(s.path("in/" + name_of(i, "bad")));
      EXPECT_TRUE(report.seen);
      EXPECT_FALSE(exists(s.path("in/" + name)));  // every packet is done with
      if (renamed) {
        EXPECT_FALSE(report.failures.empty());
      } else if (!stopped_at.count(name)) {
        EXPECT_TRUE(report.failures.empty()) << "removed after " << report.failures[0];
      }
    }
    expect_sound_system(s);
    if (HasFailure()) return;  // the first broken batch tells the story
  }
}

// ---- bundles ----

// Netmail for this system: one message per id, stored in the NetArea.
std::string id_packet(const std::vector<int>& ids, Random& r) {
  PacketBuilder b(kLink, kMe);
  for (int id : ids) {
    PacketMessage m;
    m.orig_node = 100, m.dest_node = 300;
    m.to = "Someone";
    m.text = "id=" + std::to_string(id) + "\r" + some_text(r);
    b.message(m);
  }
  return b.terminator().bytes();
}

// A bundle of two packets carrying ids; the kind of damage goes round with the index.
std::string damaged_bundle(Random& r, size_t index, const std::vector<int>& ids) {
  std::string zip = zip_archive({{"a.pkt", id_packet({ids[0]}, r)}, {"b.pkt", id_packet({ids[1]}, r)}});
  switch (index % 8) {
    case 0:  // whole
      return zip;
    case 1:  // cut anywhere
      return zip.substr(0, r.below(zip.size()));
    case 2:  // bytes changed here and there
      for (size_t n = 1 + r.below(20); n > 0; --n) zip[r.below(zip.size())] = r.byte();
      return zip;
    case 3:  // nothing but random bytes
      return r.bytes(1 + r.below(3000));
    case 4:  // an ARC bundle, a format that is not read
      return std::string("\x1a\x08" "a.pkt") + r.bytes(20 + r.below(200));
    case 5:  // the end of the central directory cut off
      return zip.substr(0, zip.size() - 1 - r.below(22));
    case 6:  // empty
      return "";
    default:  // a packet and a member that is none
      return zip_archive({{"a.pkt", id_packet({ids[0], ids[1]}, r)}, {"readme", r.bytes(r.below(100))}});
  }
}

// Whatever the bundles hold, the run goes on to the packets and ends with 0:
// each bundle is unpacked (its packets tossed, what is no packet left beside)
// or set aside byte for byte, and none is lost.
TEST(Robustness, DamagedBundles) {
  constexpr size_t kBundles = 48;
  constexpr size_t kPerRun = 24;
  Random r(20261217);
  for (size_t batch = 0; batch < kBundles / kPerRun; ++batch) {
    const std::string program = batch % 2 ? ULVANE_DOS_BIN : ULVANE_BIN;
    SCOPED_TRACE("batch " + std::to_string(batch) + " through " + program);
    Scratch s;
    s.config(std::string(kConfig) + "App Ulvane Inbound in\n", false);
    std::map<std::string, std::string> bundles;  // name -> bytes
    std::map<std::string, std::vector<int>> ids;
    for (size_t i = batch * kPerRun; i < (batch + 1) * kPerRun; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "%08zx.%s%zu", i, i % 3 ? "mo" : "FR", i % 10);
      ids[name] = {static_cast<int>(2 * i + 1), static_cast<int>(2 * i + 2)};
      bundles[name] = damaged_bundle(r, i, ids[name]);
      s.inbound(name, bundles[name]);
    }
    s.inbound("bare.pkt", id_packet({9999}, r));
    RunLimits limits;
    limits.timeout_ms = 20000;
    LimitedRunResult result = run_program_limited(program, {"-pin/*.pkt", "-rin/*.bad"}, s.path(""), limits);
    expect_clean_end(result);
    EXPECT_EQ(result.exit_code, 0) << last_line(result.out);

    std::set<int> stored;
    for (const auto& m : read_area(s.path("net"), false)) {
      for (int id : ids_in(m.text)) stored.insert(id);
    }
    EXPECT_TRUE(stored.count(9999));
    std::set<std::string> left;
    for (const auto& name : list_dir(s.path("in"))) left.insert(name);
    for (const auto& [name, bytes] : bundles) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(left.count(name)) << "not handled";
      if (left.count(name + ".bad")) {
        EXPECT_EQ(read_file(s.path("in/" + name + ".bad")), bytes);
        EXPECT_NE(result.out.find("BUN002 Bundle in/" + name + " cannot be read ("), std::string::npos);
        continue;
      }
      if (bytes.empty()) continue;
      bool beside = false;
      for (const auto& other : left) beside = beside || (other.rfind(name + ".", 0) == 0);
      for (int id : ids[name]) EXPECT_TRUE(stored.count(id) || beside) << "id " << id << " lost";
    }
    for (const auto& name : left) {
      EXPECT_EQ(name.find(".pkt"), std::string::npos) << name << " left untossed";
    }
    expect_sound_system(s);
    if (HasFailure()) {
      ADD_FAILURE() << result.out;
      return;
    }
  }
}

// ---- configuration files ----

// Nothing a damaged line names may lie outside the scratch system: no "/"
// (which could start an absolute path) and no "..".
std::string contained(std::string line) {
  for (char& c : line) {
    if (c == '/') c = '_';
  }
  for (size_t at = line.find(".."); at != std::string::npos; at = line.find("..")) line[at + 1] = '_';
  return line;
}

std::string damaged_config(Random& r, size_t index) {
  std::vector<std::string> lines;
  std::string all = kConfig;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\n', at);
    lines.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  const std::vector<std::string> keywords{"EchoArea ", "NetArea ", "Address ", "App Ulvane Outbound ",
                                          "App Ulvane WorldRoute ", "App Ulvane PointMap ", "App Ulvane Name ",
                                          "App Ulvane ", "echoarea ", "", " EchoArea "};
  const std::vector<std::string> tokens{"2:250/100", "1:1/1", "65535:65535/65535.65535", "-1:-1/-1",
                                        "99999999:99999999/99999999", ".1", "101", "-$", "-0", "-x", "-", "@", ":",
                                        "/", "2:250/100@othernet", "SQ", "areas/sq", "\t", "  "};
  size_t operations = 1 + r.below(4);
  for (size_t o = 0; o < operations; ++o) {
    size_t at = r.below(lines.size() + 1);
    std::string line = at < lines.size() ? lines[at] : "";
    switch ((index + o) % 11) {
      case 0:  // a line goes
        if (at < lines.size()) lines.erase(lines.begin() + static_cast<long>(at));
        break;
      case 1:  // a line twice
        lines.insert(lines.begin() + static_cast<long>(at), line);
        break;
      case 2:  // a line cut short (its path stays a prefix of a path in the system)
        if (at < lines.size()) lines[at] = line.substr(0, r.below(line.size() + 1));
        break;
      case 3: {  // a line of keyword and random tokens
        std::string made = r.pick(keywords);
        for (size_t n = r.below(8); n > 0; --n) made += r.pick(tokens) + (r.chance(80) ? " " : "");
        lines.insert(lines.begin() + static_cast<long>(at), contained(made));
        break;
      }
      case 4: {  // an overlong line
        std::string made = r.pick(keywords);
        size_t length = 2900 + r.below(3000);
        if (r.chance(50)) {
          made += "LONG areas/long ";  // many distinct links
          for (size_t n = 0; made.size() < length; ++n) made += std::to_string(n % 7 + 1) + ":" + std::to_string(n) + "/1 ";
        } else {
          made += r.letters(length);
        }
        lines.insert(lines.begin() + static_cast<long>(at), made);
        break;
      }
      case 5:  // binary garbage
        lines.insert(lines.begin() + static_cast<long>(at), contained(r.bytes(r.below(300))));
        break;
      case 6:  // 0x1A in the middle of a line
        if (at < lines.size()) lines[at].insert(r.below(line.size() + 1), "\x1A");
        break;
      case 7:  // a keyword with missing fields
        lines.insert(lines.begin() + static_cast<long>(at),
                     r.pick(std::vector<std::string>{"EchoArea", "EchoArea T", "EchoArea T -$", "NetArea", "NetArea N",
                                                     "Address", "Address ", "App Ulvane Outbound", "App Ulvane PointMap",
                                                     "EchoArea  areas/x", "NetArea N -$"}));
        break;
      case 8:  // NUL bytes and carriage returns inside a line
        if (at < lines.size()) {
          lines[at].insert(r.below(line.size() + 1), r.chance(50) ? std::string(1, '\0') : std::string("\r"));
        }
        break;
      case 9:  // texts longer than their fields
        lines.insert(lines.begin() + static_cast<long>(at),
                     r.pick(std::vector<std::string>{"Address 2:250/" + std::string(60, '3'),
                                                     "App Ulvane Outbound out/" + r.letters(70),
                                                     "App Ulvane Name " + r.letters(120),
                                                     "App Ulvane WorldRoute " + std::string(50, '9'),
                                                     "EchoArea " + r.letters(250) + " areas/t",
                                                     "EchoArea T areas/" + r.letters(100),
                                                     "App Ulvane PointMap 99999999999999999999"}));
        break;
      default: {  // odd addresses for the system itself
        const std::vector<std::string> addresses{"0:0/0", "65535:65535/65535.65535", "2:250/300.5", "garbage",
                                                 "2:250", "2:250/300@", ":/.", "2:250/300.0@" + r.letters(40)};
        lines.insert(lines.begin(), "Address " + r.pick(addresses));
        break;
      }
    }
  }
  std::string text;
  const std::vector<std::string> ends{"\n", "\r\n", "\n", "\r"};
  const std::string& end = r.pick(ends);
  for (const auto& line : lines) text += line + end;
  if (r.chance(10)) text += "\x1A" "EchoArea AFTER areas/after 2:250/100\n";
  return text;
}

TEST(Robustness, DamagedConfigurationFiles) {
  constexpr size_t kConfigs = 200;
  Random r(19950305);
  // A packet with something for every area and for the netmail area.
  PacketBuilder b(kLink, kMe);
  for (const char* tag : {"SQ", "MS", "PT"}) b.message(PacketMessage{100, 300, 250, 250, 0, 0, "05 Mar 95  10:20:30",
                                                                     "All", "Joe", "Hi",
                                                                     echomail_text(tag, "body", "250/100", "250/100")});
  b.message(PacketMessage{100, 200, 250, 250, 0, 0, "05 Mar 95  10:20:30", "Bob", "Joe", "Hi", "routed\r"});
  b.message(PacketMessage{100, 300, 250, 250, 0, 0, "05 Mar 95  10:20:30", "Sysop", "Joe", "Hi", "mine\r"});
  const std::string packet = b.terminator().bytes();

  for (size_t i = 0; i < kConfigs; ++i) {
    SCOPED_TRACE("configuration " + std::to_string(i));
    Scratch s;
    std::string config = damaged_config(r, i);
    s.config(config, false);
    s.inbound("a.pkt", packet);
    RunLimits limits;
    limits.timeout_ms = 10000;
    LimitedRunResult result =
        run_program_limited(i % 2 ? ULVANE_DOS_BIN : ULVANE_BIN, {"-pin/*.pkt", "-rin/*.bad"}, s.path(""), limits);
    expect_clean_end(result);
    auto reports = reports_by_packet(result.out);
    const PacketReport& report = reports["a.pkt"];
    if (!exists(s.path("in/a.pkt")) && !exists(s.path("in/a.bad"))) {
      EXPECT_TRUE(report.seen);
      EXPECT_TRUE(report.failures.empty()) << "removed after " << report.failures[0];
    }
    if (!report.seen) {
      EXPECT_TRUE(exists(s.path("in/a.pkt")));
    }
    expect_sound_system(s);
    if (HasFailure()) {
      ADD_FAILURE() << "configuration:\n" << config << "\noutput:\n" << result.out;
      return;
    }
  }
}

// Every directory and file of the scratch system, with the files' bytes.
std::map<std::string, std::string> everything_in(const Scratch& s) {
  std::map<std::string, std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(s.path(""))) {
    std::string path = entry.path().string();
    found[path] = entry.is_regular_file() ? read_file(path) : "<directory>";
  }
  return found;
}

// Numbers of the configuration that would wrap modulo 2^32 (or 2^16), be
// clamped or be read in part, and a NUL that would hide the rest of a line:
// the run stops before it touches anything, naming the line.
TEST(Robustness, ConfigurationValuesOutOfRangeAreRefusedBeforeAnythingIsTouched) {
  struct Case {
    std::string line;    // line 11 of the configuration
    std::string refusal;  // the start of the last line, up to "of ULVANE.CFG"
  };
  const Case cases[] = {
      // On 32 bits these name 2:250/100 and 2:250/200.
      {"App Ulvane Password 2:250/4294967396 X", "ULV018 App Ulvane Password line 11"},
      {"App Ulvane Flavour 2:250/4294967496 hold", "ULV018 App Ulvane Flavour line 11"},
      {"App Ulvane Pack 2:250/65736 zip", "ULV018 App Ulvane Pack line 11"},
      {"App Ulvane WorldRoute 2:65786/200", "ULV018 App Ulvane WorldRoute line 11"},
      {"EchoArea MORE areas/more 2:250/100 4294967396", "ULV018 EchoArea line 11"},
      {"EchoArea MORE areas/more 2:250/100 .65536", "ULV018 EchoArea line 11"},
      {"App Ulvane PointMap 4294967303", "ULV019 App Ulvane PointMap line 11"},
      {"App Ulvane DupeHistory 0", "ULV019 App Ulvane DupeHistory line 11"},
      {"App Ulvane DupeHistory -5", "ULV019 App Ulvane DupeHistory line 11"},
      {"App Ulvane DupeHistory 12abc", "ULV019 App Ulvane DupeHistory line 11"},
      {"App Ulvane LockWait -1", "ULV019 App Ulvane LockWait line 11"},
      {"App Ulvane Sync maybe", "ULV019 App Ulvane Sync line 11"},
      {std::string("App Ulvane Name Sys\0op", 22), "ULV020 Line 11"},
  };
  PacketBuilder b(kLink, kMe);
  b.message(PacketMessage{100, 300, 250, 250, 0, 0, "05 Mar 95  10:20:30", "All", "Joe", "Hi",
                          echomail_text("SQ", "body", "250/100", "250/100")});
  b.message(PacketMessage{100, 200, 250, 250, 0, 0, "05 Mar 95  10:20:30", "Bob", "Joe", "Hi", "routed\r"});
  const std::string packet = b.terminator().bytes();
  const std::string bundle = zip_archive({ZipMember("0000abcd.pkt", packet)});

  size_t row = 0;
  for (const Case& c : cases) {
    const std::string program = row++ % 2 ? ULVANE_DOS_BIN : ULVANE_BIN;
    SCOPED_TRACE(c.line + " through " + program);
    Scratch s;
    s.config(std::string(kConfig) + "App Ulvane Inbound in\n" + c.line +
                 "\nApp Ulvane DupeBase dupes.dat\nApp Ulvane BinkleyOutbound bso\n",
             false);
    s.inbound("a.pkt", packet);
    s.inbound("0000ff9c.mo0", bundle);
    const std::map<std::string, std::string> before = everything_in(s);

    RunLimits limits;
    limits.timeout_ms = 10000;
    LimitedRunResult result = run_program_limited(program, {"-pin/*.pkt", "-rin/*.bad"}, s.path(""), limits);
    expect_clean_end(result);
    EXPECT_EQ(result.exit_code, 255);
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 2) << result.out;  // start and refusal
    EXPECT_EQ(last_line(result.out).rfind(c.refusal + " of ULVANE.CFG is refused: ", 0), 0u) << result.out;
    EXPECT_EQ(everything_in(s), before);
  }
}

// A missing Inbound directory is said each run; the bare packets are tossed
// all the same.
TEST(Robustness, AMissingInboundDirectoryIsSaidAndTheRunGoesOn) {
  const std::string packet = PacketBuilder(kLink, kMe).message(PacketMessage{100, 300, 250, 250, 0, 0,
      "05 Mar 95  10:20:30", "Sysop", "Joe", "Hi", "mine\r"}).terminator().bytes();
  for (const char* inbound : {"nowhere", "in/a.txt"}) {
    SCOPED_TRACE(inbound);
    Scratch s;
    s.config(std::string(kConfig) + "App Ulvane Inbound " + inbound + "\n", false);
    s.inbound("a.txt", "no directory");
    s.inbound("a.pkt", packet);
    RunLimits limits;
    limits.timeout_ms = 10000;
    LimitedRunResult result = run_program_limited(ULVANE_BIN, {"-pin/*.pkt"}, s.path(""), limits);
    expect_clean_end(result);
    EXPECT_EQ(result.exit_code, 0) << result.out;
    std::string said = "\nULV021 Inbound directory " + std::string(inbound) +
                       " does not exist or is no directory, no bundles were unpacked\nULV003 ";
    EXPECT_NE(result.out.find(said), std::string::npos) << result.out;
    EXPECT_FALSE(exists(s.path("in/a.pkt")));
    EXPECT_EQ(read_area(s.path("net"), false).size(), 1u);
  }
}

}  // namespace
}  // namespace ulvane::testing
