#include "inbound/tosser.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "inbound/dupe_check.h"
#include "inbound/echomail.h"
#include "inbound/netmail.h"
#include "inbound/packet_password.h"
#include "msgbase/dupe_base.h"
#include "outbound/outbound_packets.h"
#include "packet/packet_format.h"
#include "support/buffered_file.h"
#include "support/messages.h"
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
void check_password(const Tosser& t, const PacketHeader& h) {
  PasswordCheck check = check_packet_password(t.setup.passwords, t.packet_orig, h.password);
  if (check != PasswordCheck::kWrong && check != PasswordCheck::kMissing) return;
  post_message(check == PasswordCheck::kWrong ? code::PKT002 : code::PKT003, t.packet_name.c_str(),
               static_cast<int>(h.orig_zone), static_cast<int>(h.orig_net), static_cast<int>(h.orig_node),
               static_cast<int>(h.orig_point));
}

bool password_refused() { return pending_message_is(code::PKT002) || pending_message_is(code::PKT003); }

void on_header(void* context, const PacketHeader& h) {
  Tosser& t = *static_cast<Tosser*>(context);
  set_address(t.packet_orig, t.setup.main_address, h.orig_zone, h.orig_net, h.orig_node, h.orig_point);
  set_address(t.packet_dest, t.setup.main_address, h.dest_zone, h.dest_net, h.dest_node, h.dest_point);
  if (!t.setup.passwords.empty()) check_password(t, h);
}

// "AREA:" at the very start of the text, its tag cut at 74 characters and at
// its carriage return, one leading blank removed.
void read_area_line(InboundMessage& m, const char* text, bool debug) {
  m.echomail = false;
  if (std::strncmp(text, "AREA:", 5) != 0) return;
  const char* tag = text + 5;
  size_t length = 0;
  while (length < 74 && tag[length] && tag[length] != '\r') ++length;
  if (length && tag[0] == ' ') {
    ++tag;
    --length;
  }
  m.area_tag.assign(std::string_view(tag, length));
  if (debug) std::printf("conference %s\n", m.area_tag.c_str());
  m.echomail = true;
}

// The reader cut header texts that the window could not hold; the message
// goes on, so each line is printed at once.
void report_cut_fields(const Tosser& t) {
  static const struct {
    HeaderField field;
    const char* name;
    size_t size;
  } kFields[] = {{HeaderField::date, "date", kDateFieldSize},
                 {HeaderField::to, "to", kNameFieldSize},
                 {HeaderField::from, "from", kNameFieldSize},
                 {HeaderField::subject, "subject", kSubjectFieldSize}};
  for (const auto& f : kFields) {
    if (!field_was_cut(t.reader, f.field)) continue;
    post_message(code::MLP028, static_cast<int>(t.message_count), f.name, static_cast<int>(f.size));
    flush_message();
  }
}

void dispatch_message(void* context) {
  Tosser& t = *static_cast<Tosser*>(context);
  PacketReader& r = t.reader;
  InboundMessage m(r);
  t.message_count = to_platform_int(t.message_count + 1);
  const bool debug = t.options.debug;
  if (debug) std::printf("message %d:\n", static_cast<int>(t.message_count));
  if (r.cut_fields) report_cut_fields(t);
  decode_message_words(r.words, m.numbers);
  const PackedMessage& n = m.numbers;
  const FidoAddress& me = t.setup.main_address;
  set_address(m.header_orig, me, me.zone, n.orig_net, n.orig_node, 0);
  set_address(m.header_dest, me, me.zone, n.dest_net, n.dest_node, 0);
  if (debug) {
    std::printf("date: %s\n", r.date_text);
    std::printf("from %d/%d to %d/%d\n", static_cast<int>(n.orig_net), static_cast<int>(n.orig_node),
                static_cast<int>(n.dest_net), static_cast<int>(n.dest_node));
    std::printf("from %s to %s subject %s\n", r.from_name, r.to_name, r.subject);
  }
  read_area_line(m, r.text, debug);
  if (!m.echomail) {
    toss_netmail(t, m);
    return;
  }
  if (m.header_orig.net != t.packet_orig.net || m.header_orig.node != t.packet_orig.node) {
    post_message(code::MLP021);
  } else if (m.header_dest.net != t.packet_dest.net || m.header_dest.node != t.packet_dest.node) {
    post_message(code::MLP022);
  } else {
    toss_echomail(t, m);
  }
}

}  // namespace

