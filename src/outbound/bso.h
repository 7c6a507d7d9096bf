// Names in a BinkleyTerm-style outbound, the layout binkd reads (FTS-5005):
//
//   <root>/                     links of our own zone
//   <root>.<zzz>/               links of zone zzz (hex, at least three digits)
//   <dir>/NNNNnnnn.?ut          bare packet for net NNNN node nnnn (hex)
//   <dir>/NNNNnnnn.?lo          flow file: the files to send, one a line
//   <dir>/NNNNnnnn.bsy          busy flag while someone works on that link
//   <dir>/NNNNnnnn.pnt/0000pppp.*   the same for point pppp of that node
//
// "?" is the flavour's letter: o (packets) and f (flow files) for normal,
// c crash, h hold, d direct, i immediate. Hex digits are small letters.
//
// Zones above 4095 get as many digits as they need (".1000" for 4096,
// ".ffff" for 65535), as a printf of "%03x" gives, which is what binkd does.
//
// Every number is a 16-bit field on the wire, so it is taken as its low 16
// bits when it fits 16 bits read either signed or unsigned (-1 and 65535 are
// the same net): then both programs built from these sources name the same
// files. Anything wider, and zone 0, has no place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/setup.h"
#include "support/fido_address.h"

namespace ulvane::bso {

// The configuration names the flavours (config/setup.h).
using ::ulvane::Flavour;
using ::ulvane::flavour_keyword;
using ::ulvane::parse_flavour;

// Every flavour: a link's files of another flavour count too, for the
// flavour may have changed since they were written.
inline constexpr Flavour kAllFlavours[] = {Flavour::kNormal, Flavour::kCrash, Flavour::kHold, Flavour::kDirect,
                                           Flavour::kImmediate};

// Where one link's files live.
struct Place {
  std::string zone_directory;  // <root> or <root>.<zzz>
  std::string directory;       // zone_directory, or its NNNNnnnn.pnt for a point
  std::string base;            // directory/NNNNnnnn or directory/0000pppp
};

// The place of link in the outbound rooted at root (no trailing "/" needed)
// for a system of zone own_zone. False when root is empty or "/" alone, or
// an address number does not fit 16 bits, or the zone is 0.
[[nodiscard]] bool place_of(std::string_view root, platform_int own_zone, const FidoAddress& link,
                            Place& out);

std::string packet_name(const Place& place, Flavour flavour);  // base.?ut
std::string flow_name(const Place& place, Flavour flavour);    // base.?lo
std::string busy_name(const Place& place);                     // base.bsy

// Creates the zone directory and, for a point, its .pnt directory (one level
// each; the root's parent must exist). False with errno set on failure.
[[nodiscard]] bool make_place_directories(const Place& place);

// Flow files hold absolute paths, so that the mailer finds the files from
// any working directory: path read against the working directory (path
// itself when that cannot be read).
std::string absolute_path(std::string_view path);

// A 16-bit field of an address: the value's low bits when it fits 16 bits
// read signed or unsigned, otherwise -1.
int32_t field16(int64_t value);

}  // namespace ulvane::bso
