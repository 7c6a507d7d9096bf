/*
 * Answers routing questions by comparing address fields. The general functions take their inputs
 * as arguments; the two Setup overloads pass in a run's settings and call them. An empty optional
 * means no route, point or gate, so a caller tests it before use. Only link_gets_copy and
 * map_to_point change an argument, and the first one's answer for a node depends on earlier calls
 * with the same seenby.
 */
#include "routing/routing.h"

#include <cstring>

#include "config/setup.h"

namespace ulvane::routing {

namespace {

bool same_node_and_domain(const FidoAddress& a, const FidoAddress& b) {
  return a.zone == b.zone && a.net == b.net && a.node == b.node && a.domain == b.domain;
}

}  // namespace

bool link_gets_copy(const FidoAddress& link, NetNodeList& seenby, const FidoAddress* sender) {
  if (link.point != 0) return !(sender && same_address(link, *sender));
  // add_unique runs first: a node given no copy is still in the list afterwards.
  bool known = seenby.add_unique(link);
  // With overflowed set, even a node that add_unique did not know gets no copy.
  return !(known || seenby.overflowed);
}

// Domains are not compared. A from of 0:5/6 fits link 1:5/6 as well as 2:5/6.
bool is_sender_link(const FidoAddress& link, const FidoAddress& from) {
  return link.net == from.net && link.node == from.node && link.point == from.point &&
         (from.zone == 0 || link.zone == from.zone);
}

std::optional<FidoAddress> choose_route(std::span<const FidoAddress> links, const FidoAddress& me,
                                        const FidoAddress& world_route, const FidoAddress& target) {
  // Links come first, so a linked point of this node is routed directly instead of waiting at the
  // test below.
  for (const FidoAddress& link : links) {
    if (same_address(link, target)) return target;
  }
  if (me.point != 0) {
    FidoAddress node = me;
    node.point = 0;
    return node;
  }
  if (target.point != 0 && same_node_and_domain(target, me)) return std::nullopt;
  return world_route;
}

std::optional<platform_int> map_point(const FidoAddress& me, const FidoAddress& destination, const char* to_name,
                                      const char* system_name, platform_int point_map) {
  if (same_address(destination, me) && me.point == 0 && std::strcmp(to_name, system_name) == 0) return point_map;
  return std::nullopt;
}

std::optional<NetNode> zone_gate(const FidoAddress& me, const FidoAddress& destination) {
  // From zone 2 to zone 1 the gate is 2/1.
  if (destination.zone == me.zone) return std::nullopt;
  return NetNode{me.zone, destination.zone};
}

std::optional<NetNode> zone_gate_for_own_point(const FidoAddress& me, const FidoAddress& origin,
                                               const FidoAddress& destination) {
  if (me.point != 0 || origin.point == 0 || !same_node_and_domain(origin, me)) return std::nullopt;
  return zone_gate(me, destination);
}

std::optional<FidoAddress> choose_route(const Setup& setup, const FidoAddress& target) {
  return choose_route(setup.links, setup.main_address, setup.world_route, target);
}

bool map_to_point(const Setup& setup, FidoAddress& destination, const char* to_name) {
  auto point = map_point(setup.main_address, destination, to_name, setup.system_name.c_str(), setup.point_map);
  if (point) destination.point = *point;
  // Presence decides, not the value: a point map of 0 still returns true.
  return point.has_value();
}

}  // namespace ulvane::routing
