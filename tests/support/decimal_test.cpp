/*
 * Covers the two ways of reading decimal text. The lenient one skips leading blanks, stops at the
 * first character that is not a digit and clamps to 32 bits, while the strict one refuses whatever
 * is not entirely a number within the given bounds.
 */
#include "support/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace ulvane {
namespace {

TEST(Decimal, ReadsAsTheStandardConversionAndClampsTo32Bits) {
  struct {
    const char* text;
    int64_t value;
    // False marks a clamped value: "2147483648" still stores INT32_MAX, and only the result tells
    // it from a true 2147483647.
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
    // No row expects -1, so text without digits must actively store 0 to pass.
    int64_t value = -1;
    EXPECT_EQ(read_long(c.text, value), c.in_range) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(Decimal, ThePlatformIntegerTakesTheLowBits) {
  int64_t big = 0;
  read_long("70000", big);
  // Written to hold for either width: 16 bits keep 70000 - 65536 = 4464, and 32 bits keep 70000.
  EXPECT_EQ(read_platform_int("70000"), to_platform_int(big));
  EXPECT_EQ(read_platform_int("-3"), to_platform_int(-3));
}

TEST(Decimal, AWholeNumberIsDigitsOnlyWithinItsBounds) {
  // Stands in for an empty optional in the table; no row has it as an accepted number.
  constexpr int64_t kNone = -999;
  struct {
    const char* text;
    // Both bounds are inclusive: for 1 to 10, "1" and "0010" are taken, while "0" and "11" are
    // refused.
    int64_t low, high;
    int64_t value;  // kNone: refused
  } cases[] = {
      {"5", 1, 10, 5},
      {" \t7 \t", 1, 10, 7},
      {"+8", 1, 10, 8},
      {"-0", 0, 10, 0},
      {"0010", 1, 10, 10},
      {"1", 1, 10, 1},
      {"0", 1, 10, kNone},
      {"11", 1, 10, kNone},
      {"-5", 0, 10, kNone},
      {"-5", -10, 10, -5},
      {"", 0, 10, kNone},
      {"  ", 0, 10, kNone},
      {"-", 0, 10, kNone},
      {"12abc", 0, 100, kNone},
      {"1 2", 0, 100, kNone},
      {"0x10", 0, 100, kNone},
      {"2147483647", 0, INT32_MAX, INT32_MAX},
      {"2147483648", 0, INT32_MAX, kNone},  // refused, never clamped
      {"99999999999999999999", 0, INT64_MAX, kNone},
      {"-9223372036854775808", INT64_MIN, 0, kNone},  // beyond any setting's bound
  };
  for (const auto& c : cases) {
    std::optional<int64_t> v = read_whole_number(c.text, c.low, c.high);
    EXPECT_EQ(v.value_or(kNone), c.value) << "\"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace ulvane
