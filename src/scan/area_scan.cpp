#include "scan/area_scan.h"

#include "run/run_context.h"

namespace ulvane {

void scan_all_areas(RunContext&) {}

}  // namespace ulvane
