#include "support/fido_address.h"

#include <cstring>

#include "support/ascii.h"

namespace ulvane {

bool same_address(const FidoAddress& a, const FidoAddress& b) {
  return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point &&
         a.domain == b.domain;
}

void AddressParser::reset() {
  current.zone = 1;
  current.net = 1;
  current.node = 1;
  current.point = 0;
  current.domain.assign("fidonet");
}

namespace {

bool is_token_byte(unsigned char c) { return c >= 0x21 && c <= 0x7E; }
using ascii::is_digit;

// Reads a number as the standard decimal conversion does, within [p, end):
// optional sign, digits; no digits give 0. The value wraps in 64 bits and is
// then narrowed to the platform integer, so huge digit runs are defined.
// in_range is cleared when the number written lies outside 0..65535; the
// flag is sticky, as a 64-bit wrap can bring a huge number back into range.
platform_int read_number(const char* p, const char* end, bool& in_range) {
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  uint64_t value = 0;
  bool beyond = false;
  while (p < end && is_digit(*p)) {
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    beyond = beyond || value > 0xFFFF;
    ++p;
  }
  if (beyond || (negative && value != 0)) in_range = false;
  if (negative) value = 0 - value;
  return to_platform_int(static_cast<int64_t>(value));
}

const char* find_in(const char* begin, const char* end, char c) {
  const void* hit = std::memchr(begin, c, static_cast<size_t>(end - begin));
  return static_cast<const char*>(hit);
}

}  // namespace

bool AddressParser::parse(const char* text) {
  const char* start = text;
  const char* end = text;
  while (is_token_byte(static_cast<unsigned char>(*end))) ++end;

  const char* at = find_in(start, end, '@');
  const char* colon = find_in(start, end, ':');
  const char* net_part = colon ? colon + 1 : start;
  const char* slash = find_in(net_part, end, '/');
  // Without a "/" the node part restarts at the token's start, also after a ":".
  const char* node_part = slash ? slash + 1 : start;
  const char* dot = find_in(node_part, end, '.');  // runs over the domain too

  bool in_range = true;
  if (at) current.domain.assign(std::string_view(at + 1, static_cast<size_t>(end - at - 1)));
  if (colon) current.zone = read_number(start, end, in_range);
  if (slash) current.net = read_number(net_part, end, in_range);
  if (node_part < end && is_digit(*node_part)) {
    current.node = read_number(node_part, end, in_range);
    current.point = 0;
  }
  if (dot) current.point = read_number(dot + 1, end, in_range);
  return in_range;
}

namespace {

// Plain digits up to stop at *p, within 0..65535; advances *p past them.
bool read_field(const char** p, const char* end, char stop, uint32_t* value) {
  const char* q = *p;
  uint32_t v = 0;
  while (q < end && is_digit(*q)) {
    v = v * 10 + static_cast<uint32_t>(*q - '0');
    if (v > 0xFFFF) return false;
    ++q;
  }
  if (q == *p || (stop ? (q == end || *q != stop) : q != end)) return false;
  *value = v;
  *p = stop ? q + 1 : q;
  return true;
}

}  // namespace

bool is_whole_address(const char* text) {
  const char* end = text;
  while (is_token_byte(static_cast<unsigned char>(*end))) ++end;
  const char* at = find_in(text, end, '@');
  if (at && at + 1 == end) return false;
  const char* numbers_end = at ? at : end;
  const char* dot = find_in(text, numbers_end, '.');
  const char* p = text;
  uint32_t zone, net, node, point = 0;
  if (!read_field(&p, numbers_end, ':', &zone) || !read_field(&p, numbers_end, '/', &net) ||
      !read_field(&p, dot ? dot : numbers_end, 0, &node)) {
    return false;
  }
  if (dot) {
    p = dot + 1;
    if (!read_field(&p, numbers_end, 0, &point)) return false;
  }
  // The parser looks for the point over the domain too (2:250/1@my.5 reads as
  // point 5): such a text does not say what it is read as.
  AddressParser parser;
  parser.reset();
  parser.parse(text);
  return static_cast<uint16_t>(parser.current.point) == point;
}

}  // namespace ulvane
