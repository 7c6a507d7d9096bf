// The text of the inbound message in hand, read through the packet reader's
// window. It is the only code that moves the window while a message is
// handled: find_tail and the walks leave it at the text's end, where the
// SEEN-BY and PATH blocks are searched; rewind and find_kludge bring it back
// to the header, where every copy and store starts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "packet/packet_reader.h"
#include "support/messages.h"

namespace ulvane {

class PacketText {
 public:
  // What follows a kludge key that find_kludge hands back, NUL included.
  static constexpr size_t kKludgeValueSize = 128;

  explicit PacketText(PacketReader& reader) : r_(reader) {}
  PacketText(const PacketText&) = delete;
  PacketText& operator=(const PacketText&) = delete;

  const PacketReader& reader() const { return r_; }

  // When the header's window does not hold the text's end, moves the window
  // to the window that does and marks the text long. False when the text
  // does not end within the file.
  bool find_tail();
  // The text runs beyond the window of its header.
  bool is_long() const { return long_; }

  // Back to the header's window, when the window moved away from it.
  void rewind();

  // Bytes from start (in the current window) to the terminating NUL.
  int64_t length_from(const char* start) const {
    return r_.text_end_offset - (r_.file_offset + (start - r_.window_start));
  }

  // The bytes that follow the first occurrence of key (six bytes) anywhere in
  // the text, cut at kKludgeValueSize - 1, into value. Leaves the window at
  // the header.
  bool find_kludge(const char* key, char* value);

  // Calls emit(bytes, size) for the text from start (in the header's window)
  // up to the start of the window holding its end, then moves the window
  // there. The caller goes on from the reader's piece_start: that window's
  // start, or start itself when it lies beyond it (a start past long kludge
  // lines may).
  // REQUIRES: is_long(); the window holds start.
  template <typename Emit>
  void walk_to_tail(const char* start, Emit emit);

  // As a MessageText, for the copy writers: the header's texts, the text
  // before the window that holds its end (nothing when it is not long), and
  // the text in that window. A copy starts in the header's window.
  bool start_copy() {
    rewind();
    return !error_flag;
  }
  const char* date() const { return r_.date_text; }
  const char* to() const { return r_.to_name; }
  const char* from() const { return r_.from_name; }
  const char* subject() const { return r_.subject; }
  template <typename Emit>
  bool each_leading_piece(Emit emit) {
    if (long_) walk_to_tail(r_.text, emit);
    return !error_flag;
  }
  const char* tail_begin() const { return long_ ? r_.piece_start : r_.text; }
  const char* tail_end() const { return r_.text_end; }

  // Calls emit(bytes, size) for the whole text from start up to its NUL, in
  // order, the last piece always (it may be empty). Leaves the window at the
  // text's end when the text is long.
  template <typename Emit>
  void each_piece(const char* start, Emit emit) {
    if (!long_) {
      emit(start, static_cast<size_t>(r_.text_end - start));
      return;
    }
    walk_to_tail(start, emit);
    if (!error_flag) emit(r_.piece_start, static_cast<size_t>(r_.text_end - r_.piece_start));
  }

 private:
  PacketReader& r_;
  bool long_ = false;
  int64_t tail_offset_ = 0;  // when long: where the window holding its end starts
};

template <typename Emit>
void PacketText::walk_to_tail(const char* start, Emit emit) {
  PacketReader& r = r_;
  const int64_t tail = tail_offset_;
  int64_t pos = r.file_offset + (start - r.window_start);
  for (;;) {
    int64_t window = r.file_offset;
    int64_t upto = window + r.window.valid;
    if (upto > tail) upto = tail;
    if (pos < upto) {
      emit(r.window_start + (pos - window), static_cast<size_t>(upto - pos));
      pos = upto;
    }
    // An empty window means the file changed under us; stop rather than loop.
    if (pos >= tail || r.window.valid <= 0 || error_flag) break;
    advance_full(r);
    if (error_flag) return;
  }
  if (r.file_offset != tail) refill_at(r, tail);
  find_text_end(r);
  // The tail window never holds the header of a long text.
  r.message_start = nullptr;
  r.piece_start = r.window_start + (pos > tail ? pos - tail : 0);
}

}  // namespace ulvane
