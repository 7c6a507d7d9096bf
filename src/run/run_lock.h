// The run lock: one run at a time per system, for ulvane and for every
// companion program that changes what a run reads or writes.
#pragma once

#include "config/setup.h"

namespace ulvane {

// Takes the lock file ulvane.lck in the directory of the outbound text,
// waiting up to settings.lock_wait seconds while another process holds it.
// Returns the descriptor that holds the lock (kept open to the end of the
// process), or -1 with EFL001 or ULV010 pending.
[[nodiscard]] int take_run_lock(const Settings& settings);

}  // namespace ulvane
