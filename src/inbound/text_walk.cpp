/*
 * Locates a text's end through the run context's reader, keeps that window's offset for walk_text,
 * and measures lengths up to the end.
 */
#include "inbound/text_walk.h"

namespace ulvane {

bool find_text_tail(RunContext& ctx) {
  PacketReader& r = ctx.reader;
  seek_text_tail(r);
  if (error_flag || !r.text_end) return false;
  ctx.tail_offset = r.file_offset;
  return true;
}

int64_t text_length_to_end(const RunContext& ctx, const char* start) {
  const PacketReader& r = ctx.reader;
  return r.text_end_offset - (r.file_offset + (start - r.window_start));
}

}  // namespace ulvane
