/*
 * Checks how command line arguments become an Options value and when they are refused. The parse
 * helper builds an argument vector, clears error_flag and runs parse_options; the tests then
 * compare the fields, or check the pending message and discard it. The range check on buffer sizes
 * is a second step, check_buffer_options, run on the parsed result.
 */
#include "run/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/messages.h"

namespace ulvane {
namespace {

// args is taken by value because argv needs writable strings. It is gone by the time the result is
// compared, so the text fields of Options must not point into it. argv has no closing null
// pointer; the count alone marks its end.
Options parse(std::vector<std::string> args) {
  std::vector<char*> argv{const_cast<char*>("ulvane")};
  for (auto& a : args) argv.push_back(a.data());
  Options options;
  error_flag = 0;
  parse_options(static_cast<int>(argv.size()), argv.data(), options);
  return options;
}

TEST(OptionParsing, Table) {
  struct Case {
    std::vector<std::string> args;
    int debug;
    std::string pattern, config, rename;
    long main_buffer, input_buffer;
  } cases[] = {
      {{}, 0, "ULVANE.PKT", "ULVANE.CFG", "", 20000, 0},
      {{"x"}, 0, "ULVANE.PKT", "ULVANE.CFG", "", 20000, 0},
      {{"-b30000"}, 0, "ULVANE.PKT", "ULVANE.CFG", "", 30000, 0},
      {{"/cOTHER.CFG"}, 0, "ULVANE.PKT", "OTHER.CFG", "", 20000, 0},
      {{"-COTHER.CFG"}, 0, "ULVANE.PKT", "ULVANE.CFG", "", 20000, 0},  // case counts
      {{"-dx", "-pIN/*.PKT"}, 1, "IN/*.PKT", "ULVANE.CFG", "", 20000, 0},
      // A space makes the value empty; the separate argument ends parsing.
      {{"-p", "IN.PKT", "-d"}, 0, "", "ULVANE.CFG", "", 20000, 0},
      {{"-rIN/*.BAD", "-r"}, 0, "ULVANE.PKT", "ULVANE.CFG", "", 20000, 0},
      {{"-i4096", "-b  77xyz"}, 0, "ULVANE.PKT", "ULVANE.CFG", "", 77, 4096},
      {{"-bjunk"}, 0, "ULVANE.PKT", "ULVANE.CFG", "", 0, 0},
      {{"-q", "-d"}, 1, "ULVANE.PKT", "ULVANE.CFG", "", 20000, 0},  // unknown: ignored
  };
  for (const auto& c : cases) {
    Options o = parse(c.args);
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
    // This holds even for -bjunk, which parses to 0: parsing does not judge buffer sizes.
    EXPECT_EQ(error_flag, 0);
    EXPECT_EQ(o.debug, c.debug);
    EXPECT_EQ(o.packet_pattern.view(), c.pattern);
    EXPECT_EQ(o.config_name.view(), c.config);
    EXPECT_EQ(o.rename_pattern.view(), c.rename);
    EXPECT_EQ(o.main_buffer_size, c.main_buffer);
    EXPECT_EQ(o.input_buffer_size, c.input_buffer);
  }
}

TEST(OptionParsing, NumberBeyondLongRangeIsClampedAndEndsParsing) {
  Options o = parse({"-b99999999999", "-d"});
  EXPECT_EQ(o.debug, 0);
  // The upper clamp is 0x7FFFFFFF, whose low 16 bits 0xFFFF read as -1; the lower one is
  // 0x80000000, whose low 16 bits are 0.
  if (kPlatformBits == 32) {
    EXPECT_EQ(o.main_buffer_size, 2147483647);
  } else {
    EXPECT_EQ(o.main_buffer_size, -1);  // the low 16 bits of the clamped value
  }
  o = parse({"-i-99999999999", "-d"});
  EXPECT_EQ(o.debug, 0);
  EXPECT_EQ(o.input_buffer_size, kPlatformBits == 32 ? INT32_MIN : 0);
}

TEST(OptionParsing, SixteenBitBuildKeepsTheLowBits) {
  Options o = parse({"-b70000"});
  // 70000 - 65536 = 4464.
  EXPECT_EQ(o.main_buffer_size, kPlatformBits == 16 ? 4464 : 70000);
}

TEST(OptionParsing, OverlongTextIsRefused) {
  // 79 characters still fit; an 80th raises ULV004 and stops parsing before -d is seen.
  std::string name(79, 'c');
  Options o = parse({"-c" + name});
  EXPECT_EQ(error_flag, 0);
  EXPECT_EQ(o.config_name.view(), name);
  o = parse({"-c" + name + "x", "-d"});
  ASSERT_EQ(error_flag, 1);
  EXPECT_TRUE(pending_message_is(code::ULV004));
  EXPECT_EQ(o.debug, 0);
  discard_message();
}

TEST(OptionParsing, BufferSizesAreChecked) {
  struct Case {
    std::string arg;
    // Null means the size is accepted. The main buffer needs at least 101 bytes; the input buffer
    // may be 0 but not negative.
    const char* refused;
  } cases[] = {
      {"-b101", nullptr}, {"-b100", code::ULV005}, {"-b-5", code::ULV005},
      {"-i0", nullptr},   {"-i-1", code::ULV006},
  };
  for (const auto& c : cases) {
    Options o = parse({c.arg});
    check_buffer_options(o);
    SCOPED_TRACE(c.arg);
    if (c.refused) {
      ASSERT_EQ(error_flag, 1);
      EXPECT_TRUE(pending_message_is(c.refused));
      discard_message();
    } else {
      EXPECT_EQ(error_flag, 0);
    }
  }
}

}  // namespace
}  // namespace ulvane
