#include "support/message_date.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "support/messages.h"
#include "support/platform.h"
#include "testing/testing.h"

namespace ulvane {
namespace {

constexpr const char* kBad = "bad";

std::string text_of(const MessageDate& d) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day, d.hour,
                d.minute, d.second);
  return text;
}

struct DateCase {
  const char* text;
  int current_year;
  const char* strict;  // expected result of parse_fido_date, or kBad
  const char* loose;   // expected result of parse_loose_date, or kBad
};

// The expected texts name both readers side by side, so that each row shows
// where they part ways.
const DateCase kCases[] = {
    // The two FTS-0001 forms.
    {"01 Jan 95  12:34:56", 2024, "1995-01-01 12:34:56", "1995-01-01 12:34:56"},
    {"01 Jan 95  12:34:56", 1946, "1995-01-01 12:34:56", "1995-01-01 12:34:56"},
    {"01 Jan 95  12:34:56", 2044, "1995-01-01 12:34:56", "1995-01-01 12:34:56"},
    {"Mon  2 Jan 95 12:34", 2024, "1995-01-02 12:34:00", "1995-01-02 12:34:00"},
    {"Sun 31 Dec 23 23:59", 2024, "2023-12-31 23:59:00", "2023-12-31 23:59:00"},
    // Spacing, case and separators only the lenient reader accepts.
    {" 1 Jan 95 12:34:56", 2024, kBad, "1995-01-01 12:34:56"},
    {"01 JAN 95 12:34:56", 2024, kBad, "1995-01-01 12:34:56"},
    {"1-Jan-95 12:34:56", 2024, kBad, "1995-01-01 12:34:56"},
    {"mon 2 Jan 95 12:34", 2024, kBad, "1995-01-02 12:34:00"},
    {"12jan95 12 34 56", 2024, kBad, "1995-01-12 12:34:56"},
    // Spelled-out months, by score (the strict reader sees hour 95 by position).
    {"01 January 95 12:34:56", 2024, kBad, "1995-01-01 12:34:56"},
    {"01 september 95 12:34:56", 2024, kBad, "1995-09-01 12:34:56"},
    {"01 janu 95 12:34:56", 2024, kBad, "1995-01-01 12:34:56"},
    {"01 sept 95 12:34:56", 2024, kBad, "1995-09-01 12:34:56"},
    {"01 ja 95 12:34:56", 2024, kBad, "1995-01-01 12:34:56"},
    {"01 au 95 12:34:56", 2024, kBad, "1995-08-01 12:34:56"},
    {"01 jxn 95 12:34:56", 2024, kBad, "1995-01-01 12:34:56"},  // ties jun; the earlier wins
    {"01 j 95 12:34:56", 2024, kBad, kBad},
    {"01 mya 95 12:34:56", 2024, kBad, kBad},
    {"01 01 95 12:34:56", 2024, kBad, kBad},
    // A four-digit year: by position the strict reader sees 19, hour " 1",
    // minute ":3" and second ":5".
    {"01 Jan 1995 12:34:56", 2024, "2019-01-01 01:00:00", kBad},
    // Centuries.
    {"01 Jan 74  12:34:56", 2024, "2074-01-01 12:34:56", "1974-01-01 12:34:56"},
    {"01 Jan 75  12:34:56", 2024, "1975-01-01 12:34:56", "1975-01-01 12:34:56"},
    {"01 Jan 46  12:34:56", 1995, "1946-01-01 12:34:56", "1946-01-01 12:34:56"},
    {"01 Jan 45  12:34:56", 1995, "2045-01-01 12:34:56", "1945-01-01 12:34:56"},
    {"01 Jan 44  12:34:56", 1995, "2044-01-01 12:34:56", "2044-01-01 12:34:56"},
    {"01 Jan 00  00:00:00", 1995, "2000-01-01 00:00:00", "2000-01-01 00:00:00"},
    // Out-of-range values: forced into range by the lenient reader.
    {"01 Jan 95  25:34:56", 2024, kBad, "1995-01-01 23:34:56"},
    {"00 Jan 95  12:34:56", 2024, kBad, "1995-01-01 12:34:56"},
    {"32 Jan 95  12:34:56", 2024, kBad, "1995-01-31 12:34:56"},
    {"01 Jan 95  12:60:56", 2024, kBad, "1995-01-01 12:59:56"},
    {"01 Jan 95  12:34:60", 2024, kBad, "1995-01-01 12:34:59"},
    {"01 Jan 95  12:34:99", 2024, kBad, "1995-01-01 12:34:59"},
    {"-1 Jan 95  12:34:56", 2024, kBad, "1995-01-01 12:34:56"},
    {"31 Feb 95  12:34:56", 2024, "1995-02-31 12:34:56", "1995-02-31 12:34:56"},
    {"01 Jan 100 12:34:56", 2024, "2010-01-01 12:34:56", kBad},
    // Short texts: positions past the end read as no character.
    {"01 Jan 95", 2024, "1995-01-01 00:00:00", kBad},
    {"01 Jan 95  12:34:5", 2024, "1995-01-01 12:34:05", "1995-01-01 12:34:05"},
    {"01 Ja", 2024, kBad, kBad},
    {"", 2024, kBad, kBad},
    {"#1 Jan 95  12:34:56", 2024, kBad, "1995-01-01 12:34:56"},
    // The lenient reader needs six tokens; a letter day or year is bad.
    {"mon tue jan 95 12 34", 2024, kBad, kBad},
    {"01 jan xx 12 34 56", 2024, kBad, kBad},
    {"01 jan 95 12 34", 2024, kBad, kBad},
    {"Mon 02 Jan 95 12:34 extra words here", 2024, "1995-01-02 12:34:00", "1995-01-02 12:34:00"},
};

