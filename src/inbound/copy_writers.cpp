#include "inbound/copy_writers.h"

#include <utility>

#include "inbound/tosser.h"
#include "outbound/outbound_packet.h"
#include "outbound/writers.h"

namespace ulvane {

namespace {

void write_block(Tosser& t, const InboundMessage& m, PacketFile& out, const LineBlock* block) {
  if (block == &m.seenby_block) {
    write_seenby_lines(out, t.seenby_lines, t.seenby_list, t.options.debug);
  } else {
    write_path_lines(out, t.path_lines, t.path_list, t.options.debug);
  }
}

// The text from begin to its NUL (included), with the SEEN-BY block and the
// PATH block replaced by the new lines, in the order they stand in the text.
void write_with_new_blocks(Tosser& t, const InboundMessage& m, PacketFile& out, const char* begin) {
  const char* nul = t.reader.text_end;
  const LineBlock* first = &m.seenby_block;
  const LineBlock* second = nullptr;
  if (m.path_block.line_count > 0) {
    second = &m.path_block;
    if (second->first_line < first->first_line) std::swap(first, second);
  }
  write_range(out, begin, first->first_line);
  write_block(t, m, out, first);
  const char* rest = first->block_end;
  if (second) {
    write_range(out, rest, second->first_line);
    write_block(t, m, out, second);
    rest = second->block_end;
  }
  write_range(out, rest, nul + 1);
}

}  // namespace

void write_echomail(Tosser& t, InboundMessage& m, OutboundPacket& packet) {
  m.text.rewind();
  const PacketReader& r = t.reader;
  PacketFile& out = packet.packet_file;
  const FidoAddress& link = packet.link;
  m.numbers.orig_net = t.setup.main_address.net;
  m.numbers.orig_node = t.setup.main_address.node;
  m.numbers.dest_net = link.net;
  m.numbers.dest_node = link.node;
  write_message_header(out, m.numbers, r.date_text, r.to_name, r.from_name, r.subject);
  if (!m.text.is_long()) {
    write_with_new_blocks(t, m, out, r.text);
    return;
  }
  m.text.walk_to_tail(r.text, [&out](const char* bytes, size_t size) { out.write(bytes, size); });
  write_with_new_blocks(t, m, out, r.piece_start);
}

void write_netmail(const Setup& setup, InboundMessage& m, OutboundPacket& packet) {
  m.text.rewind();
  const PacketReader& r = m.text.reader();
  PacketFile& out = packet.packet_file;
  write_message_header(out, m.numbers, r.date_text, r.to_name, r.from_name, r.subject);
  if (m.point_mapped && m.destination.point != 0) {
    out.print("\x01TOPT %d\r", static_cast<int>(m.destination.point));
  }
  m.text.each_piece(r.text, [&out](const char* bytes, size_t size) { out.write(bytes, size); });
  write_via_line(out, setup.main_address);
  out.write("", 1);
}

}  // namespace ulvane
