/*
 * Runs rebuild_bad_mail over a table that varies only the control information, while the message
 * text stays the same for all rows. Rows that can be rebuilt give the sender and the full packet
 * text expected; the others check that a refusal leaves both outputs as they were.
 */
#include "run/retoss.h"

#include <gtest/gtest.h>

#include <string>

namespace ulvane {
namespace {

TEST(RebuildBadMail, TableOfControlInformation) {
  const std::string text = "Lost area\r";
  struct Case {
    const char* name;
    std::string control;
    // When false, the sender and packet_text columns are only fillers and are not compared.
    bool rebuilt;
    // The parts are expected as unsigned 16-bit values, so a printed -1 stands for 65535 (-1 +
    // 65536) and -32768 for 32768.
    msgapi::MsgAddress sender;
    // The BADMAIL kludge drops out and the remaining kludges become lines in front of the text.
    // AREA loses its \x01 and the others keep theirs, so an empty kludge still gives a line of
    // "\x01\r".
    std::string packet_text;
  };
  const Case cases[] = {
      {"Squish: the kludge alone, the text whole", "\x01" "BADMAIL: unknown area; FROM 2:250/100.0", true,
       {2, 250, 100, 0}, text},
      {"*.MSG: AREA line and kludges come back as lines",
       "\x01" "BADMAIL: sender not linked; FROM 2:250/120.7\x01" "AREA:NOSUCH\x01MSGID: 2:250/100 1", true,
       {2, 250, 120, 7}, "AREA:NOSUCH\r\x01MSGID: 2:250/100 1\r" + text},
      {"the kludge where it stands, an empty kludge kept",
       "\x01" "AREA:X\x01" "BADMAIL: unknown area; FROM 1:2/3.4\x01\x01PID: y", true, {1, 2, 3, 4},
       "AREA:X\r\x01\r\x01PID: y\r" + text},
      {"16-bit build: values above 32767 printed negative", "\x01" "BADMAIL: unknown area; FROM 2:-1/-32768.0", true,
       {2, 65535, 32768, 0}, text},
      {"blanks after the address", "\x01" "BADMAIL: unknown area; FROM 2:250/100.0  ", true, {2, 250, 100, 0}, text},
      {"no control information", "", false, {}, ""},
      {"no BADMAIL kludge", "\x01MSGID: 2:250/100 1", false, {}, ""},
      {"a dupe, not bad mail", "\x01" "DUPE: duplicate; FROM 2:250/100.0", false, {}, ""},
      {"no sender", "\x01" "BADMAIL: unknown area", false, {}, ""},
      {"no point", "\x01" "BADMAIL: unknown area; FROM 2:250/100", false, {}, ""},
      {"a number beyond 16 bits", "\x01" "BADMAIL: unknown area; FROM 2:250/65536.0", false, {}, ""},
      {"a negative number beyond 16 bits", "\x01" "BADMAIL: unknown area; FROM 2:-32769/1.0", false, {}, ""},
      {"something after the address", "\x01" "BADMAIL: unknown area; FROM 2:250/100.0 x", false, {}, ""},
      {"an empty number", "\x01" "BADMAIL: unknown area; FROM 2::100.0", false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No row expects these values, so a refused call that writes to either output is caught.
    msgapi::MsgAddress sender{9, 9, 9, 9};
    std::string packet_text = "untouched";
    ASSERT_EQ(rebuild_bad_mail(c.control, text, &sender, &packet_text), c.rebuilt);
    if (c.rebuilt) {
      EXPECT_EQ(sender, c.sender);
      EXPECT_EQ(packet_text, c.packet_text);
    } else {
      // The extra parentheses keep the macro from splitting the braced address at its commas.
      EXPECT_EQ(sender, (msgapi::MsgAddress{9, 9, 9, 9}));
      EXPECT_EQ(packet_text, "untouched");
    }
  }
}

}  // namespace
}  // namespace ulvane
