#include "packet/packet_reader.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "support/messages.h"

namespace ulvane {

namespace {

bool window_full(const PacketReader& r) { return r.valid_end == r.window_end; }

int64_t offset_of(const PacketReader& r, const char* p) { return r.file_offset + (p - r.window_start); }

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
  r.end_offset = offset;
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
  int64_t whole = (r.text_end_offset - r.header_offset) / size;
  if (whole <= 0) {
    pieces = 0;
    return r.header_offset;
  }
  int64_t tail = r.header_offset + whole * size;
  int64_t count = 2 * whole;
  // Back by the rest of a whole window after a half one, so that the result
  // is exactly what whole - 1 full steps and one half step reach.
  if (r.text_end_offset - tail < static_cast<int64_t>(r.half_window)) {
    tail -= size - static_cast<int64_t>(r.half_window);
    count -= 1;
  }
  pieces = count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
  return tail;
}

// The current text begins at `text` in the window: sets the text's cursor and
// looks for its NUL in the window.
HeaderScan take_text(PacketReader& r, const char* text) {
  r.text = text;
  r.text_offset = offset_of(r, text);
  r.piece_start = const_cast<char*>(text);
  r.text_pieces = 0;
  const void* nul = std::memchr(text, 0, static_cast<size_t>(r.valid_end - text));
  if (!nul) {
    r.text_end = nullptr;
    r.text_end_offset = -1;
    return HeaderScan::text_runs_on;
  }
  r.text_end = static_cast<char*>(const_cast<void*>(nul));
  r.text_end_offset = offset_of(r, r.text_end);
  return HeaderScan::text_in_window;
}

// The window's data from file offset pos on, the window moved there when it
// does not hold that byte; empty at the end of the file or after a failure.
std::string_view data_at(PacketReader& r, int64_t pos) {
  int64_t at = pos - r.file_offset;
  if (at < 0 || at >= r.window.valid) {
    refill_at(r, pos);
    if (error_flag) return {};
    at = 0;
  }
  return std::string_view(r.window_start + at, static_cast<size_t>(r.window.valid - at));
}

// Copies up to size bytes from pos on; pos moves past them. Fewer at the end of the file.
size_t copy_bytes(PacketReader& r, int64_t& pos, unsigned char* to, size_t size) {
  size_t got = 0;
  while (got < size) {
    std::string_view data = data_at(r, pos);
    if (data.empty()) break;
    size_t n = std::min(data.size(), size - got);
    std::memcpy(to + got, data.data(), n);
    got += n;
    pos += static_cast<int64_t>(n);
  }
  return got;
}

// Copies the NUL-terminated text at pos into copy, at most size - 1 bytes and
// a NUL; longer is set when bytes were left out. pos moves past the text's NUL.
// False when the file ends (or a failure comes) before that NUL.
bool copy_field(PacketReader& r, int64_t& pos, char* copy, size_t size, bool& longer) {
  size_t kept = 0;
  longer = false;
  for (;;) {
    std::string_view data = data_at(r, pos);
    if (data.empty()) {
      copy[kept] = 0;
      return false;
    }
    const void* nul = std::memchr(data.data(), 0, data.size());
    size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - data.data()) : data.size();
    size_t take = std::min(length, size - 1 - kept);
    std::memcpy(copy + kept, data.data(), take);
    kept += take;
    if (take < length) longer = true;
    pos += static_cast<int64_t>(length);
    if (nul) {
      copy[kept] = 0;
      ++pos;
      return true;
    }
  }
}

// pos is just past the NUL of a date text of length characters: moves it past
// the NULs that pad the date field, if it is padded. False after a failure.
bool skip_date_padding(PacketReader& r, int64_t& pos, size_t length) {
  if (length >= kDateFieldSize - 1) return true;  // nothing can pad it
  unsigned char after[kDateFieldSize];
  int64_t at = pos;
  size_t got = copy_bytes(r, at, after, kDateFieldSize);
  if (error_flag) return false;
  int padding = date_padding(length, reinterpret_cast<const char*>(after), got);
  if (padding > 0) pos += padding;
  return true;
}

// The window holds the header of a text that runs past it. Walks on window by
// window to the text's NUL, then comes back to the header. False when the file
// ends first (or a failure is pending).
bool look_ahead_for_text_end(PacketReader& r) {
  int64_t offset = r.file_offset + static_cast<int64_t>(r.window.size);
  for (;;) {
    refill_at(r, offset);
    if (error_flag) return false;
    // Every byte since the text began was text without a NUL, so the first NUL
    // here ends it.
    const void* nul = std::memchr(r.window_start, 0, static_cast<size_t>(r.window.valid));
    if (nul) {
      r.text_end_offset = offset_of(r, static_cast<const char*>(nul));
      break;
    }
    if (!window_full(r)) return false;  // end of file inside the text
    offset += static_cast<int64_t>(r.window.size);
  }
  refill_at(r, r.header_offset);
  if (error_flag) return false;
  // The same bytes stand at the same places again: the header's views hold.
  r.message_start = r.window_start;
  r.text_end = nullptr;
  set_piece_start(r);
  return true;
}

