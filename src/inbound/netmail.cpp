/*
 * Completes the addresses of one netmail, routes it onward and stores it unless the duplicate
 * check decides against that. toss_netmail starts from the packed header's addresses, lets the
 * kludges refine them, then settles header_dest, the point mapping and the store decision before
 * route writes the outgoing copy. The checks of error_flag between steps end the work once a
 * failure is pending.
 */
#include "inbound/netmail.h"

#include <cstring>

#include "inbound/copy_writers.h"
#include "inbound/dupe_check.h"
#include "inbound/store.h"
#include "inbound/tosser.h"
#include "outbound/outbound_packets.h"
#include "routing/routing.h"
#include "support/decimal.h"
#include "support/messages.h"

namespace ulvane {

namespace {

// "INTL dest orig": both read against our own address, so that a part the
// kludge leaves out is never undefined.
void read_intl(const FidoAddress& me, InboundMessage& m, const char* value) {
  const char* p = value;
  while (*p == ' ') ++p;
  AddressParser first;
  first.current = me;
  first.parse(p);
  const char* space = std::strchr(p, ' ');
  // With a single address in the value nothing is assigned, so both addresses stay as they were.
  if (!space) return;
  AddressParser second;
  second.current = me;
  second.parse(space + 1);
  // The points are not copied, so those set from FMPT and TOPT survive.
  m.destination.zone = first.current.zone;
  m.destination.net = first.current.net;
  m.destination.node = first.current.node;
  m.origin.zone = second.current.zone;
  m.origin.net = second.current.net;
  m.origin.node = second.current.node;
}

void adjust_header_dest(const FidoAddress& me, InboundMessage& m) {
  if (auto gate = routing::zone_gate_for_own_point(me, m.origin, m.destination)) {
    m.header_dest.net = gate->net;
    m.header_dest.node = gate->node;
  }
  if (same_address(m.header_dest, me) && !same_address(m.destination, me)) {
    m.header_dest = m.destination;
  }
}

void route(Tosser& t, InboundMessage& m) {
  const FidoAddress& me = t.setup.main_address;
  std::optional<FidoAddress> next;
  // Only net and node count here: if ours are 280/464, a header_dest of 280/500 is routed by
  // itself, while 280/464 leaves the choice to m.destination. When that is our address too, next
  // stays empty.
  if (m.header_dest.net != me.net || m.header_dest.node != me.node) {
    next = routing::choose_route(t.setup, m.header_dest);
  } else if (!same_address(m.destination, me)) {
    next = routing::choose_route(t.setup, m.destination);
  }
  m.routed = send_routed(t.outbound, next, m.destination,
                         [&t, &m](OutboundPacket& packet) { write_netmail(t.setup, m, packet); });
}

}  // namespace

void toss_netmail(Tosser& t, InboundMessage& m) {
  const FidoAddress& me = t.setup.main_address;
  m.destination = m.header_dest;
  m.origin = m.header_orig;
  if (!m.text.find_tail()) return;
  m.text.rewind();
  if (error_flag) return;
  char value[PacketText::kKludgeValueSize];
  if (m.text.find_kludge("\x01" "FMPT ", value)) m.origin.point = read_platform_int(value);
  if (m.text.find_kludge("\x01" "TOPT ", value)) m.destination.point = read_platform_int(value);
  if (m.text.find_kludge("\x01" "INTL ", value)) read_intl(me, m, value);
  if (error_flag) return;
  // Comes before the sysop mapping, so header_dest is derived from the address the message itself
  // carried.
  adjust_header_dest(me, m);
  // Mail for the sysop of this node, by name, goes on to the configured point.
  m.point_mapped = routing::map_to_point(t.setup, m.destination, t.reader.to_name);
  // Decided before the copy is routed, which moves the window.
  bool store = true;
  if (t.dupes) {
    m.text.rewind();
    if (error_flag) return;
    DupeKey key = current_message_key(m);
    if (error_flag) return;
    store = copy_to_be_stored(*t.dupes, *t.stored_keys, t.areas, t.setup.netarea, key, CopyKind::kNetmail);
    if (error_flag) return;
  }
  route(t, m);
  // With store false the message has still been routed; only the stored copy is left out.
  if (error_flag || !store) return;
  store_message(t.setup, t.areas, m, t.setup.netarea);
}

}  // namespace ulvane
