#include "inbound/copy_writers.h"

#include <utility>

#include "inbound/echomail.h"
#include "inbound/text_walk.h"
#include "outbound/outbound_packet.h"
#include "outbound/writers.h"
#include "run/run_context.h"

namespace ulvane {

namespace {

void write_block(RunContext& ctx, PacketFile& out, const LineBlock* block) {
  if (block == &ctx.seenby_block) {
    write_seenby_lines(out, ctx.seenby_lines, ctx.seenby_list, ctx.options.debug);
  } else {
    write_path_lines(out, ctx.path_lines, ctx.path_list, ctx.options.debug);
  }
}

// The text from begin to its NUL (included), with the SEEN-BY block and the
// PATH block replaced by the new lines, in the order they stand in the text.
void write_with_new_blocks(RunContext& ctx, PacketFile& out, const char* begin) {
  const char* nul = ctx.reader.text_end;
  const LineBlock* first = &ctx.seenby_block;
  const LineBlock* second = nullptr;
  if (ctx.path_block.line_count > 0) {
    second = &ctx.path_block;
    if (second->first_line < first->first_line) std::swap(first, second);
  }
  write_range(out, begin, first->first_line);
  write_block(ctx, out, first);
  const char* rest = first->block_end;
  if (second) {
    write_range(out, rest, second->first_line);
    write_block(ctx, out, second);
    rest = second->block_end;
  }
  write_range(out, rest, nul + 1);
}

void rewind_if_moved(RunContext& ctx) {
  if (!ctx.reader.message_start) rewind_to_header(ctx.reader);
}

}  // namespace

void write_echomail(RunContext& ctx, OutboundPacket& packet) {
  rewind_if_moved(ctx);
  PacketReader& r = ctx.reader;
  PacketFile& out = packet.packet_file;
  const FidoAddress& link = packet.link;
  ctx.message_numbers.orig_net = ctx.setup->main_address.net;
  ctx.message_numbers.orig_node = ctx.setup->main_address.node;
  ctx.message_numbers.dest_net = link.net;
  ctx.message_numbers.dest_node = link.node;
  write_message_header(out, ctx.message_numbers, r.date_text, r.to_name, r.from_name, r.subject);
  if (!ctx.text_is_long) {
    write_with_new_blocks(ctx, out, r.text);
    return;
  }
  walk_text(ctx, r.text, [&out](const char* bytes, size_t size) { out.write(bytes, size); });
  write_with_new_blocks(ctx, out, r.piece_start);
}

void write_netmail(RunContext& ctx, OutboundPacket& packet) {
  rewind_if_moved(ctx);
  PacketReader& r = ctx.reader;
  PacketFile& out = packet.packet_file;
  write_message_header(out, ctx.message_numbers, r.date_text, r.to_name, r.from_name, r.subject);
  if (ctx.point_mapped && ctx.message_destination.point != 0) {
    out.print("\x01TOPT %d\r", static_cast<int>(ctx.message_destination.point));
  }
  if (!ctx.text_is_long) {
    write_range(out, r.text, r.text_end);
  } else {
    walk_text(ctx, r.text, [&out](const char* bytes, size_t size) { out.write(bytes, size); });
    write_range(out, r.piece_start, r.text_end);
  }
  write_via_line(out, ctx.setup->main_address);
  out.write("", 1);
}

}  // namespace ulvane
