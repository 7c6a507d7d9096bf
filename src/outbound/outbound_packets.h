// The outbound packets of a run: one per link, opened on the link's first
// message and closed at shut-down; the two loops through which messages reach them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "outbound/outbound_packet.h"
#include "support/fixed_text.h"
#include "support/platform_int.h"

namespace ulvane {

struct Area;
class OpenAreas;
struct Setup;
struct FidoAddress;

// The links' packets and the counter that names them. Every link of the
// setup has one closed packet from the start; a packet is opened on its
// link's first message and closed, with its terminator, at the end.
class Outbound {
 public:
  explicit Outbound(const Setup& setup);
  // Packets that close() did not close (the run was cut short) keep what was
  // committed, nothing more.
  ~Outbound() = default;
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;

  OutboundPacket& packet(size_t slot) { return packets_[slot]; }
  // The slot of the link with that address, -1 when it is no link.
  int slot_of(const FidoAddress& link) const;
  // The packet of the link in slot, opened for this run when it is not yet
  // (a fresh name, or its own packet of the same second to append to); null
  // when it cannot be opened (a line has been posted).
  OutboundPacket* packet_for(size_t slot);
  // Writes a copy with write(packet) into the packet of the link in slot,
  // opening it first; false when it cannot be opened.
  template <typename Write>
  bool send(size_t slot, Write&& write) {
    OutboundPacket* packet = packet_for(slot);
    if (!packet) return false;
    write(*packet);
    return true;
  }

  // Makes everything written so far part of the packets (before an inbound
  // packet is removed). EFL005 on failure.
  void commit();
  // Commits and closes every open packet; the packets end with their terminator.
  void close();

  // A new packet name: the outbound text, then "%.8lX.PKT" of the seconds
  // of the year and the counter.
  const FixedText<80>& next_name();

 private:
  void open(OutboundPacket& packet);

  const Setup& setup_;
  std::unique_ptr<OutboundPacket[]> packets_;
  size_t count_ = 0;
  FixedText<80> name_;
  platform_int name_counter_ = 0;
};

// The regular files of the outbound directory named as this program names
// its packets, in ascending name order.
std::vector<std::string> outbound_packet_paths(const Setup& setup);
// Removes the hidden stubs of packets whose making a kill cut short, and
// returns how many. Packet names that are symbolic links get BSO013 and stay:
// no step of a run follows them. REQUIRES: the run lock is held, so that no
// packet is being made.
int remove_packet_stubs(const Setup& setup);
// Cuts every packet of this system in the outbound directory that has bytes
// behind its terminator (a commit cut short) back to just behind it, with
// ULV011. Packets that another process holds locked are passed over.
void cut_back_outbound_packets(const Setup& setup);

// The slot in outbound of each link of area, in the order the area names
// them (-1: no slot). Looked up on the area's first copy and kept for the
// run, so that the cost of a copy does not grow with the number of links.
const std::vector<int16_t>& link_slots(OpenAreas& areas, const Outbound& outbound, const Area& area);

// Every link of area whose entry in wanted is set gets a copy, written by
// write(packet).
template <typename Write>
void forward_to_links(Outbound& outbound, OpenAreas& areas, const Area& area, const std::vector<uint8_t>& wanted,
                      Write&& write) {
  const std::vector<int16_t>& slots = link_slots(areas, outbound, area);
  for (size_t d = 0; d < slots.size(); ++d) {
    if (slots[d] >= 0 && wanted[d]) outbound.send(static_cast<size_t>(slots[d]), write);
  }
}

// The link that is target gets a copy. True when a copy was written into its
// packet; false when the target is no link or its packet cannot be opened.
template <typename Write>
bool forward_to_address(Outbound& outbound, const FidoAddress& target, Write&& write) {
  int slot = outbound.slot_of(target);
  return slot >= 0 && outbound.send(static_cast<size_t>(slot), write);
}

// A netmail for destination found no packet to go into: MLP026, and false
// (it stays unsent); true when a failure is pending instead.
bool report_unrouted(const FidoAddress& destination);

// Sends a netmail's copy to next, when there is one. True when the message
// counts as routed: a copy went into a packet, or a failure is pending.
template <typename Write>
bool send_routed(Outbound& outbound, const std::optional<FidoAddress>& next, const FidoAddress& destination,
                 Write&& write) {
  if (!next) return false;
  // Marked Sent only when a copy really went into a packet.
  return forward_to_address(outbound, *next, write) || report_unrouted(destination);
}

}  // namespace ulvane
