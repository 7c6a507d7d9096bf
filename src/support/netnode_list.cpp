#include "support/netnode_list.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "support/ascii.h"
#include "support/memory.h"

namespace ulvane {

namespace {

// Digits accumulate without a limit in the text; wrapping in 64 bits and then
// keeping the low bits gives the same value as wrapping in the platform width.
platform_int narrow(uint64_t number) { return to_platform_int(static_cast<int64_t>(number)); }

// Decimal text of the value as an unsigned number of the platform width.
size_t write_unsigned(char* out, platform_int value) {
  char digits[12];
  size_t n = 0;
  unsigned long v = static_cast<platform_uint>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

}  // namespace

bool NetNodeList::create(platform_int new_capacity) {
  owned_.reset();
  items = nullptr;
  capacity = 0;
  clear();
  if (new_capacity <= 0) return true;
  owned_ = allocate_owned<NetNode>(sizeof(NetNode) * static_cast<size_t>(new_capacity));
  if (!owned_) return false;
  items = owned_.get();
  capacity = new_capacity;
  return true;
}

void NetNodeList::clear() {
  count = 0;
  cursor = 0;
  current_net = 0;
  overflowed = false;
}

void NetNodeList::parse_entries(const char* after_prefix) {
  uint64_t number = 0;
  bool digits_seen = false;
  for (const char* p = after_prefix;; ++p) {
    char c = *p;
    if (ascii::is_digit(c)) {
      number = number * 10 + static_cast<uint64_t>(c - '0');
      digits_seen = true;
    } else if (c == '/') {
      current_net = narrow(number);
      number = 0;
      digits_seen = true;
    } else if (c == ' ' || c == '\r') {
      if (digits_seen) {
        // Never past capacity: a full list drops the entry and says so.
        if (count < static_cast<platform_uint>(capacity)) {
          items[count++] = NetNode{current_net, narrow(number)};
        } else {
          overflowed = true;
        }
        number = 0;
        digits_seen = false;
      }
      if (c == '\r') return;
    } else {
      return;  // a NUL or any byte that is no part of an entry ends the line
    }
  }
}

bool NetNodeList::add_unique(const FidoAddress& address) {
  NetNode pair{address.net, address.node};
  for (platform_uint i = 0; i < count; ++i) {
    if (items[i] == pair) return true;
  }
  if (count >= static_cast<platform_uint>(capacity)) {
    overflowed = true;
    return false;
  }
  items[count++] = pair;
  return false;
}

void NetNodeList::sort() { std::sort(items, items + count); }

bool NetNodeList::render_line(char* buffer, size_t size) {
  if (cursor >= count || size < kMinLineSize) {
    cursor = 0;
    if (size > 0) buffer[0] = '\0';
    return true;
  }
  current_net = 0;
  size_t length = 0;
  const size_t limit = size - 1;
  bool first = true;
  while (cursor < count) {
    const NetNode& entry = items[cursor];
    char text[kMinLineSize + 1];
    size_t n = 0;
    if (!first) text[n++] = ' ';
    bool write_net = entry.net != current_net;
    if (write_net) {
      n += write_unsigned(text + n, entry.net);
      text[n++] = '/';
    }
    n += write_unsigned(text + n, entry.node);
    if (n > limit - length) break;  // begins the next line
    std::memcpy(buffer + length, text, n);
    length += n;
    if (write_net) current_net = entry.net;
    first = false;
    ++cursor;
  }
  buffer[length] = '\0';
  return false;
}

BlockSearch find_line_block(const char* region_start, const char* text_nul, const char* prefix,
                            size_t prefix_length, LineBlock& block) {
  block.line_count = 0;
  if (text_nul <= region_start) return BlockSearch::absent;

  // Offsets from the region start, so that stepping back never forms a
  // pointer before it. Every byte read lies in [0, end].
  const char* r = region_start;
  const ptrdiff_t end = text_nul - region_start;
  auto back_to_cr = [&](ptrdiff_t p) {
    while (r[p] != '\r' && p > 0) --p;
    return p;
  };
  auto line_after = [&](ptrdiff_t p) { return r[p + 1] == '\n' ? p + 2 : p + 1; };
  auto begins_with_prefix = [&](ptrdiff_t line) {
    return line <= end && static_cast<size_t>(end - line) >= prefix_length &&
           std::memcmp(r + line, prefix, prefix_length) == 0;
  };

  ptrdiff_t p = back_to_cr(end - 1);
  if (r[p] != '\r') return BlockSearch::absent;
  block.block_end = r + line_after(p);
  --p;

  ptrdiff_t lines = 0;
  while (lines == 0 && p > 0) {
    p = back_to_cr(p);
    ptrdiff_t line = line_after(p);
    if (begins_with_prefix(line)) {
      lines = 1;
      block.first_line = r + line;
    } else {
      block.block_end = r + line;
    }
    --p;
  }
  while (lines > 0 && p > 0) {
    p = back_to_cr(p);
    if (p == 0) break;
    ptrdiff_t line = line_after(p);
    if (!begins_with_prefix(line)) break;
    ++lines;
    block.first_line = r + line;
    --p;
  }

  // The count is kept exact up to the largest platform integer.
  constexpr ptrdiff_t kMaxCount = std::numeric_limits<platform_int>::max();
  block.line_count = static_cast<platform_int>(lines < kMaxCount ? lines : kMaxCount);
  if (lines == 0) return BlockSearch::absent;
  if (p <= 0) return BlockSearch::too_many;
  return BlockSearch::found;
}

}  // namespace ulvane
