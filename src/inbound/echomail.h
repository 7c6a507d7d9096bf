// Echomail tossing: the SEEN-BY and PATH lists of a message, its origin, its
// area, storing it, and choosing the links that get a copy. Also the writers
// of SEEN-BY and PATH lines into an outbound packet.
#pragma once

namespace ulvane {

struct RunContext;
class PacketFile;

void toss_echomail(RunContext& ctx);

// Reads the address in parentheses at the end of ctx.origin_line into
// ctx.message_origin; leaves it unchanged when the line holds none.
void read_origin_address(RunContext& ctx);

}  // namespace ulvane
