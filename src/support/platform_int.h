// The platform integer: the one integer whose width differs between the two
// programs built from these sources (32 bits in ulvane, 16 bits in ulvane-dos).
// Use it exactly where a record says "platform integer"; everything else is
// fixed width.
#pragma once

#include <cstdint>

#ifndef ULVANE_PLATFORM_INT_BITS
#define ULVANE_PLATFORM_INT_BITS 32
#endif

namespace ulvane {

#if ULVANE_PLATFORM_INT_BITS == 16
using platform_int = int16_t;
using platform_uint = uint16_t;
#elif ULVANE_PLATFORM_INT_BITS == 32
using platform_int = int32_t;
using platform_uint = uint32_t;
#else
#error "ULVANE_PLATFORM_INT_BITS must be 16 or 32"
#endif

inline constexpr int kPlatformBits = ULVANE_PLATFORM_INT_BITS;

// Narrows a value to the platform integer the way the original machines did:
// the low bits are kept (two's complement), never undefined behaviour.
constexpr platform_int to_platform_int(int64_t value) {
  return static_cast<platform_int>(static_cast<platform_uint>(static_cast<uint64_t>(value)));
}

// Adds with wrap-around in the platform width (counters such as message_total).
constexpr platform_int wrapping_add(platform_int a, int64_t b) {
  return to_platform_int(static_cast<int64_t>(a) + b);
}

}  // namespace ulvane
