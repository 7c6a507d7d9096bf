// The bundles of the inbound directory ("App Ulvane Inbound"), unpacked
// before the packet scan so that their packets are tossed with the bare ones.
//
// A bundle that cannot be read or lies past the bounds is renamed aside
// (BUN002) and the run goes on; members that are no packets are left beside
// (BUN004, BUN005). A bundle that cannot be unpacked now (a member cannot be
// written, the disk would fall below its reserve, it cannot be renamed aside:
// BUN006, BUN008, BUN003) stays whole for the next run with nothing of it
// under a name, so the packets beside it are tossed all the same and the run
// ends with BUN010 and status 255. Only when something of a bundle could not
// be taken back (BUN011) is the failure left pending: then no packet is
// tossed, as one of them could come again from the bundle.
#pragma once

#include "config/setup.h"

namespace ulvane {

// REQUIRES: settings.inbound_directory is not empty. Returns how many bundles
// stay for the next run by a failure; leaves a failure pending when the run
// is to stop before any packet.
int unpack_inbound_bundles(const Settings& settings);

// At the end of the run: posts BUN010 (status 255) when bundles were left.
void report_bundles_left(const Settings& settings, int left);

}  // namespace ulvane
