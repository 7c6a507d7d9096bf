/*
 * Finds the end of a message text and looks up kludge values in it, whether or not the text fits
 * the reader's window. find_tail has to succeed first: it settles long_, which picks the search in
 * find_kludge, and the end that bounds it. Searching a long text refills the shared window.
 */
#include "inbound/packet_text.h"

#include <cstring>

namespace ulvane {

namespace {

constexpr size_t kKeyLength = 6;

const char* find_bytes(const char* begin, const char* end, const char* key, size_t length) {
  if (end - begin < static_cast<long>(length)) return nullptr;
  return static_cast<const char*>(memmem(begin, static_cast<size_t>(end - begin), key, length));
}

// value must have room for kKludgeValueSize bytes: at most 127 are copied, then the NUL.
void copy_value(const char* after, const char* end, char* value) {
  size_t n = static_cast<size_t>(end - after);
  if (n > PacketText::kKludgeValueSize - 1) n = PacketText::kKludgeValueSize - 1;
  std::memcpy(value, after, n);
  value[n] = '\0';
}

}  // namespace

bool PacketText::find_tail() {
  if (r_.text_end) return true;
  seek_text_tail(r_);
  if (error_flag || !r_.text_end) return false;
  tail_offset_ = r_.file_offset;
  long_ = true;
  return true;
}

void PacketText::rewind() {
  if (!r_.message_start) rewind_to_header(r_);
}

// A text beyond the window is searched window by window, each overlapping
// the one before by a key and a value, so nothing between windows is missed.
bool PacketText::find_kludge(const char* key, char* value) {
  PacketReader& r = r_;
  if (!long_) {
    const char* hit = find_bytes(r.text, r.text_end, key, kKeyLength);
    if (hit) copy_value(hit + kKeyLength, r.text_end, value);
    return hit != nullptr;
  }
  bool found = false;
  int64_t end = r.text_end_offset;
  int64_t window = r.text_offset;
  for (;;) {
    refill_at(r, window);
    if (error_flag || r.window.valid <= 0) break;
    int64_t limit = window + r.window.valid;
    if (limit > end) limit = end;
    const char* data_end = r.window_start + (limit - window);
    const char* hit = find_bytes(r.window_start, data_end, key, kKeyLength);
    if (hit) {
      int64_t hit_offset = window + (hit - r.window_start);
      // A hit with fewer than 134 bytes (6 + 128) behind it is read again from its own offset. One
      // already at the window's start is taken as it is, or the loop would never end.
      if (limit < end && data_end - hit < static_cast<long>(kKeyLength + kKludgeValueSize) &&
          hit_offset > window) {
        window = hit_offset;  // bring the value wholly into the window
        continue;
      }
      copy_value(hit + kKeyLength, data_end, value);
      found = true;
      break;
    }
    if (limit >= end) break;
    int64_t next = limit - static_cast<int64_t>(kKeyLength + kKludgeValueSize);
    // A window at 0 holding 4096 bytes is followed by one at 3962; one of 134 bytes or fewer still
    // moves on by one.
    window = next > window ? next : window + 1;
  }
  rewind_to_header(r);
  return found;
}

}  // namespace ulvane
