#include "support/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace ulvane {
namespace {

TEST(Decimal, ReadsAsTheStandardConversionAndClampsTo32Bits) {
  struct {
    const char* text;
    int64_t value;
    bool in_range;
  } cases[] = {
      {"0", 0, true},
      {"42", 42, true},
      {"  \t\n\v\f\r17 rest", 17, true},
      {"+5", 5, true},
      {"-5", -5, true},
      {"", 0, true},
      {"abc", 0, true},
      {"- 5", 0, true},
      {"+-5", 0, true},
      {"12abc", 12, true},
      {"2147483647", INT32_MAX, true},
      {"2147483648", INT32_MAX, false},
      {"-2147483648", INT32_MIN, true},
      {"-2147483649", INT32_MIN, false},
      {"000000000000000000000000000000007", 7, true},
      {"99999999999999999999999999", INT32_MAX, false},
      {"-99999999999999999999999999", INT32_MIN, false},
  };
  for (const auto& c : cases) {
    int64_t value = -1;
    EXPECT_EQ(read_long(c.text, value), c.in_range) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(Decimal, ThePlatformIntegerTakesTheLowBits) {
  int64_t big = 0;
  read_long("70000", big);
  EXPECT_EQ(read_platform_int("70000"), to_platform_int(big));
  EXPECT_EQ(read_platform_int("-3"), to_platform_int(-3));
}

}  // namespace
}  // namespace ulvane
