// Decimal numbers as the standard conversion reads them (leading white space,
// an optional sign, digits; no digits give 0), with the original platforms'
// 32-bit long: a value beyond it is clamped, never undefined.
#pragma once

#include <cstdint>
#include <optional>

#include "support/platform_int.h"

namespace ulvane {

// Stores the value, clamped to the 32-bit range; false when it was clamped.
bool read_long(const char* text, int64_t& value);

// The clamped value narrowed to the platform integer (its low bits).
platform_int read_platform_int(const char* text);

// A number written whole, as a setting must be: leading white space, an
// optional sign, digits, and nothing after them but white space. Nothing when
// the text is no such number ("", "12abc") or its value lies outside
// [low, high]; never clamped.
std::optional<int64_t> read_whole_number(const char* text, int64_t low, int64_t high);

}  // namespace ulvane
