// The bundles of the inbound directory ("App Ulvane Inbound"), unpacked
// before the packet scan so that their packets are tossed with the bare ones.
//
// A bundle that cannot be read (damaged, a format that cannot be read, over
// the bounds) is renamed aside (BUN002) and the run goes on; members that are
// no packets are left beside (BUN004, BUN005). A bundle whose members cannot be
// written, or that cannot be renamed aside, stays where it is and stops the
// run (BUN006, BUN003), as every failure to write does: nothing is tossed
// before the sysop has looked.
#pragma once

#include "config/setup.h"

namespace ulvane {

// REQUIRES: settings.inbound_directory is not empty. Leaves the failure
// pending when the run is to stop.
void unpack_inbound_bundles(const Settings& settings);

}  // namespace ulvane
