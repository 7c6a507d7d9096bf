// The real binary on a scratch system: start, options, configuration, the
// packet scan and the lines a run prints.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/e2e_helpers.h"

namespace ulvane::testing {
namespace {

// The date and time are matched by shape alone, since they differ from run to run. The closing
// newline belongs to the match, so cutting the match off leaves text that begins with the next
// line.
const std::regex kStartLine("ULV002 Ulvane Version 0\\.31 started at \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n");

// The search could succeed anywhere in the output, so the position check is what insists that the
// start line comes first. A failed expectation does not stop the test: without a match the length
// is 0 and the whole output comes back.
std::string without_start_line(const std::string& out) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(out, m, kStartLine) && m.position(0) == 0) << out;
  return out.substr(m.length(0));
}

// The statistics line with the seconds blanked, so runs compare exactly.
std::string blank_seconds(std::string out) {
  // The rate line is optional in the pattern and is dropped with the seconds: "in 3 secs\nrate is
  // 5 messages per sec\n" and "in 0 secs\n" both become "in S secs\n".
  return std::regex_replace(out, std::regex("in \\d+ secs\n(rate is \\d+ messages per sec\n)?"), "in S secs\n");
}

// A header followed directly by the terminator, so a run handles the packet yet still counts 0
// messages.
std::string empty_packet() { return PacketBuilder({2, 250, 100, 0}, {2, 250, 300, 0}).terminator().bytes(); }

TEST(Run, WithoutArgumentsPrintsUsage) {
  Scratch s;
  for (const char* program : {ULVANE_BIN, ULVANE_DOS_BIN}) {
    RunResult r = s.run({}, program);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, "");
    std::string rest = without_start_line(r.out);
    EXPECT_EQ(rest.rfind("usage: ulvane", 0), 0u) << rest;
    for (const char* option : {"-d", "-p<pattern>", "-r<pattern>", "-i<bytes>", "-b<bytes>", "-c<file>"}) {
      EXPECT_NE(rest.find(option), std::string::npos) << option;
    }
  }
}

TEST(Run, AnyArgumentRunsWithDefaults) {
  Scratch s;
  s.config("");
  RunResult r = s.run({"x"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(blank_seconds(without_start_line(r.out)),
            "processed 0 messages in S secs\nULV000 Ulvane completed successfully\n");
}

TEST(Run, MissingConfigurationIsEfl001) {
  Scratch s;
  RunResult r = s.run({"-cexample.cfg", "x"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(without_start_line(r.out),
            "EFL001 Failed to open file example.cfg in mode r - errno is 2, error string is No such file or "
            "directory\n");
}

// Each configuration holds just the line the other lacks, so each refusal has one cause. The first
// refusal must leave a.pkt in place, because the second run is checked against the same packet.
TEST(Run, ConfigurationWithoutAddressOrNetAreaIsRefused) {
  Scratch s;
  s.config("NetArea N net\n", false);
  s.inbound("a.pkt", empty_packet());
  RunResult r = s.toss();
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(without_start_line(r.out), "ULV007 Configuration file ULVANE.CFG has no Address line\n");
  EXPECT_TRUE(exists(s.path("in/a.pkt")));

  s.config("Address 2:250/300\n", false);
  r = s.toss();
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(without_start_line(r.out), "ULV009 Configuration file ULVANE.CFG has no NetArea line\n");
  EXPECT_TRUE(exists(s.path("in/a.pkt")));
}

TEST(Run, BadBufferSizesAreRefused) {
  Scratch s;
  s.config("");
  // 100 is the largest size still refused, one below the minimum of 101.
  RunResult r = s.run({"-b100"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(without_start_line(r.out), "ULV005 Main buffer size 100 is invalid, it must be from 101 bytes on\n");
  r = s.run({"-i-1"});
  EXPECT_EQ(without_start_line(r.out), "ULV006 Input buffer size -1 is invalid, it must not be negative\n");
  // ulvane-dos keeps the low 16 bits: 70000 is 4464, a valid size.
  r = s.run({"-b70000"}, ULVANE_DOS_BIN);
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

TEST(Run, EveryMatchingRegularFileIsProcessedInOrder) {
  Scratch s;
  s.config("");
  s.inbound("A.PKT", empty_packet());
  s.inbound("b.pkt", empty_packet());
  s.inbound(".d.pkt", empty_packet());
  // A directory whose name ends like a packet's: it must be neither announced nor removed.
  make_dirs(s.path("in/c.pkt"));
  RunResult r = s.toss();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(blank_seconds(without_start_line(r.out)),
            "ULV003 Processing packet in/a.pkt\n"
            "ULV003 Processing packet in/b.pkt\n"
            "processed 0 messages in S secs\n"
            "ULV000 Ulvane completed successfully\n");
  // Packets without messages are removed once processed; the dot file and the directory remain.
  // The comparison covers order as well as names.
  EXPECT_EQ(list_dir(s.path("in")), (std::vector<std::string>{".d.pkt", "c.pkt"}));
}

}  // namespace
}  // namespace ulvane::testing
