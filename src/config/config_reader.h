// The configuration file, read in two passes: the first takes the own address
// and the "App Ulvane" settings and counts the "EchoArea" lines; the second,
// after the message base is open, builds the areas, their links and the NetArea.
#pragma once

namespace ulvane {

struct RunContext;

// Opens options.config_name as DOS text and reads it; allocates the area table.
// Only a regular file of at most 4 MiB is read (ULV012); a first "Address"
// line that names no whole address is refused as a missing one (ULV007).
void read_config_pass1(RunContext& ctx);
// Reads the file again from its start and builds the area table and the NetArea.
void read_config_pass2(RunContext& ctx);

}  // namespace ulvane
