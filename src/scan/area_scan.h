// The local scan: every stored area above its high-water mark, for messages
// written on this system (Local) that have not been sent yet.
#pragma once

#include <cstddef>

namespace ulvane {

struct Setup;
class OpenAreas;
class Outbound;

// Exports what it finds through outbound, marks it, and moves the marks. The
// buffer of buffer_size bytes (the -b window) holds the stretches of text it
// reads; with debug, the new SEEN-BY and PATH lines are printed.
void scan_all_areas(const Setup& setup, OpenAreas& areas, Outbound& outbound, char* buffer, size_t buffer_size,
                    bool debug);

}  // namespace ulvane
