// Start-up and shut-down of the message-base side of a run: the lists, the main
// and input buffers, the kit; at the end the outbound packets, areas and kit closed.
#pragma once

namespace ulvane {

struct RunContext;

void open_message_base(RunContext& ctx);
// Runs whatever error_flag says; reports nothing.
void close_message_base(RunContext& ctx);

}  // namespace ulvane
