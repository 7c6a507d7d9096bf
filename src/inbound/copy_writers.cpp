#include "inbound/copy_writers.h"

#include <utility>

#include "inbound/tosser.h"
#include "outbound/outbound_packet.h"
#include "outbound/writers.h"

namespace ulvane {

void write_echomail(Tosser& t, InboundMessage& m, OutboundPacket& packet) {
  // The inbound numbers, from us to the link.
  PackedMessage numbers = m.numbers;
  numbers.orig_net = t.setup.main_address.net;
  numbers.orig_node = t.setup.main_address.node;
  numbers.dest_net = packet.link.net;
  numbers.dest_node = packet.link.node;
  // The SEEN-BY block and the PATH block give way to the new lines, in the
  // order they stand in the text; a message without PATH lines gets none.
  LineEdit edits[2] = {{m.seenby_block.first_line, m.seenby_block.block_end, LineEdit::kSeenby},
                       {m.path_block.first_line, m.path_block.block_end, LineEdit::kPath}};
  size_t count = m.path_block.line_count > 0 ? 2 : 1;
  if (count == 2 && edits[1].begin < edits[0].begin) std::swap(edits[0], edits[1]);
  write_echomail_copy(packet.packet_file, numbers, m.text, std::span<const LineEdit>(edits, count), t.lines,
                      t.options.debug);
}

void write_netmail(const Setup& setup, InboundMessage& m, OutboundPacket& packet) {
  platform_int topt_point = m.point_mapped ? m.destination.point : 0;
  write_netmail_copy(packet.packet_file, m.numbers, m.text, topt_point, setup.main_address);
}

}  // namespace ulvane
