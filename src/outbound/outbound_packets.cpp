#include "outbound/outbound_packets.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "inbound/packet_format.h"
#include "run/messages.h"
#include "run/run_context.h"
#include "support/platform.h"

namespace ulvane {

namespace {

PacketHeader outbound_header(const RunContext& ctx, const FidoAddress& link) {
  std::tm t = platform::local_time(platform::now());
  PacketHeader h;
  h.orig_zone = ctx.main_address.zone;
  h.orig_net = ctx.main_address.net;
  h.orig_node = ctx.main_address.node;
  h.orig_point = ctx.main_address.point;
  h.dest_zone = link.zone;
  h.dest_net = link.net;
  h.dest_node = link.node;
  h.dest_point = link.point;
  h.year = to_platform_int(t.tm_year + 1900);
  h.month = to_platform_int(t.tm_mon);
  h.day = to_platform_int(t.tm_mday);
  h.hour = to_platform_int(t.tm_hour);
  h.minute = to_platform_int(t.tm_min);
  h.second = to_platform_int(t.tm_sec);
  h.packet_type = 2;
  h.capability = 1;
  std::memcpy(h.product_data, "XPKT", 4);
  return h;
}

// Whether a reader of the packet, which stops at the first terminator or at
// anything that is not a message, reads it to the end of the file. A commit
// that was cut short (a crash, a full disk) leaves bytes behind the
// terminator; messages appended behind those would never be read. A file that
// ends within a message (cut short before it was terminated) counts as read to
// its end: the new messages follow its last byte.
bool read_to_file_end(std::FILE* f) {
  for (;;) {
    int low = std::getc(f);
    int high = low == EOF ? EOF : std::getc(f);
    if (high == EOF) return true;
    int type = low | (high << 8);
    if (type == 0) return std::getc(f) == EOF;
    if (type != 2) return false;
    for (int i = 0; i < 12; ++i) {
      if (std::getc(f) == EOF) return true;
    }
    for (int field = 0; field < 5; ++field) {
      int c;
      while ((c = std::getc(f)) != EOF && c != 0) {
      }
      if (c == EOF) return true;
    }
  }
}

// An existing file is appended to only when it is a packet from this system to
// the same link; anything else would hand this link's mail to another system.
// A packet with bytes behind its end is left alone as well.
bool is_packet_for(const RunContext& ctx, const char* name, const FidoAddress& link) {
  std::FILE* f = std::fopen(name, "rb");
  if (!f) return false;
  unsigned char bytes[kPacketHeaderSize];
  size_t got = std::fread(bytes, 1, sizeof bytes, f);
  if (got != sizeof bytes) {
    std::fclose(f);
    return false;
  }
  PacketHeader h;
  decode_packet_header(bytes, h);
  const FidoAddress& me = ctx.main_address;
  bool ours = h.dest_zone == link.zone && h.dest_net == link.net && h.dest_node == link.node &&
              h.dest_point == link.point && h.orig_zone == me.zone && h.orig_net == me.net &&
              h.orig_node == me.node && h.orig_point == me.point;
  bool whole = ours && read_to_file_end(f);
  std::fclose(f);
  return whole;
}

// Every name of one second is tried once before giving up.
constexpr int kNameAttempts = 256;

bool send_to(RunContext& ctx, OutboundPacket& packet, MessageWriter writer) {
  ctx.current_packet = &packet;
  if (!packet.is_open) open_outbound(ctx, packet);
  if (!packet.is_open) return false;
  ctx.current_file = &packet.packet_file;
  writer(ctx);
  return true;
}

}  // namespace

void make_outbound_name(RunContext& ctx) {
  std::tm t = platform::local_time(platform::now());
  uint32_t seconds = static_cast<uint32_t>(((t.tm_yday * 24 + t.tm_hour) * 60 + t.tm_min) * 60 + t.tm_sec);
  uint32_t counter = static_cast<uint32_t>(ctx.name_counter) & 0xFF;
  uint32_t value = seconds * 256u + counter;
  ctx.name_counter = to_platform_int((counter + 1) & 0xFF);
  char number[16];
  std::snprintf(number, sizeof number, "%.8lX.PKT", static_cast<unsigned long>(value));
  ctx.outbound_name.assign(ctx.outbound_directory.view());
  ctx.outbound_name.append(number);
}

void open_outbound(RunContext& ctx, OutboundPacket& packet) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    make_outbound_name(ctx);
    const char* name = ctx.outbound_name.c_str();
    packet.packet_path.assign(name);
    if (file_exists(name)) {
      if (!is_packet_for(ctx, name, packet.link)) continue;
      if (!packet.packet_file.open_append(name)) return;
    } else {
      unsigned char header[kPacketHeaderSize];
      encode_packet_header(outbound_header(ctx, packet.link), header);
      bool exists = false;
      if (!packet.packet_file.create(name, header, sizeof header, exists)) {
        if (exists) continue;  // made meanwhile by someone else
        return;
      }
    }
    packet.is_open = 1;
    ctx.current_file = &packet.packet_file;
    return;
  }
  post_message(code::EFL001, ctx.outbound_name.c_str(), "wb", EEXIST, std::strerror(EEXIST));
}

void forward_to_links(RunContext& ctx, MessageWriter writer) {
  AreaEntry& area = *ctx.current_area;
  for (platform_int d = 0; d < area.destination_count; ++d) {
    Destination& dest = area.destinations[d];
    for (platform_int i = 0; i < ctx.outbound_count; ++i) {
      OutboundPacket& packet = ctx.outbound_table[i];
      if (!same_address(packet.link, dest.address)) continue;
      if (dest.send) send_to(ctx, packet, writer);
      break;
    }
  }
}

bool forward_to_address(RunContext& ctx, MessageWriter writer) {
  bool written = false;
  for (platform_int i = 0; i < ctx.outbound_count; ++i) {
    OutboundPacket& packet = ctx.outbound_table[i];
    if (same_address(packet.link, ctx.route_target) && send_to(ctx, packet, writer)) written = true;
  }
  return written;
}

void commit_outbound_packets(RunContext& ctx) {
  for (platform_int i = 0; i < ctx.outbound_count; ++i) {
    OutboundPacket& packet = ctx.outbound_table[i];
    if (packet.is_open) packet.packet_file.commit();
  }
  if (error_flag) return;
  // Everything written so far, bases included, survives a power failure
  // before the caller lets go of its source: one sync pass per commit.
  const char* path = "";
  errno = 0;
  if (!platform::sync_written_files(&path)) {
    int e = errno;
    post_message(code::EFL012, path, e, std::strerror(e));
  }
}

void close_outbound_packets(RunContext& ctx) {
  for (platform_int i = 0; i < ctx.outbound_count; ++i) {
    OutboundPacket& packet = ctx.outbound_table[i];
    if (!packet.is_open) continue;
    packet.is_open = 0;
    packet.packet_file.close();
  }
}

}  // namespace ulvane
