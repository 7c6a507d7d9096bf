// Netmail: its addresses completed from the packed header and the INTL, FMPT
// and TOPT kludges, the redirection of mail for the sysop to a point, the
// route to the next system, and storing in the NetArea.
#pragma once

#include <optional>

#include "support/fido_address.h"

namespace ulvane {

struct RunContext;
struct OutboundPacket;

// Appends a packed copy of the current message to a link's packet.
using MessageWriter = void (*)(RunContext& ctx, OutboundPacket& packet);

void toss_netmail(RunContext& ctx);
// The next system for target under this run's links and settings (routing::choose_route).
std::optional<FidoAddress> choose_route(const RunContext& ctx, const FidoAddress& target);

// Mail for the sysop of this node, by name, goes on to the configured point:
// sets point_mapped and message_destination's point when to_name is the system name.
void map_user_to_point(RunContext& ctx, const char* to_name);

// Sends the copy with writer to next, when there is one. True when the
// message counts as routed (a copy went into a packet, or a failure is
// pending); a next system with no outbound packet gives false (the message
// stays unsent) and says so, MLP026.
bool send_routed(RunContext& ctx, const std::optional<FidoAddress>& next, MessageWriter writer);

}  // namespace ulvane
