#include "run/driver.h"

namespace ulvane {

int run_ulvane(int, char**) { return 0; }

}  // namespace ulvane
