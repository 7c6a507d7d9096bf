// The writers that append a copy of the message being tossed to a link's
// outbound packet: echomail with its new SEEN-BY and PATH lines, netmail with
// a Via line. They read the message through its PacketText.
#pragma once

namespace ulvane {

struct InboundMessage;
struct OutboundPacket;
struct Setup;
struct Tosser;

void write_echomail(Tosser& tosser, InboundMessage& message, OutboundPacket& packet);
void write_netmail(const Setup& setup, InboundMessage& message, OutboundPacket& packet);

}  // namespace ulvane
