/*
 * Builds the table of areas and, alongside it, the run's table of outbound links. Room is made
 * once for a counted number of areas; each area is then added, followed by its links, which go to
 * the area added last. last_area is the index of the last filled record and -1 while there is
 * none, and both adding and searching go by it.
 */
#include "config/area_table.h"

#include <new>

#include "support/memory.h"
#include "support/messages.h"
#include "run/run_context.h"

namespace ulvane {

void create_area_table(AreaTable& table, platform_int count) {
  table.area_count = 0;
  table.areas = nullptr;
  table.last_area = -1;
  if (count <= 0) return;
  // On failure area_count stays 0, so add_area then drops every line. The memory is raw, hence the
  // placement new for each record.
  void* block = allocate(sizeof(AreaEntry) * static_cast<size_t>(count));
  if (!block) return;
  table.areas = static_cast<AreaEntry*>(block);
  for (platform_int i = 0; i < count; ++i) new (&table.areas[i]) AreaEntry();
  table.area_count = count;
}

void add_area(AreaTable& table, const char* tag, const char* path, platform_int link_count,
              int passthru, int squish) {
  // The second pass counts the same lines as the first; a file changed between
  // the passes must not make us write beyond the table.
  if (table.last_area + 1 >= table.area_count) return;
  AreaEntry& area = table.areas[table.last_area + 1];
  area = AreaEntry();
  area.tag.assign(tag);
  area.path.assign(path);
  area.passthru = passthru;
  area.squish = squish;
  if (link_count > 0) {
    void* block = allocate(sizeof(Destination) * static_cast<size_t>(link_count));
    if (!block) return;
    area.destinations = static_cast<Destination*>(block);
    for (platform_int i = 0; i < link_count; ++i) new (&area.destinations[i]) Destination();
    area.destination_room = link_count;
  }
  // Raised last, so a record whose list of links could not be had stays outside the table.
  table.last_area = to_platform_int(table.last_area + 1);
}

void add_destination(RunContext& ctx, const AddressParser& parser) {
  AreaTable& table = ctx.area_table;
  if (table.last_area < 0) return;
  AreaEntry& area = table.areas[table.last_area];
  if (area.destination_count >= area.destination_room) return;
  FidoAddress address;
  parser.get(address);
  Destination& d = area.destinations[area.destination_count];
  d.address = address;
  d.send = 0;
  area.destination_count = to_platform_int(area.destination_count + 1);

  // A link named by several areas gets a single outbound record.
  for (platform_int i = 0; i < ctx.outbound_count; ++i) {
    if (same_address(ctx.outbound_table[i].link, address)) return;
  }
  // With kMaxLinks at 50, the 49th link goes to index 48; the next new one finds a count of 49 and
  // is refused.
  if (ctx.outbound_count >= kMaxLinks - 1) {
    post_message(code::MLP003, kMaxLinks);
    return;
  }
  OutboundPacket& packet = ctx.outbound_table[ctx.outbound_count];
  packet.link = address;
  packet.is_open = 0;
  ctx.outbound_count = to_platform_int(ctx.outbound_count + 1);
}

void set_netarea(AreaEntry& netarea, const char* path, int squish) {
  netarea = AreaEntry();
  netarea.tag.assign("NETMAIL");
  netarea.path.assign(path);
  netarea.squish = squish;
}

platform_int find_area(const AreaTable& table, const char* tag) {
  for (platform_int i = 0; i <= table.last_area; ++i) {
    if (table.areas[i].tag == tag) return i;
  }
  return -1;
}

}  // namespace ulvane
