#include "support/decimal.h"

#include <cerrno>
#include <cstdlib>

namespace ulvane {

bool read_long(const char* text, int64_t& value) {
  errno = 0;
  long long v = std::strtoll(text, nullptr, 10);
  bool in_range = errno != ERANGE && v >= INT32_MIN && v <= INT32_MAX;
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  value = v;
  return in_range;
}

platform_int read_platform_int(const char* text) {
  int64_t value = 0;
  read_long(text, value);
  return to_platform_int(value);
}

}  // namespace ulvane
