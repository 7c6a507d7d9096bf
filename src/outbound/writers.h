// The writers that append the current tossed message to the current outbound
// packet: echomail with its new SEEN-BY and PATH lines, netmail with a Via line.
#pragma once

namespace ulvane {

struct RunContext;

void write_echomail(RunContext& ctx);
void write_netmail(RunContext& ctx);

// The Via line stamped with the current local time, into ctx.current_file.
void write_via_line(RunContext& ctx);

// The packed-message header: type 2, the twelve bytes of ctx.message_numbers,
// then date, to, from and subject with their NULs.
void write_message_header(RunContext& ctx, const char* date, const char* to, const char* from,
                          const char* subject);

}  // namespace ulvane
