// Netmail: its addresses completed from the packed header and the INTL, FMPT
// and TOPT kludges, the redirection of mail for the sysop to a point, the
// route to the next system, and storing in the NetArea.
#pragma once

#include "outbound/outbound_packets.h"

namespace ulvane {

struct RunContext;
struct FidoAddress;

void toss_netmail(RunContext& ctx);
// Sets ctx.routed and, when set, ctx.route_target: a direct link, the node of
// this point system, the world route; nothing for a point of ours that is no link.
void choose_route(RunContext& ctx, const FidoAddress& target);

// Mail for the sysop of this node, by name, goes on to the configured point:
// sets point_mapped and message_destination's point when to_name is the system name.
void map_user_to_point(RunContext& ctx, const char* to_name);

// After choose_route set routed: sends the copy with writer. A target with no
// outbound packet clears routed (the message stays unsent) and says so, MLP026.
void send_routed(RunContext& ctx, MessageWriter writer);

}  // namespace ulvane
