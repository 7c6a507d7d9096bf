// Walking a message text that runs beyond the window: every byte from a start
// in the header's window up to the window that holds the text's end, once and
// in order, window by window. The window is left at the text's end, where
// tossing found the SEEN-BY and PATH blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/messages.h"
#include "run/run_context.h"

namespace ulvane {

// Moves the window to the text's end (seek_text_tail) and remembers where that
// window starts. False when the text does not end within the file.
bool find_text_tail(RunContext& ctx);

// Bytes from start (in the current window) to the text's terminating NUL.
// REQUIRES: find_text_tail succeeded for the current message.
int64_t text_length_to_end(const RunContext& ctx, const char* start);

// Calls emit(bytes, size) for the text from start (in the current window) up
// to the start of the tail window, then moves the window back to the tail.
// The caller goes on from piece_start: the tail window's start, or start itself
// when that lies beyond it (a start past long kludge lines may).
// REQUIRES: find_text_tail succeeded; the window holds start.
template <typename Emit>
void walk_text(RunContext& ctx, const char* start, Emit emit) {
  PacketReader& r = ctx.reader;
  const int64_t tail = ctx.tail_offset;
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
