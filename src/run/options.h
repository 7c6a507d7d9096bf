// The command line: six options, each introduced by "-" or "/" with its value
// glued to the letter (-pIN/*.PKT, /b30000).
#pragma once

#include <cstdint>

#include "support/fixed_text.h"
#include "support/platform_int.h"

namespace ulvane {

struct Options {
  int32_t debug = 0;                           // -d
  FixedText<80> packet_pattern{"ULVANE.PKT"};  // -p
  platform_int input_buffer_size = 0;          // -i
  platform_int main_buffer_size = 20000;       // -b
  FixedText<80> config_name{"ULVANE.CFG"};     // -c
  FixedText<80> rename_pattern;                // -r
};

// Reads argv[1..argc-1] into options. Parsing ends at the first argument that
// does not begin with "-" or "/", and after a number beyond the 32-bit range
// (the clamped value is kept). A text value over 79 characters posts ULV004.
void parse_options(int argc, char** argv, Options& options);

// Refuses -b of 100 or less (ULV005) and a negative -i (ULV006).
void check_buffer_options(const Options& options);

// The text printed when ulvane is started without arguments.
extern const char kUsageText[];

}  // namespace ulvane
