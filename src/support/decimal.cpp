#include "support/decimal.h"

#include <charconv>
#include <system_error>

#include "support/ascii.h"

namespace ulvane {

namespace {

// The one clamp of a magnitude and its sign to the 32-bit range.
int64_t clamp_long(bool negative, uint64_t magnitude, bool& clamped) {
  constexpr uint64_t kMaxPositive = INT32_MAX;
  constexpr uint64_t kMaxNegative = static_cast<uint64_t>(INT32_MAX) + 1;
  uint64_t limit = negative ? kMaxNegative : kMaxPositive;
  clamped = magnitude > limit;
  if (clamped) magnitude = limit;
  int64_t v = static_cast<int64_t>(magnitude);
  return negative ? -v : v;
}

}  // namespace

bool read_long(const char* text, int64_t& value) {
  const char* p = text;
  while (ascii::is_white(*p)) ++p;
  bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  const char* end = p;
  while (ascii::is_digit(*end)) ++end;
  uint64_t magnitude = 0;  // stays 0 without digits
  if (std::from_chars(p, end, magnitude).ec == std::errc::result_out_of_range) magnitude = UINT64_MAX;
  bool clamped = false;
  value = clamp_long(negative, magnitude, clamped);
  return !clamped;
}

platform_int read_platform_int(const char* text) {
  int64_t value = 0;
  read_long(text, value);
  return to_platform_int(value);
}

}  // namespace ulvane
