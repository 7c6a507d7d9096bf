/*
 * Loads a stored message into one fixed window and finds where a long text ends. read() fetches
 * the header, control information and first stretch; when that stretch fills the window,
 * find_tail() moves on through read_stretch(). Each stretch overwrites the one before it.
 */
#include "scan/stored_text.h"

#include <cstring>

#include "support/messages.h"

namespace ulvane {

bool read_failed(int32_t n) {
  if (n >= 0) return false;
  post_message(code::MPR004, static_cast<int>(msgapi::msgapierr));
  return true;
}

// One byte is kept for the NUL and the rest is rounded down to even, so two halves make one
// stretch: 4096 bytes give 4094 and 2047.
StoredText::StoredText(char* window, size_t window_size) : window_(window) {
  usable_length_ = static_cast<uint32_t>(window_size - 1);
  if (usable_length_ % 2) --usable_length_;
  usable_half_ = usable_length_ / 2;
  window_[usable_length_] = '\0';
}

bool StoredText::read_header(msgapi::MessageHandle* message) {
  return !read_failed(msgapi::read_message(message, &header, 0, 0, nullptr, 0, nullptr));
}

bool StoredText::read(msgapi::MessageHandle* message, std::string_view area_tag) {
  message_ = message;
  area_tag_ = area_tag;
  int32_t n = msgapi::read_message(message, &header, 0, usable_length_, window_, kControlLimit, control_);
  if (read_failed(n)) return false;
  window_[n] = '\0';
  control_[kControlLimit] = '\0';
  text_length_ = static_cast<uint32_t>(std::strlen(window_));
  long_ = text_length_ >= usable_length_;
  tail_offset_ = 0;
  return !long_ || find_tail();
}

// Reads a stretch of the text at offset into the window, NUL-terminated.
// Returns the bytes up to the first NUL, or -1 with MPR004 posted.
long StoredText::read_stretch(uint32_t offset, uint32_t size) {
  int32_t n = msgapi::read_message(message_, nullptr, offset, size, window_, 0, nullptr);
  if (read_failed(n)) return -1;
  window_[n] = '\0';
  return static_cast<long>(std::strlen(window_));
}

// Moves on by half a window until a stretch comes back short. With 100 usable bytes and a text of
// 230, offsets 50 and 100 fill the window and 150 returns 80, so the tail starts at 150.
bool StoredText::find_tail() {
  uint32_t offset = 0;
  long n = usable_length_;
  while (n >= static_cast<long>(usable_length_)) {
    offset += usable_half_;
    n = read_stretch(offset, usable_length_);
    if (n < 0) return false;
  }
  if (n < static_cast<long>(usable_half_) && offset >= usable_half_) {
    offset -= usable_half_;
    n = read_stretch(offset, usable_length_);
    if (n < 0) return false;
  }
  tail_offset_ = offset;
  text_length_ = static_cast<uint32_t>(n);
  return true;
}

}  // namespace ulvane