TEST(MessageDate, BothReadersOverTheEdgeCases) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\", current year " +
                 std::to_string(c.current_year));
    error_flag = 0;
    MessageDate strict;
    bool ok = parse_fido_date(c.text, strict, c.current_year);
    if (std::string(c.strict) == kBad) {
      EXPECT_FALSE(ok);
      ASSERT_EQ(error_flag, 1);
      EXPECT_TRUE(pending_message_is(code::DTS001));
      EXPECT_EQ(std::string(pending_message_text()), std::string("DTS001 Bad date: ") + c.text + "\n");
      discard_message();
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(error_flag, 0);
      EXPECT_EQ(text_of(strict), c.strict);
    }

    MessageDate loose;
    ok = parse_loose_date(c.text, loose, c.current_year);
    EXPECT_EQ(error_flag, 0);  // the lenient reader never posts
    if (std::string(c.loose) == kBad) {
      EXPECT_FALSE(ok);
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(text_of(loose), c.loose);
    }
  }
}

// Past its bounds the lenient reader cuts: the copy at 51 characters, a run at
// 9 characters, the tokens at ten.
TEST(MessageDate, LenientReaderBounds) {
  struct {
    std::string text;
    const char* loose;
  } cases[] = {
      // "56" starts at character 50: only its "5" is in the copy.
      {"01 Jan 95 12:34:" + std::string(34, ' ') + "56", "1995-01-01 12:34:05"},
      {"01 Jan 95 12:34:" + std::string(33, ' ') + "56", "1995-01-01 12:34:56"},
      {"01 Jan 95 12:34:" + std::string(35, ' ') + "56", kBad},
      {"01 Jan 95 12:34:0000000000056", "1995-01-01 12:34:00"},  // first nine digits
      {"01 Jan 95 12:34:000000059", "1995-01-01 12:34:59"},      // nine digits fit
      {"01 Jan 00000000095 12:34:56", "2000-01-01 12:34:56"},    // cut to 000000000
      {"01 septemberx 95 12:34:56", "1995-09-01 12:34:56"},      // cut to september
      {"01 Jan 95 12 34 56 a b c d e f g h i j k l m n o p", "1995-01-01 12:34:56"},
      {std::string(200, 'x'), kBad},
      {std::string(200, '9'), kBad},
  };
  for (const auto& c : cases) {
    MessageDate date;
    bool ok = parse_loose_date(c.text.c_str(), date, 2024);
    if (std::string(c.loose) == kBad) {
      EXPECT_FALSE(ok) << c.text;
    } else {
      EXPECT_TRUE(ok) << c.text;
      EXPECT_EQ(text_of(date), c.loose) << c.text;
    }
  }
}

class MessageDateClock : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    platform::set_fixed_time(1709622489);  // 2024-03-05 07:08:09 UTC
  }
  void TearDown() override { platform::set_fixed_time(0); }
};

TEST_F(MessageDateClock, ReadersWithoutAYearUseTheLocalYear) {
  error_flag = 0;
  MessageDate date;
  ASSERT_TRUE(parse_fido_date("01 Jan 74  12:34:56", date));
  EXPECT_EQ(date.year, 2074);
  ASSERT_TRUE(parse_loose_date("01 Jan 74  12:34:56", date));
  EXPECT_EQ(date.year, 1974);
  EXPECT_EQ(error_flag, 0);
}

TEST_F(MessageDateClock, ViaLineText) {
  FidoAddress address;
  address.zone = 2;
  address.net = 250;
  address.node = 100;
  address.point = 7;
  EXPECT_EQ(std::string(format_via_line(address, platform::now()).c_str()),
            "\x01Via Ulvane 0.31, 2:250/100.7 2024-03-05 07:08:09\r");
  address.point = -1;
  EXPECT_EQ(std::string(format_via_line(address, 0).c_str()),
            "\x01Via Ulvane 0.31, 2:250/100.-1 1970-01-01 00:00:00\r");
}

}  // namespace
}  // namespace ulvane
