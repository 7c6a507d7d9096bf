// The configuration file, read in two passes: the first takes the own address
// and the "App Ulvane" settings and counts the "EchoArea" lines; the second,
// after the message base is open, builds the areas, their links and the NetArea.
// The driver puts what both passes found into the run's Setup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "config/setup.h"
#include "support/buffered_file.h"
#include "support/fido_address.h"
#include "support/fixed_text.h"
#include "support/platform_int.h"

namespace ulvane {

inline constexpr size_t kConfigLineSize = 3000;

// The state of reading the file; the Setup is made from it.
struct ConfigRead {
  BufferedFile config_file;
  char config_line[kConfigLineSize] = {};

  // First pass.
  FixedText<40> own_address_text;
  int32_t own_address_seen = 0;
  AddressParser address_parser;
  FixedText<40> world_route_text;
  FixedText<160> outbound_directory;
  FixedText<80> system_name;
  platform_int point_map = 0;
  platform_int echo_area_lines = 0;  // "EchoArea" lines counted by the first pass
  bool sync_to_disk = true;
  int64_t lock_wait = 300;
  FixedText<160> dupe_base;
  uint32_t dupe_history = 200000;
  Area dupe_area;
  bool has_dupe_area = false;
  Area bad_area;
  bool has_bad_area = false;
  FixedText<160> binkley_outbound;
  // The address texts of the Flavour and Pack lines, read against the own
  // address once the first pass is through.
  std::vector<std::pair<FixedText<40>, Flavour>> flavour_lines;
  std::vector<std::pair<FixedText<40>, Pack>> pack_lines;
  // Bundles and packet passwords; a password line is read against the own
  // address only in settings_of, as the Address line may follow it.
  FixedText<160> inbound_directory;
  struct PasswordLine {
    FixedText<40> address;
    char password[kPacketPasswordSize] = {};
  };
  std::vector<PasswordLine> password_lines;
  long line_number = 0;         // of the line being read, counted by each pass, for refusals that name it
  bool line_complete = true;    // the part read last ended its line

  // Second pass.
  std::vector<Area> areas;  // at most echo_area_lines
  platform_int link_room = 0;  // of the area added last: the links counted on its line
  Area netarea;
  int32_t netarea_seen = 0;
  std::vector<FidoAddress> links;
};

// Opens config_name as DOS text and reads it.
void read_config_pass1(ConfigRead& ctx, const char* config_name);
// The settings found by the first pass. REQUIRES: own_address_seen.
Settings settings_of(const ConfigRead& ctx);
// Reads the file again from its start and builds the areas and the NetArea.
void read_config_pass2(ConfigRead& ctx);
// The Setup of both passes; the areas and links are moved out of ctx.
Setup take_setup(ConfigRead& ctx);

}  // namespace ulvane
