// The areas of the configuration: one AreaEntry per "EchoArea" line with its
// links as Destinations, the NetArea, and the registration of every distinct
// link in the table of outbound packets.
#pragma once

#include <cstdint>

#include "support/fido_address.h"
#include "support/fixed_text.h"
#include "support/platform_int.h"

namespace ulvane {

namespace msgapi {
struct AreaHandle;
}
struct RunContext;

// At most this many outbound records; only kMaxLinks - 1 are ever filled.
inline constexpr int kMaxLinks = 50;

struct Destination {
  FidoAddress address;
  platform_int send = 0;  // the link gets a copy of the current message
};

// The numbers of the messages that tossing stored in a *.MSG area during this
// run, as a few runs of consecutive numbers. They are not for export (tossed
// mail never has Local), so the scan passes them without opening their files.
// Numbers that do not fit are simply not recorded: the scan reads those.
struct StoredNumbers {
  static constexpr int kRuns = 4;
  uint32_t first[kRuns] = {};
  uint32_t last[kRuns] = {};
  int runs = 0;

  void add(uint32_t number) {
    if (runs > 0 && number == last[runs - 1] + 1) {
      last[runs - 1] = number;
    } else if (runs < kRuns) {
      first[runs] = last[runs] = number;
      ++runs;
    }
  }
  bool contains(uint32_t number) const {
    for (int i = 0; i < runs; ++i) {
      if (number >= first[i] && number <= last[i]) return true;
    }
    return false;
  }
};

struct AreaEntry {
  FixedText<75> tag;
  FixedText<80> path;
  platform_int destination_count = 0;
  int passthru = 0;
  int squish = 0;
  Destination* destinations = nullptr;  // room for the links counted on the line
  platform_int destination_room = 0;
  msgapi::AreaHandle* open_handle = nullptr;
  StoredNumbers stored;  // *.MSG areas only
};

struct AreaTable {
  platform_int area_count = 0;
  AreaEntry* areas = nullptr;
  platform_int last_area = -1;
};

// Allocates room for count areas (ESL001 on shortage); a count of 0 allocates nothing.
void create_area_table(AreaTable& table, platform_int count);
// Fills the next record (ESL001 when the list of links cannot be had).
void add_area(AreaTable& table, const char* tag, const char* path, platform_int link_count,
              int passthru, int squish);
// Appends the parser's current address to the area added last and registers it
// as a link of the run (MLP003 with 50 when it would be the 50th distinct link).
void add_destination(RunContext& ctx, const AddressParser& parser);
// The NetArea: tag "NETMAIL", no destinations, never passthru.
void set_netarea(AreaEntry& netarea, const char* path, int squish);
// Index of the first area whose tag equals tag byte for byte, or -1.
platform_int find_area(const AreaTable& table, const char* tag);

}  // namespace ulvane
