// What the configuration decides for a run, read once and never changed
// afterwards: the addresses, the settings, the echomail areas with their
// links, the NetArea and the distinct links of the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "support/fido_address.h"
#include "support/fixed_text.h"
#include "support/platform_int.h"

namespace ulvane {

// At most this many links are counted; only kMaxLinks - 1 are ever taken (MLP003).
inline constexpr int kMaxLinks = 50;

// ---- The Binkley-style outbound ----

// How urgently a link's mail leaves a Binkley-style outbound: the first letter
// of its flow file's name.
enum class Flavour { kNormal, kCrash, kHold, kDirect, kImmediate };
// "normal", "crash", "hold", "direct" or "immediate", compared byte for byte
// like every keyword of the configuration. False for anything else.
[[nodiscard]] bool parse_flavour(std::string_view keyword, Flavour& out);
const char* flavour_keyword(Flavour flavour);

// What a link's packets go out as: bare packets, or packed in ARCmail bundles.
enum class Pack { kNone, kZip };
// "none" or "zip"; false for anything else.
[[nodiscard]] bool parse_pack(std::string_view keyword, Pack& out);

struct LinkFlavour {
  FidoAddress link;
  Flavour flavour = Flavour::kNormal;
};
struct LinkPack {
  FidoAddress link;
  Pack pack = Pack::kNone;
};

// The packet password of one link ("App Ulvane Password"): a secret, never
// printed.
inline constexpr size_t kPacketPasswordSize = 8;
struct LinkPassword {
  FidoAddress link;
  char password[kPacketPasswordSize] = {};  // 1 to 8 characters as configured, NUL-padded
};

struct Area {
  FixedText<75> tag;
  FixedText<80> path;
  bool passthru = false;
  bool squish = false;
  std::vector<FidoAddress> links;  // as the area line names them, duplicates included
};

// Available after the first pass of the configuration.
struct Settings {
  FidoAddress main_address;
  FidoAddress world_route;
  FixedText<160> outbound_directory;
  FixedText<80> system_name;
  platform_int point_map = 0;
  bool sync_to_disk = true;  // "App Ulvane Sync off" turns it off
  int64_t lock_wait = 300;   // seconds to wait for another run ("App Ulvane LockWait")

  // Duplicates and bad mail; each is off while its text or flag is empty.
  FixedText<160> dupe_base;            // "App Ulvane DupeBase"
  uint32_t dupe_history = 200000;      // "App Ulvane DupeHistory", 1 .. 16,777,216
  Area dupe_area;                      // "App Ulvane DupeArea", tag "DUPES"
  bool has_dupe_area = false;
  Area bad_area;                       // "App Ulvane BadArea", tag "BADMAIL"
  bool has_bad_area = false;

  // The Binkley-style outbound that finished packets are handed to; off while empty.
  FixedText<160> binkley_outbound;  // "App Ulvane BinkleyOutbound"
  std::vector<LinkFlavour> flavours;  // "App Ulvane Flavour", in file order
  std::vector<LinkPack> packs;        // "App Ulvane Pack", in file order

  // Bundles and packet passwords; off while the text or the list is empty.
  FixedText<160> inbound_directory;     // "App Ulvane Inbound": bundles here are unpacked first
  std::vector<LinkPassword> passwords;  // "App Ulvane Password", one per link

  // The password of exactly this link (zone, net, node, point), or nullptr.
  [[nodiscard]] const LinkPassword* password_for(const FidoAddress& link) const {
    for (const LinkPassword& p : passwords) {
      if (p.link.zone == link.zone && p.link.net == link.net && p.link.node == link.node &&
          p.link.point == link.point) {
        return &p;
      }
    }
    return nullptr;
  }
};

struct Setup : Settings {
  std::vector<Area> areas;
  Area netarea;                    // tag "NETMAIL", no links, never passthru
  std::vector<FidoAddress> links;  // distinct, in the order the areas name them; at most kMaxLinks - 1

  // Index of the first area whose tag equals tag byte for byte, or -1.
  [[nodiscard]] platform_int find_area(std::string_view tag) const {
    for (size_t i = 0; i < areas.size(); ++i) {
      if (areas[i].tag.view() == tag) return to_platform_int(static_cast<int64_t>(i));
    }
    return -1;
  }
};

}  // namespace ulvane
