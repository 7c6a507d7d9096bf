#include "scan/area_scan.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "config/open_areas.h"
#include "config/setup.h"
#include "msgbase/kit.h"
#include "outbound/outbound_packets.h"
#include "outbound/writers.h"
#include "packet/packet_format.h"
#include "routing/routing.h"
#include "support/messages.h"
#include "support/netnode_list.h"

namespace ulvane {

namespace {

using msgapi::MsgHeader;

constexpr char kOrigin[] = " * Origin:";
constexpr size_t kOriginLength = 10;

// The name of a *.MSG area's high-water message; such a message is never mail.
constexpr char kHighWaterName[] = "-=|\xFFSquishMail\xFF|=-";

// The local scan as a stage of its own: what it is given by the run, its
// share of the -b buffer, the message it looks at and that message's copies.
struct Exporter {
  Exporter(const Setup& setup, OpenAreas& areas, Outbound& outbound, bool debug)
      : setup(setup), areas(areas), outbound(outbound), debug(debug) {}

  const Setup& setup;
  OpenAreas& areas;
  Outbound& outbound;
  const bool debug;

  char* buffer = nullptr;
  uint32_t usable_length = 0;  // of the buffer: its size - 1, made even
  uint32_t usable_half = 0;

  const Area* current_area = nullptr;
  bool echomail = false;
  MsgHeader header;
  msgapi::MessageHandle* open_message = nullptr;
  uint32_t message_number = 0;
  uint32_t text_length = 0;  // of the stretch in the buffer, up to its NUL
  char* insertion_point = nullptr;
  bool is_long = false;      // the text runs beyond the usable length
  uint32_t tail_offset = 0;  // then: text offset of the stretch that holds its end
  char control_buffer[kControlLimit + 1] = {};

