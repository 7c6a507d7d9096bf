// The writers that append the current tossed message to a link's outbound
// packet: echomail with its new SEEN-BY and PATH lines, netmail with a Via line.
#pragma once

namespace ulvane {

struct RunContext;
struct OutboundPacket;
class PacketFile;

void write_echomail(RunContext& ctx, OutboundPacket& packet);
void write_netmail(RunContext& ctx, OutboundPacket& packet);

// The Via line stamped with the current local time.
void write_via_line(const RunContext& ctx, PacketFile& out);

// The packed-message header: type 2, the twelve bytes of ctx.message_numbers,
// then the 20-byte date field, to, from and subject with their NULs.
void write_message_header(RunContext& ctx, PacketFile& out, const char* date, const char* to, const char* from,
                          const char* subject);

}  // namespace ulvane
