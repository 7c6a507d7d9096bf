// The outbound packets of a run: one per link, opened on the link's first
// message and closed at shut-down; the two loops through which messages reach them.
#pragma once

#include <string>
#include <vector>

namespace ulvane {

struct RunContext;
struct OutboundPacket;
struct FidoAddress;

// Writes one packed message of the current message to ctx.current_file.
using MessageWriter = void (*)(RunContext& ctx);

// Gives every link of ctx.setup a closed outbound record, in order.
void register_links(RunContext& ctx);
// Every link of the current area whose send flag is set gets a copy.
void forward_to_links(RunContext& ctx, MessageWriter writer);
// The link that is target gets a copy. Returns true when a copy was written
// into its packet; false when the target is no link.
bool forward_to_address(RunContext& ctx, const FidoAddress& target, MessageWriter writer);
// Opens the link's packet for this run (a fresh name, or its own packet of the
// same second to append to).
void open_outbound(RunContext& ctx, OutboundPacket& packet);
// Builds a new packet name in ctx.outbound_name: "%s%.8lX.PKT".
void make_outbound_name(RunContext& ctx);
// Makes everything written so far part of the packets (before an inbound
// packet is removed). EFL005 on failure.
void commit_outbound_packets(RunContext& ctx);
// Commits and closes every open packet; the packets end with their terminator.
void close_outbound_packets(RunContext& ctx);
// The files of the outbound directory named as this program names its
// packets, in ascending name order.
std::vector<std::string> outbound_packet_paths(const RunContext& ctx);
// Cuts every packet of this system in the outbound directory that has bytes
// behind its terminator (a commit cut short) back to just behind it, with
// ULV011. Packets that another process holds locked are passed over.
void cut_back_outbound_packets(RunContext& ctx);

}  // namespace ulvane
