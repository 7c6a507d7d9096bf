// The driver: the phases of a run, in order, from the start line to the
// completion line. Returns the exit status, 0 or 255.
#pragma once

namespace ulvane {

int run_ulvane(int argc, char** argv);

}  // namespace ulvane
