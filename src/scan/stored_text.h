// The text of a stored message as the local scan exports it, a MessageText
// for the copy writers: the AREA line of its echo area, its control
// information as kludge lines, then its text, read stretch by stretch into
// the scan's window. The stretch that holds the text's end is the tail,
// placed so that the end lies in the window's second half: the origin line
// and what follows it are whole there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "msgbase/kit.h"

namespace ulvane {

// False for a count the kit read; true with MPR004 pending for its failure.
bool read_failed(int32_t n);

class StoredText {
 public:
  // window: the scan's, of window_size bytes (more than 100).
  StoredText(char* window, size_t window_size);
  StoredText(const StoredText&) = delete;
  StoredText& operator=(const StoredText&) = delete;

  // The message's header alone, into header; false with MPR004 pending.
  bool read_header(msgapi::MessageHandle* message);
  // The header, the control information and the tail of the text. An
  // area_tag (echomail) is written as the AREA line ahead of the text.
  bool read(msgapi::MessageHandle* message, std::string_view area_tag);

  msgapi::MsgHeader header;

  // As a MessageText.
  bool start_copy() { return true; }
  const char* date() const { return header.fts_date.c_str(); }
  const char* to() const { return header.to.c_str(); }
  const char* from() const { return header.from.c_str(); }
  const char* subject() const { return header.subject.c_str(); }
  template <typename Emit>
  bool each_leading_piece(Emit emit);
  const char* tail_begin() const { return window_; }
  const char* tail_end() const { return window_ + text_length_; }

 private:
  long read_stretch(uint32_t offset, uint32_t size);
  bool find_tail();

  char* const window_;
  uint32_t usable_length_;  // of the window: its size - 1, made even
  uint32_t usable_half_;
  msgapi::MessageHandle* message_ = nullptr;
  std::string_view area_tag_;
  char control_[kControlLimit + 1] = {};
  uint32_t text_length_ = 0;  // of the stretch in the window, up to its NUL
  bool long_ = false;         // the text runs beyond the usable length
  uint32_t tail_offset_ = 0;  // then: text offset of the stretch that holds its end
};

template <typename Emit>
bool StoredText::each_leading_piece(Emit emit) {
  if (!area_tag_.empty()) {
    emit("AREA:", 5);
    emit(area_tag_.data(), area_tag_.size());
    emit("\r", 1);
  }
  for (const char* p = control_; *p == '\x01';) {
    std::string_view rest(p + 1);
    size_t next = rest.find('\x01');
    const char* end = next == std::string_view::npos ? rest.data() + rest.size() : rest.data() + next;
    emit(p, static_cast<size_t>(end - p));
    emit("\r", 1);
    p = end;
  }
  if (!long_) return true;
  // The stretches before the tail land in the window, which is read again
  // for the tail afterwards.
  for (uint32_t offset = 0; offset < tail_offset_; offset += usable_length_) {
    uint32_t size = tail_offset_ - offset;
    if (size > usable_length_) size = usable_length_;
    long n = read_stretch(offset, size);
    if (n < 0) return false;
    if (n > 0) emit(window_, static_cast<size_t>(n));
  }
  long n = read_stretch(tail_offset_, usable_length_);
  if (n < 0) return false;
  text_length_ = static_cast<uint32_t>(n);
  return true;
}

}  // namespace ulvane
