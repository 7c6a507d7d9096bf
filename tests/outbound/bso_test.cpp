/*
 * Checks where a link's files lie in a Binkley-style outbound. place_of turns the root, our zone
 * and the link's address into directories and a base path, and the packet, flow and busy names
 * only add an extension to that base. Links in our own zone use the root itself, while other zones
 * get a hexadecimal suffix and points a directory below their node. The remaining tests cover
 * refused addresses, the flavour keywords and the creation of the directories.
 */
#include "outbound/bso.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/address.h"
#include "testing/testing.h"

namespace ulvane {
namespace {

using ::ulvane::testing::address;

// Our system is in zone 2; the outbound root is /var/spool/ftn/outbound.
TEST(BsoNames, PlacesAndNamesOfLinks) {
  // The base is net and node in four hex digits each: 250 is 00fa and 100 is 0064. A zone suffix
  // has at least three digits, so zone 1 gives .001, 2000 gives .7d0 and 4096 grows to .1000.
  struct {
    FidoAddress link;
    bso::Flavour flavour;
    const char* directory;
    const char* packet;
    const char* flow;
  } cases[] = {
      {address(2, 250, 100), bso::Flavour::kNormal, "/out", "/out/00fa0064.out", "/out/00fa0064.flo"},
      {address(2, 250, 100), bso::Flavour::kCrash, "/out", "/out/00fa0064.cut", "/out/00fa0064.clo"},
      {address(2, 250, 100), bso::Flavour::kHold, "/out", "/out/00fa0064.hut", "/out/00fa0064.hlo"},
      {address(2, 250, 100), bso::Flavour::kDirect, "/out", "/out/00fa0064.dut", "/out/00fa0064.dlo"},
      {address(2, 250, 100), bso::Flavour::kImmediate, "/out", "/out/00fa0064.iut", "/out/00fa0064.ilo"},
      // Other zones: three small hex digits, more when the zone needs them.
      {address(1, 153, 7715), bso::Flavour::kNormal, "/out.001", "/out.001/00991e23.out",
       "/out.001/00991e23.flo"},
      {address(2000, 1, 2), bso::Flavour::kCrash, "/out.7d0", "/out.7d0/00010002.cut",
       "/out.7d0/00010002.clo"},
      {address(4095, 1, 2), bso::Flavour::kNormal, "/out.fff", "/out.fff/00010002.out",
       "/out.fff/00010002.flo"},
      {address(4096, 1, 2), bso::Flavour::kNormal, "/out.1000", "/out.1000/00010002.out",
       "/out.1000/00010002.flo"},
      {address(65535, 65535, 65535), bso::Flavour::kHold, "/out.ffff", "/out.ffff/ffffffff.hut",
       "/out.ffff/ffffffff.hlo"},
      // Points: the node's .pnt directory, the point in eight digits.
      {address(2, 250, 100, 5), bso::Flavour::kNormal, "/out/00fa0064.pnt",
       "/out/00fa0064.pnt/00000005.out", "/out/00fa0064.pnt/00000005.flo"},
      {address(3, 10, 20, 300), bso::Flavour::kDirect, "/out.003/000a0014.pnt",
       "/out.003/000a0014.pnt/0000012c.dut", "/out.003/000a0014.pnt/0000012c.dlo"},
      // -1 is how the 16-bit build reads 65535.
      {address(2, -1, 0), bso::Flavour::kNormal, "/out", "/out/ffff0000.out", "/out/ffff0000.flo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packet);
    // Trailing slashes on the root are dropped, so all three spellings must lead to identical
    // paths. Callers compare such paths as text, and a doubled slash would make one file look like
    // two.
    for (const char* root : {"/out", "/out/", "/out//"}) {
      bso::Place place;
      ASSERT_TRUE(bso::place_of(root, 2, c.link, place));
      EXPECT_EQ(place.directory, c.directory);
      EXPECT_EQ(bso::packet_name(place, c.flavour), c.packet);
      EXPECT_EQ(bso::flow_name(place, c.flavour), c.flow);
      // The busy name has no flavour: it is the packet's path with the last three letters
      // replaced. One flag thus covers the link's files of every flavour.
      std::string busy = c.packet;
      busy.replace(busy.size() - 3, 3, "bsy");
      EXPECT_EQ(bso::busy_name(place), busy);
    }
  }
}

// A relative root stays relative. The zone directory is kept apart from the final directory
// because for a point they differ, and both may have to be created.
TEST(BsoNames, ZoneDirectoryOfAPointIsItsNodesZone) {
  bso::Place place;
  ASSERT_TRUE(bso::place_of("spool/out", 2, address(1, 2, 3, 4), place));
  EXPECT_EQ(place.zone_directory, "spool/out.001");
  EXPECT_EQ(place.directory, "spool/out.001/00020003.pnt");
  EXPECT_EQ(place.base, "spool/out.001/00020003.pnt/00000004");
}

// A root of "/" is refused like an empty one, and zone 0 has no place. The larger values run only
// where an int can hold them. There 65536 and 70000 exceed 16 bits and -40000 is below the 16-bit
// range; cutting them down would yield another system's files.
TEST(BsoNames, AddressesWithoutAPlace) {
  bso::Place place;
  EXPECT_FALSE(bso::place_of("", 2, address(2, 1, 1), place));
  EXPECT_FALSE(bso::place_of("/", 2, address(2, 1, 1), place));
  EXPECT_FALSE(bso::place_of("/out", 2, address(0, 1, 1), place));
  if (kPlatformBits == 32) {
    EXPECT_FALSE(bso::place_of("/out", 2, address(65536, 1, 1), place));
    EXPECT_FALSE(bso::place_of("/out", 2, address(2, 70000, 1), place));
    EXPECT_FALSE(bso::place_of("/out", 2, address(2, 1, -40000), place));
    EXPECT_FALSE(bso::place_of("/out", 2, address(2, 1, 1, 65536), place));
  }
}

// Keywords must match whole and in lower case: a prefix, a longer word or a capital is unknown.
// Known ones also have to come back unchanged from flavour_keyword.
TEST(BsoNames, FlavourKeywords) {
  struct {
    const char* keyword;
    bool known;
    bso::Flavour flavour;
  } cases[] = {
      {"normal", true, bso::Flavour::kNormal},   {"crash", true, bso::Flavour::kCrash},
      {"hold", true, bso::Flavour::kHold},       {"direct", true, bso::Flavour::kDirect},
      {"immediate", true, bso::Flavour::kImmediate},
      {"Crash", false, {}},                      {"", false, {}},
      {"crashx", false, {}},                     {"c", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyword);
    bso::Flavour f = bso::Flavour::kHold;
    EXPECT_EQ(bso::parse_flavour(c.keyword, f), c.known);
    if (c.known) {
      EXPECT_EQ(f, c.flavour);
      EXPECT_STREQ(bso::flavour_keyword(f), c.keyword);
    }
  }
}

TEST(BsoNames, MakesTheZoneAndPointDirectories) {
  testing::TempDir dir;
  bso::Place place;
  ASSERT_TRUE(bso::place_of(dir / "out", 2, address(3, 10, 20, 1), place));
  // Two levels are made in one call, first the zone's directory and then the point's inside it.
  // Repeating the call succeeds, so callers need not check first. The plain "out" is not made,
  // since zone 3 is not ours.
  ASSERT_TRUE(bso::make_place_directories(place));
  EXPECT_TRUE(testing::exists(dir / "out.003/000a0014.pnt"));
  EXPECT_TRUE(bso::make_place_directories(place));  // already there
  EXPECT_FALSE(testing::exists(dir / "out"));
}

}  // namespace
}  // namespace ulvane
