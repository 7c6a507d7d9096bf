#include "inbound/packet_reader.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "run/messages.h"

namespace ulvane {

namespace {

bool window_full(const PacketReader& r) { return r.valid_end == r.window_end; }

int64_t offset_of(const PacketReader& r, const char* p) {
  return static_cast<int64_t>(r.file_offset) + (p - r.window_start);
}

// The place of file offset `offset` in the window's data, clamped to it.
char* clamp_into_window(const PacketReader& r, int64_t offset) {
  int64_t at = offset - r.file_offset;
  if (at < 0) at = 0;
  if (at > r.window.valid) at = r.window.valid;
  return r.window_start + at;
}

void set_piece_start(PacketReader& r) { r.piece_start = clamp_into_window(r, r.text_offset); }

bool stop(PacketReader& r, int64_t offset, PacketEnd state, PacketDamage damage) {
  r.at_end = true;
  r.end_state = state;
  r.damage = damage;
  r.end_offset = static_cast<int32_t>(offset);
  return true;
}

bool stop_on_failure(PacketReader& r) {
  r.at_end = true;
  return true;
}

// Where seek_text_tail puts the window for the current text, and its count of
// half windows. Counted from the header's window, whatever window is loaded.
int64_t text_tail_offset(const PacketReader& r, int32_t& pieces) {
  int64_t size = static_cast<int64_t>(r.window.size);
  int64_t whole = (static_cast<int64_t>(r.text_end_offset) - r.header_offset) / size;
  if (whole <= 0) {
    pieces = 0;
    return r.header_offset;
  }
  int64_t tail = r.header_offset + whole * size;
  int64_t count = 2 * whole;
  // Back by the rest of a whole window after a half one, so that the result
  // is exactly what whole - 1 full steps and one half step reach.
  if (static_cast<int64_t>(r.text_end_offset) - tail < static_cast<int64_t>(r.half_window)) {
    tail -= size - static_cast<int64_t>(r.half_window);
    count -= 1;
  }
  pieces = count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
  return tail;
}

// The window holds the header of a text that runs past it. Walks on window by
// window to the text's NUL, then comes back to the header. False when the file
// ends first (or a failure is pending).
bool look_ahead_for_text_end(PacketReader& r) {
  int64_t offset = static_cast<int64_t>(r.file_offset) + r.window.size;
  for (;;) {
    refill_at(r, offset);
    if (error_flag) return false;
    // Every byte since the text began was text without a NUL, so the first NUL
    // here ends it.
    const void* nul = std::memchr(r.window_start, 0, static_cast<size_t>(r.window.valid));
    if (nul) {
      r.text_end_offset = static_cast<int32_t>(offset_of(r, static_cast<const char*>(nul)));
      break;
    }
    if (!window_full(r)) return false;  // end of file inside the text
    offset += r.window.size;
  }
  refill_at(r, r.header_offset);
  if (error_flag) return false;
  // The same bytes stand at the same places again: the header's views hold.
  r.message_start = r.window_start;
  r.text_end = nullptr;
  set_piece_start(r);
  return true;
}

// The cursor's message_start is on a candidate message. Reads it, moving the
// window to its start when it does not lie wholly in a full window, and
// either takes it (at_end clear) or records why the packet ends here.
bool settle_message(PacketReader& r) {
  int64_t offset = offset_of(r, r.message_start);
  HeaderScan scan = parse_message_header(r);
  bool wants_room = scan == HeaderScan::ended || scan == HeaderScan::cut || scan == HeaderScan::text_runs_on;
  if (wants_room && window_full(r) && r.message_start != r.window_start) {
    refill_at(r, offset);
    if (error_flag) return stop_on_failure(r);
    r.message_start = r.window_start;
    scan = parse_message_header(r);
  }

  switch (scan) {
    case HeaderScan::ended:
    case HeaderScan::terminator:
      return stop(r, offset, PacketEnd::clean, PacketDamage::none);
    case HeaderScan::wrong_type:
      return stop(r, offset, PacketEnd::damaged, PacketDamage::wrong_type);
    case HeaderScan::cut:
      // Cut in a full window that starts with the message: the header's texts
      // are longer than the window can hold.
      return stop(r, offset, PacketEnd::damaged,
                  window_full(r) ? PacketDamage::header_too_long : PacketDamage::truncated_header);
    case HeaderScan::text_runs_on:
      if (!window_full(r) || !look_ahead_for_text_end(r)) {
        if (error_flag) return stop_on_failure(r);
        return stop(r, offset, PacketEnd::damaged, PacketDamage::truncated_text);
      }
      text_tail_offset(r, r.text_pieces);
      break;
    case HeaderScan::text_in_window:
      break;
  }
  ++r.message_number;
  return false;
}

}  // namespace

void refill_at(PacketReader& r, int64_t offset) {
  if (offset + static_cast<int64_t>(r.window.size) > INT32_MAX) {
    // Past what a 32-bit position addresses: an empty window, like the end of the file.
    r.file_offset = INT32_MAX;
    r.window.position = INT32_MAX;
    r.window.valid = 0;
  } else {
    r.file_offset = static_cast<int32_t>(offset);
    r.window.fill_at(r.file_offset);
  }
  r.valid_end = r.window_start + r.window.valid;
  *r.valid_end = 0;
}

void open_packet(PacketReader& r, const char* name) {
  r.source.file_name = name;
  bool opened = r.window.open(r.source);
  if (opened && r.window.valid < static_cast<int32_t>(kPacketHeaderSize)) post_message(code::PKT001, 1);

  r.at_end = !opened || r.window.valid < static_cast<int32_t>(kPacketHeaderSize);
  r.file_offset = 0;
  r.header_offset = 0;
  r.message_start = r.window_start;
  r.valid_end = r.window_start + r.window.valid;
  *r.valid_end = 0;
  r.text_end = nullptr;
  r.piece_start = nullptr;
  r.date_text = r.to_name = r.from_name = r.subject = r.text = nullptr;
  r.text_pieces = 0;
  r.header = PacketHeader{};
  r.message_offset = 0;
  r.text_offset = 0;
  // "The text before the first message" ends just before it.
  r.text_end_offset = static_cast<int32_t>(kPacketHeaderSize) - 1;
  r.end_state = PacketEnd::none;
  r.damage = PacketDamage::none;
  r.end_offset = 0;
  r.message_number = 0;
}

void close_packet(PacketReader& r) { r.window.close(); }

void read_packet(PacketReader& r, bool debug, const PacketVisitor& visitor) {
  if (error_flag || r.at_end) return;
  if (r.file_offset != 0) refill_at(r, 0);
  if (error_flag) return;
  if (r.window.valid < static_cast<int32_t>(kPacketHeaderSize)) {
    post_message(code::PKT001, 1);
    r.at_end = true;
    return;
  }
  decode_packet_header(reinterpret_cast<const unsigned char*>(r.window_start), r.header);
  const PacketHeader& h = r.header;
  if (debug) {
    std::printf("packet going from %d:%d/%d.%d to %d:%d/%d.%d\n", h.orig_zone, h.orig_net, h.orig_node,
                h.orig_point, h.dest_zone, h.dest_net, h.dest_node, h.dest_point);
    std::printf("packet created on %.4d-%.2d-%.2d %.2d:%.2d:%.2d\n", h.year, h.month + 1, h.day, h.hour,
                h.minute, h.second);
  }
  if (visitor.on_header) visitor.on_header(visitor.context, h);
  if (error_flag) return;

  first_message(r);
  while (!error_flag && !r.at_end) {
    if (visitor.on_message) visitor.on_message(visitor.context);
    if (!error_flag) next_message(r);
  }
}

bool first_message(PacketReader& r) {
  if (r.at_end) return true;
  if (error_flag) return stop_on_failure(r);
  int64_t at = static_cast<int64_t>(kPacketHeaderSize) - r.file_offset;
  if (at >= 0 && at <= r.window.valid) {
    r.message_start = r.window_start + at;
  } else {
    refill_at(r, kPacketHeaderSize);
    if (error_flag) return stop_on_failure(r);
    r.message_start = r.window_start;
  }
  return settle_message(r);
}

bool next_message(PacketReader& r) {
  if (r.at_end) return true;
  if (error_flag) return stop_on_failure(r);
  // The next message begins one past the current text's NUL. Read it where it
  // lies when the window holds a good margin after that NUL, or the rest of
  // the file; otherwise move the window so that the message starts it. The
  // window may be anywhere a caller left it, so this works from offsets.
  int64_t next = static_cast<int64_t>(r.text_end_offset) + 1;
  int64_t at = next - r.file_offset;
  if (at >= 0 && at <= r.window.valid) {
    int64_t after_text_end = r.window.valid - at + 1;
    if (at == 0 || !window_full(r) || after_text_end >= static_cast<int64_t>(kHeaderMargin)) {
      r.message_start = r.window_start + at;
      return settle_message(r);
    }
  }
  refill_at(r, next);
  if (error_flag) return stop_on_failure(r);
  r.message_start = r.window_start;
  return settle_message(r);
}

HeaderScan parse_message_header(PacketReader& r) {
  r.header_offset = r.file_offset;
  const char* p = r.message_start;
  int64_t avail = r.valid_end - p;
  if (avail <= 0) return HeaderScan::ended;
  if (avail >= 2) {
    if (p[0] == 0 && p[1] == 0) return HeaderScan::terminator;
    if (p[0] != kPackedMessageType || p[1] != 0) return HeaderScan::wrong_type;
  }
  if (avail < static_cast<int64_t>(kMinimumMessageSize)) return HeaderScan::cut;

  // Five NUL-terminated texts in a row; each must begin within the data. The
  // search never passes valid_end, so a length read from nowhere can overrun nothing.
  const char* fields[5];
  const char* field = p + kMessageTypeSize + kMessageWordsSize;
  for (int i = 0; i < 5; ++i) {
    if (field >= r.valid_end) return HeaderScan::cut;
    fields[i] = field;
    if (i == 4) break;
    const void* nul = std::memchr(field, 0, static_cast<size_t>(r.valid_end - field));
    if (!nul) return HeaderScan::cut;
    field = static_cast<const char*>(nul) + 1;
  }
  r.date_text = fields[0];
  r.to_name = fields[1];
  r.from_name = fields[2];
  r.subject = fields[3];
  r.text = fields[4];
  r.message_offset = static_cast<int32_t>(offset_of(r, p));
  r.text_offset = static_cast<int32_t>(offset_of(r, r.text));
  r.piece_start = const_cast<char*>(r.text);
  r.text_pieces = 0;

  const void* nul = std::memchr(r.text, 0, static_cast<size_t>(r.valid_end - r.text));
  if (!nul) {
    r.text_end = nullptr;
    r.text_end_offset = -1;
    return HeaderScan::text_runs_on;
  }
  r.text_end = static_cast<char*>(const_cast<void*>(nul));
  r.text_end_offset = static_cast<int32_t>(offset_of(r, r.text_end));
  return HeaderScan::text_in_window;
}

void find_text_end(PacketReader& r) {
  int64_t at = static_cast<int64_t>(r.text_end_offset) - r.file_offset;
  bool held = r.text_end_offset >= 0 && at >= 0 && at < r.window.valid;
  r.text_end = held ? r.window_start + at : nullptr;
}

namespace {
void advance_by(PacketReader& r, int64_t step) {
  r.message_start = nullptr;
  refill_at(r, static_cast<int64_t>(r.file_offset) + step);
  find_text_end(r);
  set_piece_start(r);
}
}  // namespace

void advance_full(PacketReader& r) { advance_by(r, static_cast<int64_t>(r.window.size)); }

void advance_half(PacketReader& r) { advance_by(r, static_cast<int64_t>(r.half_window)); }

void seek_text_tail(PacketReader& r) {
  int32_t pieces = 0;
  int64_t tail = text_tail_offset(r, pieces);
  r.text_pieces = pieces;
  if (pieces == 0) {
    // The text ends in the header's window: that window is the tail.
    rewind_to_header(r);
    return;
  }
  r.message_start = nullptr;
  refill_at(r, tail);
  if (error_flag) return;
  find_text_end(r);
  set_piece_start(r);
}

void rewind_to_header(PacketReader& r) {
  refill_at(r, r.header_offset);
  r.message_start = clamp_into_window(r, r.message_offset);
  find_text_end(r);
  set_piece_start(r);
}

}  // namespace ulvane
