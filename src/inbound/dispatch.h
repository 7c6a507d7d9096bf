// The per-packet step (process_packet) and the per-message step (dispatch_message).
#pragma once

namespace ulvane {

struct RunContext;

// Reads one packet and decides its fate: removed when every message was handled,
// renamed by the -r pattern or kept after a failure. full_name is the name as
// the scan hands it over (printed, renamed by pattern); disk_name is the file.
void process_packet(RunContext& ctx, const char* full_name, const char* disk_name);

}  // namespace ulvane
