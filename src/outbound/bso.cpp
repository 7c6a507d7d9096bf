/*
 * Maps a link's address to the paths of its outbound files. place_of checks the numbers and fills
 * a Place; the name functions merely append an extension to its base, so they need a Place for
 * which it returned true. Naming creates nothing on disk: make_place_directories has to run before
 * files are put there.
 */
#include "outbound/bso.h"

#include <cerrno>
#include <cstdio>

#include "support/platform.h"

namespace ulvane::bso {

namespace {

struct FlavourName {
  Flavour flavour;
  char packet_letter;
  char flow_letter;
};

constexpr FlavourName kFlavours[] = {
    {Flavour::kNormal, 'o', 'f'}, {Flavour::kCrash, 'c', 'c'},     {Flavour::kHold, 'h', 'h'},
    {Flavour::kDirect, 'd', 'd'}, {Flavour::kImmediate, 'i', 'i'},
};

const FlavourName& name_of(Flavour flavour) {
  for (const FlavourName& f : kFlavours) {
    if (f.flavour == flavour) return f;
  }
  return kFlavours[0];
}

std::string hex(uint32_t value, int digits) {
  char text[16];
  // The digit count is a minimum width, so larger values grow instead of being cut.
  std::snprintf(text, sizeof text, "%0*x", digits, value);
  return text;
}

}  // namespace

int32_t field16(int64_t value) {
  // Valid results are 0 to 65535, which leaves -1 free to mean "does not fit": -1 itself gives
  // 65535, 65536 gives -1.
  if (value < -32768 || value > 65535) return -1;
  return static_cast<int32_t>(static_cast<uint16_t>(value));
}

bool place_of(std::string_view root, platform_int own_zone, const FidoAddress& link, Place& out) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (root.empty() || root == "/") return false;
  int32_t zone = field16(link.zone);
  int32_t own = field16(own_zone);
  int32_t net = field16(link.net);
  int32_t node = field16(link.node);
  int32_t point = field16(link.point);
  // Returns before out is touched. An own zone that does not fit is not refused: its -1 differs
  // from every valid zone, so the directory gets a suffix.
  if (zone <= 0 || net < 0 || node < 0 || point < 0) return false;
  out.zone_directory.assign(root);
  if (zone != own) out.zone_directory += "." + hex(static_cast<uint32_t>(zone), 3);
  std::string netnode = hex(static_cast<uint32_t>(net), 4) + hex(static_cast<uint32_t>(node), 4);
  if (point == 0) {
    out.directory = out.zone_directory;
    out.base = out.directory + "/" + netnode;
  } else {
    // Zone 2, net 100, node 5, point 7 seen from zone 1 gives <root>.002/00640005.pnt/00000007 as
    // the base.
    out.directory = out.zone_directory + "/" + netnode + ".pnt";
    out.base = out.directory + "/" + hex(static_cast<uint32_t>(point), 8);
  }
  return true;
}

std::string packet_name(const Place& place, Flavour flavour) {
  // Normal gives ".out" here and ".flo" in flow_name; crash gives ".cut" and ".clo".
  return place.base + "." + name_of(flavour).packet_letter + "ut";
}

std::string flow_name(const Place& place, Flavour flavour) {
  return place.base + "." + name_of(flavour).flow_letter + "lo";
}

// Carries no flavour letter, so one flag covers the link's files of every flavour.
std::string busy_name(const Place& place) { return place.base + ".bsy"; }

bool make_place_directories(const Place& place) {
  // The zone directory comes first because a point's directory lies inside it.
  if (!platform::make_directory(place.zone_directory.c_str())) return false;
  if (place.directory != place.zone_directory && !platform::make_directory(place.directory.c_str())) {
    return false;
  }
  return true;
}

std::string absolute_path(std::string_view path) {
  std::string absolute = platform::absolute_path(path);
  return absolute.empty() ? std::string(path) : absolute;
}

}  // namespace ulvane::bso
