// The writers that append a copy of the message being tossed to a link's
// outbound packet: echomail with its new SEEN-BY and PATH lines, netmail with
// a Via line. They read the message through the packet reader's window.
#pragma once

namespace ulvane {

struct RunContext;
struct OutboundPacket;

void write_echomail(RunContext& ctx, OutboundPacket& packet);
void write_netmail(RunContext& ctx, OutboundPacket& packet);

}  // namespace ulvane
