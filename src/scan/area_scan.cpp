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
#include "scan/stored_text.h"
#include "support/messages.h"
#include "support/netnode_list.h"

namespace ulvane {

namespace {

using msgapi::MsgHeader;

constexpr char kOrigin[] = " * Origin:";
constexpr size_t kOriginLength = 10;

// The name of a *.MSG area's high-water message; such a message is never mail.
constexpr char kHighWaterName[] = "-=|\xFFSquishMail\xFF|=-";

// The local scan as a stage of its own: what it is given by the run, the
// message it looks at (its text read into the scan's window) and that
// message's copies.
struct Exporter {
  Exporter(const Setup& setup, OpenAreas& areas, Outbound& outbound, char* window, size_t window_size, bool debug)
      : setup(setup), areas(areas), outbound(outbound), debug(debug), text(window, window_size) {}

  const Setup& setup;
  OpenAreas& areas;
  Outbound& outbound;
  const bool debug;

  const Area* current_area = nullptr;
  bool echomail = false;
  msgapi::MessageHandle* open_message = nullptr;
  uint32_t message_number = 0;
  StoredText text;

  // Its copies.
  EchoLines lines;
  const char* insertion_point = nullptr;  // of the new lines, in the text's tail
  std::vector<uint8_t> link_copies;       // per link of current_area: it gets a copy
  FidoAddress message_destination;
};

// Behind the line of the last " * Origin:" of the tail, or at its end.
const char* find_insertion_point(const char* text, const char* end) {
  size_t at = std::string_view(text, static_cast<size_t>(end - text)).rfind(std::string_view(kOrigin, kOriginLength));
  if (at == std::string_view::npos) return end;
  const char* last = text + at;
  const char* cr = static_cast<const char*>(std::memchr(last, '\r', static_cast<size_t>(end - last)));
  if (!cr) return end;
  ++cr;
  if (*cr == '\n') ++cr;
  return cr;
}

void choose_destinations(Exporter& s) {
  const Area& area = *s.current_area;
  s.lines.seenby.clear();
  s.link_copies.assign(area.links.size(), 0);
  for (size_t i = 0; i < area.links.size(); ++i) {
    const FidoAddress& link = area.links[i];
    s.link_copies[i] = routing::link_gets_copy(link, s.lines.seenby, nullptr) ? 1 : 0;
    if (link.point != 0 && s.debug) {
      std::printf("going to process point %d\n", static_cast<int>(link.point));
    }
  }
  s.lines.seenby.add_unique(s.setup.main_address);
  s.lines.seenby.sort();
  s.lines.path.clear();
  s.lines.path.add_unique(s.setup.main_address);
  s.lines.changed();
}

// The packed header's numbers of a copy for link: from us, to the link
// (echomail) or to the destination or its zone gate (netmail).
PackedMessage copy_numbers(const Exporter& s, const FidoAddress& link) {
  const FidoAddress& me = s.setup.main_address;
  PackedMessage m;
  m.orig_net = me.net;
  m.orig_node = me.node;
  if (s.echomail) {
    m.dest_net = link.net;
    m.dest_node = link.node;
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
  return m;
}

// Writes the scanned message as a packed message into the link's packet:
// echomail with its new SEEN-BY and PATH lines behind its origin line.
void export_message(Exporter& s, OutboundPacket& packet) {
  const PackedMessage numbers = copy_numbers(s, packet.link);
  PacketFile& out = packet.packet_file;
  if (s.echomail) {
    const LineEdit edits[2] = {{s.insertion_point, s.insertion_point, LineEdit::kSeenby},
                               {s.insertion_point, s.insertion_point, LineEdit::kPath}};
    write_echomail_copy(out, numbers, s.text, edits, s.lines, s.debug);
  } else {
    write_netmail_copy(out, numbers, s.text, 0, s.setup.main_address);
  }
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
  take_address(s.message_destination, me, s.text.header.dest);
  FidoAddress as_read = s.message_destination;
  routing::map_to_point(s.setup, s.message_destination, s.text.header.to.c_str());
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
  if (!s.text.read_header(s.open_message)) return;
  const MsgHeader& h = s.text.header;
  if ((h.attr & msgapi::attr::Scanned) || !(h.attr & msgapi::attr::Local)) return;
  if (h.from == kHighWaterName) return;
  if (!s.text.read(s.open_message, s.echomail ? s.current_area->tag.view() : std::string_view())) return;
  bool routed = false;
  if (s.echomail) {
    s.insertion_point = find_insertion_point(s.text.tail_begin(), s.text.tail_end());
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
  Exporter s(setup, areas, outbound, buffer, buffer_size, debug);
  if (!s.lines.create()) return;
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
