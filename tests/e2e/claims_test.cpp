// The real binaries against files that claim more than they hold: a Squish
// header counting messages its index does not have, a configuration that is
// a device, a directory, a FIFO or far too large, an Address line that names
// no address. Each ends promptly with its coded line and touches nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "e2e/e2e_helpers.h"

namespace ulvane::testing {
namespace {

// Packets here go from kLink to kMe, which is the address the configurations give. Each test fills
// a Scratch directory with a configuration and a packet in in/, runs a binary under limits and
// then checks exit code, output and files together, because a coded line alone would not show that
// nothing was touched.
const PacketAddress kLink{2, 250, 100, 0};
const PacketAddress kMe{2, 250, 300, 0};

const char kStartCode[] = "ULV002 ";

// The output without its start line.
std::string after_start_line(const std::string& out) {
  // rfind with position 0 is a prefix test that does not search further on. It has to be EXPECT,
  // since an ASSERT cannot leave a function that returns a value.
  EXPECT_EQ(out.rfind(kStartCode, 0), 0u) << out;
  size_t end = out.find('\n');
  // Without this case npos + 1 would wrap to 0 and substr would hand back the whole output.
  return end == std::string::npos ? "" : out.substr(end + 1);
}

LimitedRunResult run_limited(const Scratch& s, const std::vector<std::string>& args,
                             const std::string& program = ULVANE_BIN) {
  RunLimits limits;
  // A run that hangs comes back with timed_out set instead of blocking the suite.
  limits.timeout_ms = 20000;
  // Should a check fail, the run meets this limit instead of writing gigabytes.
  limits.file_size_limit = 16 << 20;
  return run_program_limited(program, args, s.path(""), limits);
}

// The origin is fixed at 250/100, the node of kLink. The date is the 19 characters of the FTS-0001
// form, with two spaces before the time.
PacketMessage message_to(int node, const std::string& to, const std::string& text) {
  PacketMessage m;
  m.orig_net = 250, m.orig_node = 100, m.dest_net = 250, m.dest_node = node;
  m.date = "05 Mar 95  10:20:30";
  m.to = to, m.from = "Joe Sender", m.subject = "Test";
  m.text = text;
  return m;
}

std::string packet_of(const PacketMessage& m) { return PacketBuilder(kLink, kMe).message(m).terminator().bytes(); }

// Writes the value low byte first whatever the host's byte order: 0x7FFFFFF0 at 120 becomes F0 FF
// FF 7F in bytes 120 to 123. at() throws if the offset lies past the end, so a patch never
// lengthens the string.
void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.at(at + i) = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// ---- Squish headers ----

TEST(Claims, SquishHeaderBeyondItsFilesFailsTheRunAndTheListingAndGrowsNothing) {
  // Each damage overwrites one 32-bit field of the .sqd header and leaves the index alone.
  // 2147483647 is the largest signed value, while 0xFFFFFFFF turns into -1 if it is read as
  // signed, so a check has to hold both ways.
  struct Damage {
    const char* what;
    size_t at;
    uint32_t value;
  } damages[] = {
      {"huge message count", 4, 2147483647},
      {"largest message count", 4, 0xFFFFFFFF},
      {"end far beyond the data file", 120, 0x7FFFFFF0},
  };
  // The expected line names the area by its path when tossing and by its tag SQ when scanning. An
  // empty config stands for the netmail case.
  struct Use {
    const char* what;
    const char* config;
    const char* base;  // the Squish base that is damaged
    bool toss;         // a packet with a message for it, else the local scan alone
    const char* expected;
  } uses[] = {
      {"tossing echomail", "EchoArea SQ areas/sq -$ 2:250/100\n", "areas/sq", true,
       "MPR002 failed to open area areas/sq, msgapierr is 2\n"},
      {"scanning", "EchoArea SQ areas/sq -$ 2:250/100\n", "areas/sq", false,
       "MPR002 failed to open area SQ, msgapierr is 2\n"},
      {"tossing netmail", "", "net", true, "MPR002 failed to open area net, msgapierr is 2\n"},
  };
  for (const Damage& d : damages) {
    for (const Use& u : uses) {
      SCOPED_TRACE(std::string(d.what) + ", " + u.what);
      // Each pair of damage and use starts from a fresh directory, so no earlier run can have
      // altered the base.
      Scratch s;
      s.config(std::string("Address 2:250/300\nApp Ulvane Outbound out/\nNetArea NETMAIL net -$\n") + u.config,
               false);
      const std::string base = s.path(u.base);
      LocalMessage old;
      old.attr = 0;
      old.text = "already here\r";
      // The base is sound and holds two messages before the patch, so a refusal can only come from
      // the patched field.
      write_messages(base, true, true, {old, old});
      std::string data = read_file(base + ".sqd");
      put32(data, d.at, d.value);
      write_file(base + ".sqd", data);
      // data and index are the bytes that both programs below must leave exactly as they are.
      const std::string index = read_file(base + ".sqi");

      if (u.toss) {
        bool echo = u.config[0] != '\0';
        s.inbound("a.pkt", packet_of(echo ? message_to(300, "All", echomail_text("SQ", "Hello", "250/100", "250/100"))
                                          : message_to(300, "Sysop", "Hello\r")));
      }
      LimitedRunResult r = run_limited(s, {"-pin/*.pkt"});
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.exit_code, 255);
      EXPECT_NE(r.out.find(u.expected), std::string::npos) << r.out;
      // Comparing whole contents catches a rewritten header as well as a file that grew.
      EXPECT_EQ(read_file(base + ".sqd"), data);
      EXPECT_EQ(read_file(base + ".sqi"), index);
      if (u.toss) {
        // The packet has to stay in in/, or its mail would be lost with the area that could not be
        // opened.
        EXPECT_TRUE(exists(s.path("in/a.pkt")));
      }

      // The listing tool meets the same damaged base. It ends with 1, not 255, and the comparison
      // of its whole output shows that no message was listed before the refusal.
      LimitedRunResult dump = run_limited(s, {u.base, "-$"}, ULVANE_MSGDUMP_BIN);
      EXPECT_FALSE(dump.timed_out);
      EXPECT_EQ(dump.exit_code, 1);
      EXPECT_EQ(dump.out, "ulvane-msgdump: cannot open Squish base " + std::string(u.base) + ", msgapierr is 2\n");
      EXPECT_EQ(read_file(base + ".sqd"), data);
      EXPECT_EQ(read_file(base + ".sqi"), index);
    }
  }
}

// ---- the configuration file ----

// The tables of the setup grow with the configuration: when memory runs out
// there, the run stops with ESL001, keeps its packets and does not crash.
TEST(Claims, OutOfMemoryForTheConfigurationIsEsl001) {
  if (kSanitized) GTEST_SKIP() << "AddressSanitizer needs more address space than the limit";
  std::string config = "Address 2:250/300\nApp Ulvane Outbound out/\nNetArea NETMAIL net\n";
  // A line has at most 34 bytes, so 95000 of them stay under 3.3 million bytes. That is below the
  // 4194304 byte bound on configurations, so memory runs out before ULV012 could apply.
  for (int i = 0; i < 95000; ++i) config += "EchoArea A" + std::to_string(i) + " a/" + std::to_string(i) + " 2:250/100\n";
  Scratch s;
  s.config(config, false);
  std::string packet = packet_of(message_to(300, "Sysop", "Hello\r"));
  s.inbound("a.pkt", packet);
  RunLimits limits;
  limits.timeout_ms = 20000;
  limits.address_space_limit = 24 << 20;
  LimitedRunResult r = run_program_limited(ULVANE_BIN, {"-pin/*.pkt"}, s.path(""), limits);
  // An uncaught std::bad_alloc would abort the process and show up here as a signal.
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(after_start_line(r.out), "ESL001 Insufficient memory allocating 0 bytes\n");
  EXPECT_EQ(read_file(s.path("in/a.pkt")), packet);
}

TEST(Claims, ConfigurationThatIsNoRegularFileOfAtMost4MiBIsUlv012) {
  const std::string good = "Address 2:250/300\nApp Ulvane Outbound out/\nNetArea NETMAIL net\n";
  const size_t kLimit = 4 << 20;
  // Comment lines fill the file up to size bytes.
  auto padded = [&](size_t size) {
    std::string text = good;
    while (text.size() + 83 <= size) text += "; " + std::string(77, '-') + "\n";
    // Full lines are 80 bytes and the loop stops with 3 to 82 bytes left. This last line takes 3
    // bytes for its start and newline and fills the rest with dashes, so the text has exactly size
    // bytes.
    text += "; " + std::string(size - text.size() - 3, '-') + "\n";
    return text;
  };
  // name is both the argument after -c and the name expected in the message. make creates the file
  // in the scratch directory; /dev/zero needs nothing made.
  struct Case {
    const char* what;
    std::string name;
    std::function<void(Scratch&)> make;
  } cases[] = {
      {"a device that never ends", "/dev/zero", [](Scratch&) {}},
      {"a directory", "cfgdir", [](Scratch& s) { make_dirs(s.path("cfgdir")); }},
      {"a FIFO nobody writes to", "cfg.fifo",
       [](Scratch& s) { ASSERT_EQ(mkfifo(s.path("cfg.fifo").c_str(), 0600), 0); }},
      {"a byte over 4 MiB", "big.cfg", [&](Scratch& s) { write_file(s.path("big.cfg"), padded(kLimit + 1)); }},
  };
  for (const Case& c : cases) {
    for (const char* program : {ULVANE_BIN, ULVANE_DOS_BIN}) {
      SCOPED_TRACE(std::string(c.what) + " through " + program);
      Scratch s;
      // A good configuration is there as well, so a run that fell back on it would toss the packet
      // and fail the checks on in/a.pkt and net.
      s.config(good, false);
      c.make(s);
      s.inbound("a.pkt", packet_of(message_to(300, "Sysop", "Hello\r")));
      LimitedRunResult r = run_limited(s, {"-c" + c.name, "-pin/*.pkt"}, program);
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.exit_code, 255);
      EXPECT_EQ(after_start_line(r.out),
                "ULV012 Configuration file " + c.name + " is not a regular file of at most 4194304 bytes\n");
      EXPECT_TRUE(exists(s.path("in/a.pkt")));
      EXPECT_FALSE(exists(s.path("net")));
      EXPECT_EQ(list_dir(s.path("out")), std::vector<std::string>{});
    }
  }

