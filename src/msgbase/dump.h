// The listing behind ulvane-msgdump: every message of an area, read through
// the kit, in a form a person can check by eye. Control characters show as
// ^A and the like, carriage returns as line breaks.
#pragma once

#include <cstdio>

namespace ulvane::msgapi {

// Lists the Squish base (squish) or *.MSG directory at path into out. The kit
// must be open. Returns 0, or 1 after printing a line that says what failed.
int dump_area(const char* path, bool squish, std::FILE* out);

}  // namespace ulvane::msgapi
