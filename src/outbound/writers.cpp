#include "outbound/writers.h"

#include <cstring>

#include "inbound/echomail.h"
#include "packet/packet_format.h"
#include "inbound/text_walk.h"
#include "run/run_context.h"
#include "support/message_date.h"
#include "support/platform.h"

namespace ulvane {

namespace {

void write_bytes(RunContext& ctx, const char* begin, const char* end) {
  if (end > begin) ctx.current_file->write(begin, static_cast<size_t>(end - begin));
}

void write_block(RunContext& ctx, const LineBlock* block) {
  if (block == &ctx.seenby_block) {
    write_seenby_lines(ctx);
  } else {
    write_path_lines(ctx);
  }
}

// The text from begin to its NUL (included), with the SEEN-BY block and the
// PATH block replaced by the new lines, in the order they stand in the text.
void write_with_new_blocks(RunContext& ctx, const char* begin) {
  const char* nul = ctx.reader.text_end;
  const LineBlock* first = &ctx.seenby_block;
  const LineBlock* second = nullptr;
  if (ctx.path_block.line_count > 0) {
    second = &ctx.path_block;
    if (second->first_line < first->first_line) std::swap(first, second);
  }
  write_bytes(ctx, begin, first->first_line);
  write_block(ctx, first);
  const char* rest = first->block_end;
  if (second) {
    write_bytes(ctx, rest, second->first_line);
    write_block(ctx, second);
    rest = second->block_end;
  }
  write_bytes(ctx, rest, nul + 1);
}

void rewind_if_moved(RunContext& ctx) {
  if (!ctx.reader.message_start) rewind_to_header(ctx.reader);
}

}  // namespace

void write_message_header(RunContext& ctx, const char* date, const char* to, const char* from,
                          const char* subject) {
  static const char kType[2] = {2, 0};
  ctx.current_file->write(kType, 2);
  encode_message_words(ctx.message_numbers, ctx.message_words);
  ctx.current_file->write(ctx.message_words, sizeof ctx.message_words);
  char date_field[kDateFieldSize];
  encode_date_field(date, date_field);
  ctx.current_file->write(date_field, sizeof date_field);
  for (const char* field : {to, from, subject}) ctx.current_file->write(field, std::strlen(field) + 1);
}

void write_echomail(RunContext& ctx) {
  rewind_if_moved(ctx);
  PacketReader& r = ctx.reader;
  const FidoAddress& link = ctx.current_packet->link;
  ctx.message_numbers.orig_net = ctx.setup->main_address.net;
  ctx.message_numbers.orig_node = ctx.setup->main_address.node;
  ctx.message_numbers.dest_net = link.net;
  ctx.message_numbers.dest_node = link.node;
  write_message_header(ctx, r.date_text, r.to_name, r.from_name, r.subject);
  if (!ctx.text_is_long) {
    write_with_new_blocks(ctx, r.text);
    return;
  }
  walk_text(ctx, r.text, [&ctx](const char* bytes, size_t size) { ctx.current_file->write(bytes, size); });
  write_with_new_blocks(ctx, r.piece_start);
}

void write_netmail(RunContext& ctx) {
  rewind_if_moved(ctx);
  PacketReader& r = ctx.reader;
  write_message_header(ctx, r.date_text, r.to_name, r.from_name, r.subject);
  if (ctx.point_mapped && ctx.message_destination.point != 0) {
    ctx.current_file->print("\x01TOPT %d\r", static_cast<int>(ctx.message_destination.point));
  }
  if (!ctx.text_is_long) {
    write_bytes(ctx, r.text, r.text_end);
  } else {
    walk_text(ctx, r.text, [&ctx](const char* bytes, size_t size) { ctx.current_file->write(bytes, size); });
    write_bytes(ctx, r.piece_start, r.text_end);
  }
  write_via_line(ctx);
  ctx.current_file->write("", 1);
}

void write_via_line(RunContext& ctx) {
  ViaLine via = format_via_line(ctx.setup->main_address, platform::now());
  ctx.current_file->write(via.c_str(), via.size());
}

}  // namespace ulvane