// With a dupe base, the packet is marked in hand while it is tossed; one that
// a killed run tossed whole and did not remove is only removed. True when
// nothing is left to do with it.
bool Tosser::handled_by_killed_run(const char* full_name, const char* disk_name) {
  if (!dupes) return false;
  std::optional<DupeKey> identity = identify_packet(disk_name);
  if (!identity) return false;  // the reader says why
  const std::optional<PacketInHand>& left = dupes->left_in_hand();
  if (left && left->recorded && left->identity == *identity) {
    post_message(code::ULV023, full_name);
    flush_message();
    if (remove_file(disk_name)) dupes->end_packet();
    return true;
  }
  dupes->begin_packet(*identity);
  return false;
}

void Tosser::toss_packet(const char* full_name, const char* disk_name) {
  PacketReader& r = reader;
  message_count = 0;
  packet_name.assign(full_name);
  if (handled_by_killed_run(full_name, disk_name)) return;
  open_packet(r, disk_name);
  if (error_flag) {
    close_packet(r);
    return;  // the packet stays in place and the run stops
  }

  packet_dupes = 0;
  read_packet(r, options.debug, PacketVisitor{this, on_header, dispatch_message});
  // What the areas gathered of the packet is written, and their locks let go,
  // before anything else is done with it.
  if (!areas.end_batches()) {
    post_message(code::MPR005, areas.failed_path().c_str(), areas.failed_error());
  }
  if (!error_flag && packet_dupes > 0) {
    post_message(code::MLP029, packet_name.c_str(), static_cast<int>(packet_dupes),
                 setup.has_dupe_area ? "kept in the dupe area" : "dropped");
    flush_message();
  }
  if (error_flag) {
    // A packet refused for its password had no message taken up: it is set
    // aside like a damaged one, its line left pending.
    if (!password_refused()) {
      flush_message();
      post_message(code::MLP007, static_cast<int>(message_count));
    }
  } else if (r.end_state == PacketEnd::damaged) {
    // The messages before the damage were handled whole: their copies are
    // committed and their keys recorded as for a packet read to its end, so
    // that a copy another link sends later is the duplicate.
    outbound.commit();
    if (!error_flag) record_dupe_keys(setup, dupes);
    // The rest of the file was never read: it must not be removed as if it had.
    if (!error_flag) post_message(code::MLP025, packet_name.c_str(), static_cast<int>(message_count) + 1);
  }
  message_total = wrapping_add(message_total, message_count);
  close_packet(r);

  if (!error_flag) {
    // Nothing taken from the packet may be lost when it is gone: every copy
    // written for it is handed to the system first.
    outbound.commit();
    // The copies are handed over: only now may a rerun take the packet's
    // messages for duplicates.
    if (!error_flag) record_dupe_keys(setup, dupes);
    if (!error_flag && remove_file(disk_name) && dupes) dupes->end_packet();
    return;
  }
  // Its keys may stand for messages that were neither stored nor sent: a
  // later copy, or the packet tossed again, finds them as a killed run's.
  if (dupes) dupes->give_up();
  if (options.rename_pattern.empty()) return;
  flush_message();
  // Listed before it is renamed: a kill in between leaves it listed and in
  // place, which only puts it first next time.
  if (dupes) dupes->set_packet_aside();
  rename_by_pattern(full_name, disk_name, options.packet_pattern.c_str(), options.rename_pattern.c_str());
}

Tosser::Tosser(const Setup& setup, OpenAreas& areas, Outbound& outbound, TossOptions options)
    : setup(setup), areas(areas), outbound(outbound), options(std::move(options)) {}

bool Tosser::start() {
  if (!lines.create()) return false;
  reader.init();
  reader.set_buffer_size(options.buffer_size);
  window = allocate_owned<char>(options.buffer_size);
  if (!window) return false;
  reader.use_buffer(window.get());
  reader.prepare();
  if (error_flag) return false;
  if (options.input_buffer_size > 0) {
    input_buffer = allocate_owned<char>(options.input_buffer_size);
    if (!input_buffer) return false;
    reader.set_input_buffer(input_buffer.get(), options.input_buffer_size);
  }
  return true;
}

}  // namespace ulvane