// A full window from the message on that cannot hold its header, or leaves a
// long text starting past its half (stepping through the text may go back by
// half a window from its end, and must not land before the text): the header
// is then read through the file.
bool wants_copy(const PacketReader& r, HeaderScan scan) {
  if (!window_full(r)) return false;
  if (scan == HeaderScan::cut) return true;
  return scan == HeaderScan::text_runs_on &&
         r.text_offset - r.header_offset > static_cast<int64_t>(r.half_window);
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
  if (wants_copy(r, scan)) {
    scan = copy_message_header(r, offset);
    if (error_flag) return stop_on_failure(r);
  }

  switch (scan) {
    case HeaderScan::ended:
    case HeaderScan::terminator:
      return stop(r, offset, PacketEnd::clean, PacketDamage::none);
    case HeaderScan::wrong_type:
      return stop(r, offset, PacketEnd::damaged, PacketDamage::wrong_type);
    case HeaderScan::cut:
      return stop(r, offset, PacketEnd::damaged, PacketDamage::truncated_header);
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
  if (offset < 0 || offset > INT64_MAX - static_cast<int64_t>(r.window.size)) {
    // No file has bytes there: an empty window, like the end of the file.
    r.file_offset = offset < 0 ? 0 : offset;
    r.window.position = r.file_offset;
    r.window.valid = 0;
  } else {
    r.file_offset = offset;
    r.window.fill_at(offset);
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
  std::memset(r.words, 0, sizeof r.words);
  r.header_copied = false;
  r.cut_fields = 0;
  r.message_offset = 0;
  r.text_offset = 0;
  // "The text before the first message" ends just before it.
  r.text_end_offset = static_cast<int64_t>(kPacketHeaderSize) - 1;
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
  int64_t next = r.text_end_offset + 1;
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
  r.header_copied = false;
  r.cut_fields = 0;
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
    const char* after = static_cast<const char*>(nul) + 1;
    if (i == 0) {
      int padding = date_padding(static_cast<size_t>(after - 1 - field), after,
                                 static_cast<size_t>(r.valid_end - after));
      if (padding < 0 && window_full(r)) return HeaderScan::cut;
      if (padding > 0) after += padding;
    }
    field = after;
  }
  std::memcpy(r.words, p + kMessageTypeSize, kMessageWordsSize);
  r.date_text = fields[0];
  r.to_name = fields[1];
  r.from_name = fields[2];
  r.subject = fields[3];
  r.message_offset = offset_of(r, p);
  return take_text(r, fields[4]);
}

HeaderScan copy_message_header(PacketReader& r, int64_t offset) {
  r.header_copied = false;
  r.cut_fields = 0;
  int64_t pos = offset;
  unsigned char lead[kMessageTypeSize + kMessageWordsSize];
  size_t got = copy_bytes(r, pos, lead, sizeof lead);
  if (error_flag || got == 0) return HeaderScan::ended;
  if (got >= 2) {
    if (lead[0] == 0 && lead[1] == 0) return HeaderScan::terminator;
    if (lead[0] != kPackedMessageType || lead[1] != 0) return HeaderScan::wrong_type;
  }
  if (got < sizeof lead) return HeaderScan::cut;

  struct {
    char* copy;
    size_t size;
  } const fields[kHeaderFields] = {{r.date_copy, sizeof r.date_copy},
                                   {r.to_copy, sizeof r.to_copy},
                                   {r.from_copy, sizeof r.from_copy},
                                   {r.subject_copy, sizeof r.subject_copy}};
  uint8_t cut = 0;
  for (int i = 0; i < kHeaderFields; ++i) {
    bool longer = false;
    if (!copy_field(r, pos, fields[i].copy, fields[i].size, longer)) {
      return error_flag ? HeaderScan::ended : HeaderScan::cut;
    }
    if (longer) cut = static_cast<uint8_t>(cut | (1u << i));
    if (i == 0 && !skip_date_padding(r, pos, std::strlen(r.date_copy))) return HeaderScan::ended;
  }

  // The window now starts at the text, and stands in for the header's window.
  refill_at(r, pos);
  if (error_flag) return HeaderScan::ended;
  if (r.window.valid <= 0) return HeaderScan::cut;  // the text must begin within the file
  r.header_offset = pos;
  r.message_start = r.window_start;
  std::memcpy(r.words, lead + kMessageTypeSize, kMessageWordsSize);
  r.header_copied = true;
  r.cut_fields = cut;
  r.date_text = r.date_copy;
  r.to_name = r.to_copy;
  r.from_name = r.from_copy;
  r.subject = r.subject_copy;
  r.message_offset = offset;
  return take_text(r, r.window_start);
}

void find_text_end(PacketReader& r) {
  int64_t at = r.text_end_offset - r.file_offset;
  bool held = r.text_end_offset >= 0 && at >= 0 && at < r.window.valid;
  r.text_end = held ? r.window_start + at : nullptr;
}

namespace {
void advance_by(PacketReader& r, int64_t step) {
  r.message_start = nullptr;
  refill_at(r, r.file_offset + step);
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
