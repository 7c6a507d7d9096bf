// What killed runs leave behind, cleared at the start of the next run.
//
// A run killed while it held a link's busy flag leaves the flag, and binkd
// does not call a link whose flag is there (Debian's binkd removes old flags
// only after 12 hours, binkd's own default never). A later run would take
// the flag over only when it has packets for that link. So every run begins
// by removing the flags that a run of ours left and whose process is gone,
// with the files a kill can leave half-made beside them and in the outbound
// directory.
#pragma once

namespace ulvane {

struct Setup;

// Removes, printing BSO014 for each flag and one BSO015 with the count of the
// other files:
//   - in the outbound directory, stubs of packets whose making was cut short;
//   - in the Binkley outbound (the root, its zone directories and their point
//     directories), busy flags written as BusyLock writes them whose process
//     is gone, and BusyLock's temporary files of gone processes.
// Unfinished bundles are left to the link's bundle writer, which removes them
// under the link's flag. REQUIRES: the run lock is held.
void remove_leftovers_of_killed_runs(const Setup& setup);

}  // namespace ulvane