  // Its copies.
  NetNodeList seenby_list;
  NetNodeList path_list;
  RenderedLines seenby_lines;
  RenderedLines path_lines;
  std::vector<uint8_t> link_copies;  // per link of current_area: it gets a copy
  PackedMessage message_numbers;
  FidoAddress message_origin;
  FidoAddress message_destination;
  bool point_mapped = false;
};

bool read_failed(int32_t n) {
  if (n >= 0) return false;
  post_message(code::MPR004, static_cast<int>(msgapi::msgapierr));
  return true;
}

// Reads a stretch of the text at offset into the main buffer, NUL-terminated.
// Returns the bytes up to the first NUL, or -1 with MPR004 posted.
long read_stretch(Exporter& s, uint32_t offset, uint32_t size) {
  int32_t n = msgapi::read_message(s.open_message, nullptr, offset, size, s.buffer, 0, nullptr);
  if (read_failed(n)) return -1;
  s.buffer[n] = '\0';
  return static_cast<long>(std::strlen(s.buffer));
}

// A text longer than the usable length: find the stretch that holds its end,
// placed so that the end lies in the buffer's second half (the origin line and
// what follows it are then whole in the buffer).
bool find_scan_tail(Exporter& s) {
  const uint32_t usable = s.usable_length;
  const uint32_t half = s.usable_half;
  uint32_t offset = 0;
  long n = usable;
  while (n >= static_cast<long>(usable)) {
    offset += half;
    n = read_stretch(s, offset, usable);
    if (n < 0) return false;
  }
  if (n < static_cast<long>(half) && offset >= half) {
    offset -= half;
    n = read_stretch(s, offset, usable);
    if (n < 0) return false;
  }
  s.tail_offset = offset;
  s.text_length = static_cast<uint32_t>(n);
  return true;
}

void find_insertion_point(Exporter& s) {
  char* text = s.buffer;
  char* end = text + s.text_length;
  size_t at = std::string_view(text, s.text_length).rfind(std::string_view(kOrigin, kOriginLength));
  s.insertion_point = end;
  if (at == std::string_view::npos) return;
  char* last = text + at;
  char* cr = static_cast<char*>(std::memchr(last, '\r', static_cast<size_t>(end - last)));
  if (!cr) return;
  ++cr;
  if (*cr == '\n') ++cr;
  s.insertion_point = cr;
}

void choose_destinations(Exporter& s) {
  const Area& area = *s.current_area;
  s.seenby_list.clear();
  s.link_copies.assign(area.links.size(), 0);
  for (size_t i = 0; i < area.links.size(); ++i) {
    const FidoAddress& link = area.links[i];
    s.link_copies[i] = routing::link_gets_copy(link, s.seenby_list, nullptr) ? 1 : 0;
    if (link.point != 0 && s.debug) {
      std::printf("going to process point %d\n", static_cast<int>(link.point));
    }
  }
  s.seenby_list.add_unique(s.setup.main_address);
  s.seenby_list.sort();
  s.path_list.clear();
  s.path_list.add_unique(s.setup.main_address);
  s.seenby_lines.valid = false;
  s.path_lines.valid = false;
}

// The text before the stretch that holds its end, stretch by stretch. Each
// read lands in the main buffer, which is read again for the tail afterwards.
bool write_leading_stretches(Exporter& s, PacketFile& out) {
  for (uint32_t offset = 0; offset < s.tail_offset; offset += s.usable_length) {
    uint32_t size = s.tail_offset - offset;
    if (size > s.usable_length) size = s.usable_length;
    long n = read_stretch(s, offset, size);
    if (n < 0) return false;
    write_range(out, s.buffer, s.buffer + n);
  }
  long n = read_stretch(s, s.tail_offset, s.usable_length);
  if (n < 0) return false;
  s.text_length = static_cast<uint32_t>(n);
  find_insertion_point(s);
  return true;
}

void write_control_lines(const Exporter& s, PacketFile& out) {
  const char* p = s.control_buffer;
  while (*p == '\x01') {
    const char* next = std::strchr(p + 1, '\x01');
    const char* end = next ? next : p + std::strlen(p);
    write_range(out, p, end);
    out.write("\r", 1);
    p = end;
  }
}

// Writes the scanned message as a packed message into the link's packet.
void export_message(Exporter& s, OutboundPacket& packet) {
  PacketFile& out = packet.packet_file;
  const MsgHeader& h = s.header;
  const FidoAddress& me = s.setup.main_address;
  PackedMessage& m = s.message_numbers;
  m.orig_net = me.net;
  m.orig_node = me.node;
  if (s.echomail) {
    m.dest_net = packet.link.net;
    m.dest_node = packet.link.node;
    m.attribute = 0;
  } else {
    m.dest_net = s.message_destination.net;
    m.dest_node = s.message_destination.node;
    if (auto gate = routing::zone_gate(me, s.message_destination)) {
      m.dest_net = gate->net;
      m.dest_node = gate->node;
    }
    m.attribute = 1;
  }
  m.cost = 0;
  write_message_header(out, s.message_numbers, h.fts_date.c_str(), h.to.c_str(), h.from.c_str(), h.subject.c_str());
  if (s.echomail) {
    out.write("AREA:", 5);
    out.write(s.current_area->tag.c_str(), s.current_area->tag.size());
    out.write("\r", 1);
  }
  write_control_lines(s, out);
  if (s.is_long && !write_leading_stretches(s, out)) return;
  char* text = s.buffer;
  char* end = text + s.text_length;
  if (s.echomail) {
    write_range(out, text, s.insertion_point);
    write_seenby_lines(out, s.seenby_lines, s.seenby_list, s.debug);
    write_path_lines(out, s.path_lines, s.path_list, s.debug);
    write_range(out, s.insertion_point, end);
  } else {
    write_range(out, text, end);
    write_via_line(out, s.setup.main_address);
  }
  out.write("", 1);
}

void take_address(FidoAddress& out, const FidoAddress& main, const msgapi::MsgAddress& a) {
  out.domain = main.domain;
  out.zone = to_platform_int(a.zone);
  out.net = to_platform_int(a.net);
  out.node = to_platform_int(a.node);
  out.point = to_platform_int(a.point);
}

// True when the message counts as routed (and is to be marked Sent).
bool route_netmail(Exporter& s) {
  const FidoAddress& me = s.setup.main_address;
  take_address(s.message_destination, me, s.header.dest);
  take_address(s.message_origin, me, s.header.orig);
  FidoAddress as_read = s.message_destination;
  s.point_mapped = routing::map_to_point(s.setup, s.message_destination, s.header.to.c_str());
  if (same_address(s.message_destination, me)) return false;
  return send_routed(s.outbound, routing::choose_route(s.setup, as_read), s.message_destination,
                     [&s](OutboundPacket& packet) { export_message(s, packet); });
}

// Marks wait until the packets that hold the copies are committed: a message
// marked before that is lost to a crash or a full disk in between, since no
// later run sends it again. A batch of fixed size keeps memory bounded in an
// area of any size; the mark to set follows from the pass (Scanned for
// echomail, Sent for netmail).
struct PendingMark {
  uint32_t number;
  uint64_t identity;  // of the header as exported
};

struct MarkBatch {
  static constexpr size_t kCapacity = 256;
  PendingMark marks[kCapacity];
  size_t count = 0;
};

// Tells the message exported under a number from another one that took the
// number meanwhile (another program renumbering the area): the names,
// subject, date text and addresses, not the attributes or the stamps, which
// may change or be made up afresh at each read.
uint64_t identity_of(const MsgHeader& h) {
  uint64_t hash = 14695981039346656037ull;
  auto add = [&hash](const char* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ull;
  };
  add(h.from.c_str(), h.from.size() + 1);
  add(h.to.c_str(), h.to.size() + 1);
  add(h.subject.c_str(), h.subject.size() + 1);
  add(h.fts_date.c_str(), h.fts_date.size() + 1);
  for (const msgapi::MsgAddress* a : {&h.orig, &h.dest}) {
    const uint16_t parts[4] = {a->zone, a->net, a->node, a->point};
    for (uint16_t part : parts) {
      const char bytes[2] = {static_cast<char>(part & 0xFF), static_cast<char>(part >> 8)};
      add(bytes, 2);
    }
  }
  return hash;
}

// Rewrites the header of one exported message with its mark. A message that
// is gone, or is no longer the one exported, is left alone: at worst it is
// sent again, never lost.
void mark_message(Exporter& s, AreaState& area, const PendingMark& pending) {
  msgapi::MessageHandle* m = msgapi::open_message(area.handle, msgapi::kMessageReadWrite, pending.number);
  if (!m) {
    if (msgapi::msgapierr != msgapi::kErrorMissing) post_message(code::MLP023, static_cast<int>(msgapi::msgapierr));
    return;
  }
  MsgHeader h;
  if (!read_failed(msgapi::read_message(m, &h, 0, 0, nullptr, 0, nullptr)) && identity_of(h) == pending.identity) {
    if (s.echomail) {
      h.attr |= msgapi::attr::Scanned;
    } else {
      h.attr |= msgapi::attr::Sent;
      h.attr &= ~msgapi::attr::Local;
    }
    if (msgapi::write_message(m, 1, &h, nullptr, 0, 0, 0, nullptr) != 0) {
      post_message(code::MLP023, static_cast<int>(msgapi::msgapierr));
    }
  }
  msgapi::close_message(m);
}

// Commits the packets, then marks the messages whose copies they hold. A
// failed commit leaves every message of the batch unmarked.
void commit_and_mark(Exporter& s, AreaState& area, MarkBatch& batch) {
  if (batch.count == 0) return;
  s.outbound.commit();
  for (size_t i = 0; i < batch.count && !error_flag; ++i) mark_message(s, area, batch.marks[i]);
  batch.count = 0;
}

void look_at_message(Exporter& s, MarkBatch& batch) {
  // Most messages above the mark were stored by tossing and are not for
  // export: their header tells, and their text is never read.
  if (read_failed(msgapi::read_message(s.open_message, &s.header, 0, 0, nullptr, 0, nullptr))) return;
  const MsgHeader& h = s.header;
  if ((h.attr & msgapi::attr::Scanned) || !(h.attr & msgapi::attr::Local)) return;
  if (h.from == kHighWaterName) return;
  int32_t n = msgapi::read_message(s.open_message, &s.header, 0, s.usable_length,
                                   s.buffer, kControlLimit, s.control_buffer);
  if (read_failed(n)) return;
  s.buffer[n] = '\0';
  s.control_buffer[kControlLimit] = '\0';
  s.text_length = static_cast<uint32_t>(std::strlen(s.buffer));
  s.is_long = s.text_length >= s.usable_length;
  s.tail_offset = 0;
  if (s.is_long && !find_scan_tail(s)) return;
  bool routed = false;
  if (s.echomail) {
    find_insertion_point(s);
    choose_destinations(s);
    forward_to_links(s.outbound, s.areas, *s.current_area, s.link_copies,
                     [&s](OutboundPacket& packet) { export_message(s, packet); });
  } else {
    routed = route_netmail(s);
  }
  // A netmail that found no route, or is for this system, is not marked.
  if (!error_flag && (s.echomail || routed)) {
    batch.marks[batch.count++] = PendingMark{s.message_number + 1, identity_of(h)};
  }
}

// A number of a *.MSG area at which a file stands that is no message (too
// short for a header, left by a write cut short, or unreadable) is passed
// when messages follow it; a gap, or anything after the last message, ends
// the area as before.
bool passes_non_message(const Area& area, AreaState& state, uint32_t number) {
  const msgapi::OpenFailure& failure = msgapi::last_open_failure();
  if (area.squish || !failure.file_present) return false;
  if (number >= msgapi::highest_message(state.handle)) return false;
  if (failure.os_error != 0) {
    post_message(code::MLP027, failure.file, failure.os_error, std::strerror(failure.os_error));
    flush_message();
  }
  return true;
}

void scan_area(Exporter& s, const Area& area, MarkBatch& batch) {
  AreaState& state = s.areas[area];
  uint16_t type = area.squish ? msgapi::kTypeSquish : msgapi::kTypeMsg;
  if (s.echomail) type |= msgapi::kTypeEchomail;
  if (!s.areas.open(area, msgapi::kAreaCreateIfNeeded, type)) {
    post_message(code::MPR002, area.tag.c_str(), static_cast<int>(msgapi::msgapierr));
    return;
  }
  s.message_number = msgapi::get_high_water(state.handle);
  for (;;) {
    // Stored by tossing in this run: not for export. Passed by their ids, so
    // that messages another program deleted meanwhile shift nothing.
    uint32_t next = s.message_number + 1;
    uint32_t passed_to = state.stored.run_end(msgapi::message_uid(state.handle, next));
    if (passed_to != 0) {
      uint32_t last = msgapi::last_number_up_to(state.handle, passed_to);
      s.message_number = last > next ? last : next;
      continue;
    }
    s.open_message = msgapi::open_message(state.handle, msgapi::kMessageReadWrite, s.message_number + 1);
    // Number 1 of a *.MSG echomail area is kept for the high-water message; a
    // fresh area has none yet, which is no gap in its mail.
    if (!s.open_message && s.message_number == 0 && s.echomail && !area.squish) {
      ++s.message_number;
      continue;
    }
    if (!s.open_message) {
      if (!passes_non_message(area, state, s.message_number + 1)) break;
      ++s.message_number;
      continue;
    }
    look_at_message(s, batch);
    msgapi::close_message(s.open_message);
    s.open_message = nullptr;
    if (error_flag) break;
    ++s.message_number;
    if (batch.count == MarkBatch::kCapacity) commit_and_mark(s, state, batch);
    if (error_flag) break;
  }
  // The mark passes only messages whose copies are committed and marked.
  if (!error_flag) commit_and_mark(s, state, batch);
  if (!error_flag) msgapi::set_high_water(state.handle, s.message_number);
  batch.count = 0;  // after a failure, unmarked: the next run sends them again
  s.areas.close(area);
}

}  // namespace

void scan_all_areas(const Setup& setup, OpenAreas& areas, Outbound& outbound, char* buffer, size_t buffer_size,
                    bool debug) {
  MarkBatch batch;
  Exporter s(setup, areas, outbound, debug);
  if (!s.seenby_list.create(kSeenbyCapacity) || !s.path_list.create(kPathCapacity)) return;
  s.buffer = buffer;
  s.usable_length = static_cast<uint32_t>(buffer_size - 1);
  if (s.usable_length % 2) --s.usable_length;
  s.usable_half = s.usable_length / 2;
  s.buffer[s.usable_length] = '\0';
  s.echomail = true;
  for (const Area& area : s.setup.areas) {
    if (area.passthru) continue;
    s.current_area = &area;
    scan_area(s, area, batch);
    if (error_flag) return;
  }
  s.echomail = false;
  s.current_area = &s.setup.netarea;
  scan_area(s, s.setup.netarea, batch);
}

}  // namespace ulvane
