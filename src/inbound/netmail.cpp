#include "inbound/netmail.h"

#include <cstring>

#include "inbound/store.h"
#include "inbound/text_walk.h"
#include "outbound/outbound_packets.h"
#include "inbound/copy_writers.h"
#include "support/messages.h"
#include "routing/routing.h"
#include "support/messages.h"
#include "run/run_context.h"
#include "support/decimal.h"

namespace ulvane {

namespace {

constexpr size_t kKludgeKeyLength = 6;
constexpr size_t kValueSize = 128;  // what follows a kludge key that is looked at

const char* find_bytes(const char* begin, const char* end, const char* key, size_t length) {
  if (end - begin < static_cast<long>(length)) return nullptr;
  return static_cast<const char*>(memmem(begin, static_cast<size_t>(end - begin), key, length));
}

void copy_value(const char* after, const char* end, char* value) {
  size_t n = static_cast<size_t>(end - after);
  if (n > kValueSize - 1) n = kValueSize - 1;
  std::memcpy(value, after, n);
  value[n] = '\0';
}

// The bytes that follow the first occurrence of key anywhere in the text. A
// text beyond the window is searched window by window, each overlapping the
// one before by a key and a value, so nothing between windows is missed.
bool find_kludge(RunContext& ctx, const char* key, char* value) {
  PacketReader& r = ctx.reader;
  if (!ctx.text_is_long) {
    const char* hit = find_bytes(r.text, r.text_end, key, kKludgeKeyLength);
    if (hit) copy_value(hit + kKludgeKeyLength, r.text_end, value);
    return hit != nullptr;
  }
  bool found = false;
  int64_t end = r.text_end_offset;
  int64_t window = r.text_offset;
  for (;;) {
    refill_at(r, window);
    if (error_flag || r.window.valid <= 0) break;
    int64_t limit = window + r.window.valid;
    if (limit > end) limit = end;
    const char* data_end = r.window_start + (limit - window);
    const char* hit = find_bytes(r.window_start, data_end, key, kKludgeKeyLength);
    if (hit) {
      int64_t hit_offset = window + (hit - r.window_start);
      if (limit < end && data_end - hit < static_cast<long>(kKludgeKeyLength + kValueSize) &&
          hit_offset > window) {
        window = hit_offset;  // bring the value wholly into the window
        continue;
      }
      copy_value(hit + kKludgeKeyLength, data_end, value);
      found = true;
      break;
    }
    if (limit >= end) break;
    int64_t next = limit - static_cast<int64_t>(kKludgeKeyLength + kValueSize);
    window = next > window ? next : window + 1;
  }
  rewind_to_header(r);
  return found;
}

// "INTL dest orig": both read against our own address, so that a part the
// kludge leaves out is never undefined.
void read_intl(RunContext& ctx, const char* value) {
  const char* p = value;
  while (*p == ' ') ++p;
  AddressParser first;
  first.current = ctx.setup->main_address;
  first.parse(p);
  const char* space = std::strchr(p, ' ');
  if (!space) return;
  AddressParser second;
  second.current = ctx.setup->main_address;
  second.parse(space + 1);
  ctx.message_destination.zone = first.current.zone;
  ctx.message_destination.net = first.current.net;
  ctx.message_destination.node = first.current.node;
  ctx.message_origin.zone = second.current.zone;
  ctx.message_origin.net = second.current.net;
  ctx.message_origin.node = second.current.node;
}

void adjust_header_dest(RunContext& ctx) {
  const FidoAddress& me = ctx.setup->main_address;
  if (auto gate = routing::zone_gate_for_own_point(me, ctx.message_origin, ctx.message_destination)) {
    ctx.header_dest.net = gate->net;
    ctx.header_dest.node = gate->node;
  }
  if (same_address(ctx.header_dest, me) && !same_address(ctx.message_destination, me)) {
    ctx.header_dest = ctx.message_destination;
  }
}

void route(RunContext& ctx) {
  const FidoAddress& me = ctx.setup->main_address;
  std::optional<FidoAddress> next;
  if (ctx.header_dest.net != me.net || ctx.header_dest.node != me.node) {
    next = routing::choose_route(*ctx.setup, ctx.header_dest);
  } else if (!same_address(ctx.message_destination, me)) {
    next = routing::choose_route(*ctx.setup, ctx.message_destination);
  }
  ctx.routed = send_routed(*ctx.outbound, next, ctx.message_destination,
                           [&ctx](OutboundPacket& packet) { write_netmail(ctx, packet); });
}

}  // namespace

void toss_netmail(RunContext& ctx) {
  PacketReader& r = ctx.reader;
  ctx.message_destination = ctx.header_dest;
  ctx.message_origin = ctx.header_orig;
  if (!r.text_end) {
    if (!find_text_tail(ctx)) return;
    ctx.text_is_long = true;
    rewind_to_header(r);
    if (error_flag) return;
  }
  char value[kValueSize];
  if (find_kludge(ctx, "\x01" "FMPT ", value)) ctx.message_origin.point = read_platform_int(value);
  if (find_kludge(ctx, "\x01" "TOPT ", value)) ctx.message_destination.point = read_platform_int(value);
  if (find_kludge(ctx, "\x01" "INTL ", value)) read_intl(ctx, value);
  if (error_flag) return;
  adjust_header_dest(ctx);
  ctx.current_area = &ctx.setup->netarea;
  // Mail for the sysop of this node, by name, goes on to the configured point.
  ctx.point_mapped = routing::map_to_point(*ctx.setup, ctx.message_destination, ctx.reader.to_name);
  route(ctx);
  if (error_flag) return;
  store_message(ctx);
}

}  // namespace ulvane