  // At the bound the file is read.
  Scratch s;
  write_file(s.path("full.cfg"), padded(kLimit));
  // Guards the padding itself: a shorter file would be accepted too and prove nothing about the
  // bound.
  ASSERT_EQ(read_file(s.path("full.cfg")).size(), kLimit);
  s.inbound("a.pkt", packet_of(message_to(300, "Sysop", "Hello\r")));
  LimitedRunResult r = run_limited(s, {"-cfull.cfg", "-pin/*.pkt"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(exists(s.path("in/a.pkt")));
}

TEST(Claims, AddressLineThatNamesNoWholeAddressIsUlv007) {
  const std::string rest = "App Ulvane Outbound out/\nNetArea NETMAIL net\n";
  // 250/300 lacks the zone and 2:250 the node, and 99999 does not fit the 16-bit node field of a
  // packet. The tab case shows that a tab does not end the keyword. All refused forms get the same
  // message as a missing line.
  struct Case {
    std::string address_lines;
    bool taken;
  } cases[] = {
      {"Address\n", false},
      {"Address    \n", false},
      {"Address foo\n", false},
      {"Address 250/300\n", false},
      {"Address 2:250\n", false},
      {"Address\t2:250/300\n", false},
      {"Address 2:250/300@\n", false},
      {"Address 2:250/300.\n", false},
      {"Address 2:250/99999\n", false},
      {"Address foo\nAddress 2:250/300\n", false},  // the first Address line is the system's
      {"Address 2:250/300\n", true},
      {"Address 2:250/300.0@fidonet\n", true},
      {"Address 2:250/300   ; this system\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address_lines);
    Scratch s;
    s.config(c.address_lines + rest, false);
    s.inbound("a.pkt", packet_of(message_to(300, "Sysop", "Hello\r")));
    LimitedRunResult r = run_limited(s, {"-pin/*.pkt"});
    EXPECT_FALSE(r.timed_out);
    if (c.taken) {
      EXPECT_EQ(r.exit_code, 0) << r.out;
      EXPECT_FALSE(exists(s.path("in/a.pkt")));
      auto stored = read_area(s.path("net"), false);
      // Must stop here on a wrong count, since stored[0] is read next.
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_EQ(stored[0].dest[2], 300);
    } else {
      EXPECT_EQ(r.exit_code, 255);
      EXPECT_EQ(after_start_line(r.out), "ULV007 Configuration file ULVANE.CFG has no Address line\n");
      EXPECT_TRUE(exists(s.path("in/a.pkt")));
      // The refusal comes before the netmail area is created.
      EXPECT_FALSE(exists(s.path("net")));
    }
  }
}

}  // namespace
}  // namespace ulvane::testing
