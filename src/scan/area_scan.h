// The local scan: every stored area above its high-water mark, for messages
// written on this system (Local) that have not been sent yet.
#pragma once

namespace ulvane {

struct RunContext;

void scan_all_areas(RunContext& ctx);

}  // namespace ulvane
