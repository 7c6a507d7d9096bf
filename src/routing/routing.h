// The decisions of where mail goes, as plain functions of their inputs:
// which links of an echomail area get a copy, the next system for a netmail,
// the point that mail for the sysop goes on to, and the zone gate. Tossing and
// the local scan both decide through these, so they cannot drift apart.
#pragma once

#include <optional>
#include <span>

#include "support/fido_address.h"
#include "support/netnode_list.h"
#include "support/platform_int.h"

namespace ulvane {
struct Setup;
}

namespace ulvane::routing {

// Whether one link of an echomail area gets a copy. A node gets one when it is
// not in seenby yet; it is added to seenby then (a full list refuses it, and
// the node gets none). A point is never in SEEN-BY lines: it gets a copy unless
// it is the sender (tossing passes the packet's origin; the local scan has no
// sender and passes nullptr).
[[nodiscard]] bool link_gets_copy(const FidoAddress& link, NetNodeList& seenby, const FidoAddress* sender);

// Whether echomail from packet origin `from` comes from this link of its
// area: net, node and point equal, and the zone too where the packet gives one.
[[nodiscard]] bool is_sender_link(const FidoAddress& link, const FidoAddress& from);

// The system a netmail for target goes to: target itself when it is one of
// the links, the node of this system when this system is a point, otherwise
// the world route. None for a point of this node that is no link: its mail
// waits here until the point collects it.
[[nodiscard]] std::optional<FidoAddress> choose_route(std::span<const FidoAddress> links, const FidoAddress& me,
                                                      const FidoAddress& world_route, const FidoAddress& target);

// Mail for this node's sysop, by name, goes on to the configured point: the
// new destination point when destination is this node (not a point system)
// and to_name equals system_name; none otherwise.
[[nodiscard]] std::optional<platform_int> map_point(const FidoAddress& me, const FidoAddress& destination,
                                                    const char* to_name, const char* system_name,
                                                    platform_int point_map);

// The same two decisions under a run's setup: its links, address and world
// route; its system name and point map. map_to_point moves destination to
// the point and says whether it did.
[[nodiscard]] std::optional<FidoAddress> choose_route(const Setup& setup, const FidoAddress& target);
bool map_to_point(const Setup& setup, FidoAddress& destination, const char* to_name);

// The net/node a packed netmail header names when the mail leaves this zone:
// the zone gate me.zone/destination.zone. None for mail within the zone.
[[nodiscard]] std::optional<NetNode> zone_gate(const FidoAddress& me, const FidoAddress& destination);

// Tossing gates only the netmail that a point of this node writes to another
// zone (a node system itself, and the origin one of its points).
[[nodiscard]] std::optional<NetNode> zone_gate_for_own_point(const FidoAddress& me, const FidoAddress& origin,
                                                             const FidoAddress& destination);

}  // namespace ulvane::routing
