#include "inbound/dispatch.h"

#include <cstdio>
#include <cstring>

#include "inbound/dupe_check.h"
#include "inbound/echomail.h"
#include "inbound/netmail.h"
#include "inbound/packet_password.h"
#include "packet/packet_format.h"
#include "outbound/outbound_packets.h"
#include "support/messages.h"
#include "run/run_context.h"
#include "support/buffered_file.h"
#include "support/packet_scan.h"

namespace ulvane {

namespace {

void set_address(FidoAddress& a, const FidoAddress& main, platform_int zone, platform_int net,
                 platform_int node, platform_int point) {
  a.domain = main.domain;
  a.zone = zone;
  a.net = net;
  a.node = node;
  a.point = point;
}

// Before the first message: a packet without its sender's password is not
// handled at all. The line names the sender, never a password.
void check_password(const RunContext& ctx, const PacketHeader& h) {
  PasswordCheck check = check_packet_password(ctx.setup->passwords, ctx.packet_orig, h.password);
  if (check != PasswordCheck::kWrong && check != PasswordCheck::kMissing) return;
  post_message(check == PasswordCheck::kWrong ? code::PKT002 : code::PKT003, ctx.packet_name.c_str(),
               static_cast<int>(h.orig_zone), static_cast<int>(h.orig_net), static_cast<int>(h.orig_node),
               static_cast<int>(h.orig_point));
}

bool password_refused() { return pending_message_is(code::PKT002) || pending_message_is(code::PKT003); }

void on_header(void* context, const PacketHeader& h) {
  RunContext& ctx = *static_cast<RunContext*>(context);
  set_address(ctx.packet_orig, ctx.setup->main_address, h.orig_zone, h.orig_net, h.orig_node, h.orig_point);
  set_address(ctx.packet_dest, ctx.setup->main_address, h.dest_zone, h.dest_net, h.dest_node, h.dest_point);
  if (!ctx.setup->passwords.empty()) check_password(ctx, h);
}

// "AREA:" at the very start of the text, its tag cut at 74 characters and at
// its carriage return, one leading blank removed.
void read_area_line(RunContext& ctx, const char* text) {
  ctx.echomail = false;
  if (std::strncmp(text, "AREA:", 5) != 0) return;
  const char* tag = text + 5;
  size_t length = 0;
  while (length < 74 && tag[length] && tag[length] != '\r') ++length;
  if (length && tag[0] == ' ') {
    ++tag;
    --length;
  }
  ctx.area_tag.assign(std::string_view(tag, length));
  if (ctx.options.debug) std::printf("conference %s\n", ctx.area_tag.c_str());
  ctx.echomail = true;
}

// The reader cut header texts that the window could not hold; the message
// goes on, so each line is printed at once.
void report_cut_fields(const RunContext& ctx) {
  static const struct {
    HeaderField field;
    const char* name;
    size_t size;
  } kFields[] = {{HeaderField::date, "date", kDateFieldSize},
                 {HeaderField::to, "to", kNameFieldSize},
                 {HeaderField::from, "from", kNameFieldSize},
                 {HeaderField::subject, "subject", kSubjectFieldSize}};
  for (const auto& f : kFields) {
    if (!field_was_cut(ctx.reader, f.field)) continue;
    post_message(code::MLP028, static_cast<int>(ctx.message_count), f.name, static_cast<int>(f.size));
    flush_message();
  }
}

void dispatch_message(void* context) {
  RunContext& ctx = *static_cast<RunContext*>(context);
  PacketReader& r = ctx.reader;
  std::memcpy(ctx.message_words, r.words, sizeof ctx.message_words);
  ctx.message_count = to_platform_int(ctx.message_count + 1);
  ctx.text_is_long = false;
  if (ctx.options.debug) std::printf("message %d:\n", static_cast<int>(ctx.message_count));
  if (r.cut_fields) report_cut_fields(ctx);
  decode_message_words(ctx.message_words, ctx.message_numbers);
  const PackedMessage& m = ctx.message_numbers;
  set_address(ctx.header_orig, ctx.setup->main_address, ctx.setup->main_address.zone, m.orig_net, m.orig_node, 0);
  set_address(ctx.header_dest, ctx.setup->main_address, ctx.setup->main_address.zone, m.dest_net, m.dest_node, 0);
  if (ctx.options.debug) {
    std::printf("date: %s\n", r.date_text);
    std::printf("from %d/%d to %d/%d\n", static_cast<int>(m.orig_net), static_cast<int>(m.orig_node),
                static_cast<int>(m.dest_net), static_cast<int>(m.dest_node));
    std::printf("from %s to %s subject %s\n", r.from_name, r.to_name, r.subject);
  }
  read_area_line(ctx, r.text);
  if (!ctx.echomail) {
    toss_netmail(ctx);
    return;
  }
  if (ctx.header_orig.net != ctx.packet_orig.net || ctx.header_orig.node != ctx.packet_orig.node) {
    post_message(code::MLP021);
  } else if (ctx.header_dest.net != ctx.packet_dest.net ||
             ctx.header_dest.node != ctx.packet_dest.node) {
    post_message(code::MLP022);
  } else {
    toss_echomail(ctx);
  }
}

}  // namespace

void process_packet(RunContext& ctx, const char* full_name, const char* disk_name) {
  PacketReader& r = ctx.reader;
  ctx.message_count = 0;
  ctx.packet_name.assign(full_name);
  open_packet(r, disk_name);
  if (error_flag) {
    close_packet(r);
    return;  // the packet stays in place and the run stops
  }

  ctx.packet_dupes = 0;
  read_packet(r, ctx.options.debug != 0, PacketVisitor{&ctx, on_header, dispatch_message});
  // What the areas gathered of the packet is written, and their locks let go,
  // before anything else is done with it.
  if (!ctx.areas->end_batches()) {
    post_message(code::MPR005, ctx.areas->failed_path().c_str(), ctx.areas->failed_error());
  }
  if (!error_flag && ctx.packet_dupes > 0) {
    post_message(code::MLP029, ctx.packet_name.c_str(), static_cast<int>(ctx.packet_dupes),
                 ctx.setup->has_dupe_area ? "kept in the dupe area" : "dropped");
    flush_message();
  }
  if (error_flag) {
    // A packet refused for its password had no message taken up: it is set
    // aside like a damaged one, its line left pending.
    if (!password_refused()) {
      flush_message();
      post_message(code::MLP007, static_cast<int>(ctx.message_count));
    }
  } else if (r.end_state == PacketEnd::damaged) {
    // The rest of the file was never read: it must not be removed as if it had.
    post_message(code::MLP025, ctx.packet_name.c_str(), static_cast<int>(ctx.message_count) + 1);
  }
  ctx.message_total = wrapping_add(ctx.message_total, ctx.message_count);
  close_packet(r);

  if (!error_flag) {
    // Nothing taken from the packet may be lost when it is gone: every copy
    // written for it is handed to the system first.
    ctx.outbound->commit();
    // The copies are handed over: only now may a rerun take the packet's
    // messages for duplicates.
    if (!error_flag) record_dupe_keys(ctx);
    if (!error_flag) remove_file(disk_name);
    return;
  }
  if (ctx.options.rename_pattern.empty()) return;
  flush_message();
  rename_by_pattern(full_name, disk_name, ctx.options.packet_pattern.c_str(),
                    ctx.options.rename_pattern.c_str());
}

}  // namespace ulvane
