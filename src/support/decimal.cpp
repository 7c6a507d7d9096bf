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

// Leading white space, an optional sign and the digits after it.
struct Number {
  bool negative = false;
  const char* digits = nullptr;
  const char* end = nullptr;  // just after the digits
};

Number scan_number(const char* text) {
  Number n;
  const char* p = text;
  while (ascii::is_white(*p)) ++p;
  n.negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  n.digits = p;
  while (ascii::is_digit(*p)) ++p;
  n.end = p;
  return n;
}

}  // namespace

bool read_long(const char* text, int64_t& value) {
  Number n = scan_number(text);
  uint64_t magnitude = 0;  // stays 0 without digits
  if (std::from_chars(n.digits, n.end, magnitude).ec == std::errc::result_out_of_range) magnitude = UINT64_MAX;
  bool clamped = false;
  value = clamp_long(n.negative, magnitude, clamped);
  return !clamped;
}

platform_int read_platform_int(const char* text) {
  int64_t value = 0;
  read_long(text, value);
  return to_platform_int(value);
}

std::optional<int64_t> read_whole_number(const char* text, int64_t low, int64_t high) {
  Number n = scan_number(text);
  const char* p = n.end;
  while (ascii::is_white(*p)) ++p;
  if (n.digits == n.end || *p != '\0') return std::nullopt;
  uint64_t magnitude = 0;
  if (std::from_chars(n.digits, n.end, magnitude).ec != std::errc()) return std::nullopt;
  // Beyond any bound a setting has; keeps the negation below defined.
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  int64_t value = n.negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  if (value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace ulvane
