/*
 * Turns an inbound message into one message of the message base. store_message brings the window
 * back to the header, opens the area, builds the header and hands the text to write_text, which
 * splits leading kludges off as control information and passes the rest on in stretches.
 * StoreWrite carries the state from one stretch to the next. Failures are posted as messages, and
 * error_flag decides whether the next step runs.
 */
#include "inbound/store.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "inbound/tosser.h"
#include "msgbase/kit.h"
#include "support/messages.h"
#include "support/message_date.h"
#include "support/platform.h"

namespace ulvane {

namespace {

using msgapi::MsgAddress;
using msgapi::MsgHeader;

// The message base holds 16-bit address parts, so higher bits are dropped: 65537 becomes 1.
MsgAddress narrow(const FidoAddress& a) {
  return MsgAddress{static_cast<uint16_t>(a.zone), static_cast<uint16_t>(a.net),
                    static_cast<uint16_t>(a.node), static_cast<uint16_t>(a.point)};
}

// The strict reader, then the lenient one; a date neither accepts is stored
// as 1994-01-01 01:01:01. A bad date never stops the message.
msgapi::MsgStamp date_written(const char* date_text) {
  MessageDate d;
  if (!parse_fido_date(date_text, d)) {
    // The strict reader's complaint is flushed before the lenient one tries, and MLP019 likewise
    // below, because store_message checks error_flag once the header is built.
    if (pending_message_is(code::DTS001)) flush_message();
    if (!parse_loose_date(date_text, d)) {
      post_message(code::MLP019, date_text);
      flush_message();
      d = MessageDate{1994, 1, 1, 1, 1, 1};
    }
  }
  // The year is kept in seven bits counted from 1980: 1994 is stored as 14, and 2107 is the last
  // that fits.
  return msgapi::pack_stamp(static_cast<unsigned>(d.year - 1980) & 0x7F,
                            static_cast<unsigned>(d.month), static_cast<unsigned>(d.day),
                            static_cast<unsigned>(d.hour), static_cast<unsigned>(d.minute),
                            static_cast<unsigned>(d.second));
}

// Compares the four numbers only; the domain plays no part.
bool differs(const FidoAddress& a, const FidoAddress& b) {
  return a.zone != b.zone || a.net != b.net || a.node != b.node || a.point != b.point;
}

void build_header(const FidoAddress& me, const InboundMessage& m, MsgHeader& h) {
  const PacketReader& r = m.text.reader();
  h = MsgHeader();
  // Echomail is addressed to this system, whatever its packed header says. Netmail keeps its own
  // destination and is marked in transit when that is not the main address.
  if (m.echomail) {
    h.dest = narrow(me);
  } else {
    if (m.routed) h.attr |= msgapi::attr::Sent;
    h.attr |= msgapi::attr::Private;
    if (differs(m.destination, me)) h.attr |= msgapi::attr::InTransit;
    h.dest = narrow(m.destination);
  }
  h.orig = narrow(m.origin);
  h.from.assign(r.from_name);
  h.to.assign(r.to_name);
  h.subject.assign(r.subject);
  h.date_written = date_written(r.date_text);
  h.fts_date.assign(r.date_text);
  h.date_arrived = msgapi::stamp_from_tm(platform::local_time(platform::now()));
}

// The AREA line is not stored: echomail starts behind its first line.
const char* skip_area_line(const char* text) {
  const char* cr = std::strchr(text, '\r');
  if (!cr) return text;
  ++cr;
  if (*cr == '\n') ++cr;
  return cr;
}

// State shared by the write_stretch calls for one message. control_length counts the closing NUL,
// and is 0 when there is no control information.
struct StoreWrite {
  msgapi::MessageHandle* message;
  const MsgHeader* header;
  uint32_t total;
  uint32_t control_length;
  const char* control;
  bool first = true;
  bool failed = false;
};

// The first stretch creates the message with its control information; later ones append, with
// none. each_piece takes no result from its callback, so after a failure the remaining stretches
// are dropped here.
void write_stretch(StoreWrite& w, const char* bytes, size_t size) {
  if (w.failed) return;
  uint16_t status;
  if (w.first) {
    status = msgapi::write_message(w.message, 0, w.header, bytes, static_cast<uint32_t>(size),
                                   w.total, w.control_length,
                                   w.control_length ? w.control : nullptr);
    w.first = false;
  } else {
    status = msgapi::write_message(w.message, 1, w.header, bytes, static_cast<uint32_t>(size),
                                   w.total, 0, nullptr);
  }
  if (status != 0) {
    post_message(code::MLP018, static_cast<int>(msgapi::msgapierr), static_cast<int>(w.total),
                 static_cast<int>(size), static_cast<int>(w.control_length));
    w.failed = true;
  }
}

void write_text(InboundMessage& m, std::string_view side_kludge, msgapi::MessageHandle* message,
                const MsgHeader& header) {
  const PacketReader& r = m.text.reader();
  char control[kControlLimit + 1];
  // With a side kludge the text still begins with "AREA:", not 0x01, so collect_control takes
  // nothing and echomail's own kludges stay in the text.
  const char* start = m.echomail && side_kludge.empty() ? skip_area_line(r.text) : r.text;
  start = collect_control(start, control, kControlLimit);
  remove_first_intl(control);
  size_t control_length = std::strlen(control);
  // The side kludge goes in whole or not at all. The extra 1 is its leading 0x01; the closing NUL
  // has its own byte in the array.
  if (!side_kludge.empty() && control_length + 1 + side_kludge.size() <= kControlLimit) {
    control[control_length++] = '\x01';
    std::memcpy(control + control_length, side_kludge.data(), side_kludge.size());
    control_length += side_kludge.size();
    control[control_length] = '\0';
  }
  StoreWrite w{message, &header, 0, control_length ? static_cast<uint32_t>(control_length + 1) : 0, control};
  // start points into the header's window, so the length must be taken before each_piece moves
  // that window.
  if (m.text.is_long()) {
    // A text beyond the window: its exact length is known from where the tail
    // was found, so the declared total is the real one. The kit counts a text
    // in 32 bits; a longer one cannot be stored whole, so it is not stored at all.
    int64_t length = m.text.length_from(start);
    if (length > static_cast<int64_t>(UINT32_MAX - w.control_length)) {
      constexpr int kInconsistentArgument = 6;  // as the kit says of a length it cannot take
      post_message(code::MLP018, kInconsistentArgument, INT_MAX, 0, static_cast<int>(w.control_length));
      return;
    }
    w.total = static_cast<uint32_t>(length);
  } else {
    w.total = static_cast<uint32_t>(r.text_end - start);
  }
  // An empty text still gives one call of size 0, which is what writes the header and control
  // information.
  m.text.each_piece(start, [&w](const char* bytes, size_t size) { write_stretch(w, bytes, size); });
}

// A Squish area has one type for both kinds of mail; only the Msg type carries the echomail flag.
uint16_t area_type(const Area& area, bool echomail) {
  if (area.squish) return msgapi::kTypeSquish;
  return echomail ? msgapi::kTypeMsg | msgapi::kTypeEchomail : msgapi::kTypeMsg;
}

}  // namespace

// Line ends are dropped and each line's own 0x01 serves as separator: "\x01AA 1\r\x01BB 2\rHi"
// gives "\x01AA 1\x01BB 2" and returns a pointer to "Hi". control needs limit + 1 bytes.
const char* collect_control(const char* text, char* control, size_t limit) {
  size_t used = 0;
  const char* p = text;
  while (*p == '\x01' && used < limit) {
    while (*p && *p != '\r' && used < limit) control[used++] = *p++;
    // When control is full the pointer stays where copying stopped, so the rest of that kludge
    // line goes out with the text.
    if (used == limit) break;
    if (*p == '\r') {
      ++p;
      if (*p == '\n') ++p;
    }
  }
  control[used] = '\0';
  return p;
}

void remove_first_intl(char* control) {
  char* intl = std::strstr(control, "\x01INTL");
  if (!intl) return;
  // The search starts one byte on, as intl itself points at a 0x01. With no later kludge the
  // string is cut here; otherwise the remainder moves down over it, NUL included.
  char* next = std::strchr(intl + 1, '\x01');
  if (!next) {
    *intl = '\0';
  } else {
    std::memmove(intl, next, std::strlen(next) + 1);
  }
}

msgapi::AreaHandle* open_area_handle(OpenAreas& areas, const Area& area, bool echomail) {
  msgapi::AreaHandle* handle = areas.open(area, msgapi::kAreaCreateIfNeeded, area_type(area, echomail));
  if (!handle) post_message(code::MPR002, area.path.c_str(), static_cast<int>(msgapi::msgapierr));
  return handle;
}

void store_message(const Setup& setup, OpenAreas& areas, InboundMessage& m, const Area& area,
                   std::string_view side_kludge) {
  AreaState& state = areas[area];
  if (area.passthru) return;
  // An earlier walk may have left the window at the text's end, while the header texts and the
  // start of the text are read from the header's window.
  m.text.rewind();
  if (error_flag) return;
  if (!open_area_handle(areas, area, m.echomail)) return;
  // One hold of the area's lock for the packet's messages to it, written
  // together when the packet is done.
  if (!state.batched && msgapi::begin_batch(state.handle) == 0) areas.note_batch(area);
  msgapi::MessageHandle* message = msgapi::open_message(state.handle, msgapi::kMessageCreate, 0);
  if (!message) {
    post_message(code::MPR003, static_cast<int>(msgapi::msgapierr));
    return;
  }
  MsgHeader header;
  build_header(setup.main_address, m, header);
  if (!error_flag) write_text(m, side_kludge, message, header);
  // Remembered for the scan, which passes what tossing stored.
  if (!error_flag) state.stored.add(msgapi::created_uid(message));
  // Reached after a failed write too, so the handle is closed either way; the uid is read before
  // this, while the handle is still open.
  msgapi::close_message(message);
}

}  // namespace ulvane
