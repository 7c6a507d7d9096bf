/*
 * Checks how ARCmail bundle names are made and recognised. A name is a base of eight hex digits
 * taken from the difference of two addresses, a dot, two weekday letters and one character that
 * tells the day's bundles apart. The tests go from the base alone to complete names chosen against
 * a "taken" callback, and then to the recogniser, which accepts names in either letter case
 * although the maker writes lower case.
 */
#include "outbound/arcmail.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "testing/address.h"

namespace ulvane {
namespace {

using ::ulvane::testing::address;

// Each half is our number minus the link's, modulo 65536: 100 - 200 = -100 gives ff9c, and 250 -
// 5020 = -4770 gives ed5e. Swapping the two addresses therefore gives another name. A carry out of
// the node half does not reach the net half.
TEST(ArcmailNames, BaseFromTheNetAndNodeDifferences) {
  struct {
    FidoAddress own;
    FidoAddress link;
    const char* base;
  } cases[] = {
      {address(2, 250, 100), address(2, 250, 200), "0000ff9c"},
      {address(2, 250, 200), address(2, 250, 100), "00000064"},
      {address(2, 250, 100), address(2, 5020, 1), "ed5e0063"},
      {address(2, 250, 100), address(1, 250, 100), "00000000"},  // the zone plays no part
      {address(2, 65535, 0), address(2, 0, 65535), "ffff0001"},
      // Points: the point difference joins the node part.
      {address(2, 250, 100), address(2, 250, 100, 5), "0000fffb"},
      {address(2, 250, 100), address(2, 250, 100, 6), "0000fffa"},
      {address(2, 250, 100, 5), address(2, 250, 100), "00000005"},
      {address(2, 250, 100, 5), address(2, 250, 101), "00000004"},  // 0xffff + 5 in 16 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(arcmail::base_name(c.own, c.link), c.base);
  }
}

TEST(ArcmailNames, ADayExtensionForEveryWeekday) {
  const char* days[] = {"su", "mo", "tu", "we", "th", "fr", "sa"};
  FidoAddress own = address(2, 250, 100);
  FidoAddress link = address(2, 250, 200);
  auto nothing_taken = [](const std::string&) { return false; };
  for (int day = 0; day < 7; ++day) {
    EXPECT_EQ(arcmail::first_free_name(own, link, day, nothing_taken), std::string("0000ff9c.") + days[day] + "0");
    EXPECT_EQ(arcmail::weekday_of(std::string("0000FF9C.") + days[day] + "0"), day);
  }
  // A day outside 0 to 6 yields an empty name, not one wrapped into the week.
  EXPECT_EQ(arcmail::first_free_name(own, link, 7, nothing_taken), "");
  EXPECT_EQ(arcmail::first_free_name(own, link, -1, nothing_taken), "");
}

TEST(ArcmailNames, TakenNamesStepThroughDigitsThenLetters) {
  FidoAddress own = address(2, 250, 100);
  FidoAddress link = address(2, 250, 200);
  std::set<std::string> taken;
  std::string expected = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (char c : expected) {
    // The callback looks into the growing set, so each round must move on by exactly one
    // character. After 36 rounds nothing is left and the result is empty.
    std::string name = arcmail::first_free_name(own, link, 1, [&](const std::string& n) { return taken.count(n) > 0; });
    EXPECT_EQ(name, std::string("0000ff9c.mo") + c);
    taken.insert(name);
  }
  EXPECT_EQ(arcmail::first_free_name(own, link, 1, [&](const std::string& n) { return taken.count(n) > 0; }), "");
  // A gap is filled first.
  taken.erase("0000ff9c.mo3");
  EXPECT_EQ(arcmail::first_free_name(own, link, 1, [&](const std::string& n) { return taken.count(n) > 0; }),
            "0000ff9c.mo3");
}

TEST(ArcmailNames, RecognisedInAnyLetterCase) {
  struct {
    const char* name;
    bool arcmail;
  } cases[] = {
      {"0000ff9c.mo0", true},  {"0000FF9C.MO0", true},  {"00A1ff9C.Sa9", true}, {"12345678.suz", true},
      {"12345678.thZ", true},  {"12345678.fr_", false}, {"12345678.xx0", false}, {"1234567g.mo0", false},
      {"1234567.mo0", false},  {"12345678.mo", false},  {"12345678.mo00", false}, {"12345678mo0", false},
      {"12345678_mo0", false}, {"1234abcd.pkt", false}, {"", false},             {"0000ff9c.mo0.bad", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(arcmail::is_arcmail_name(c.name), c.arcmail);
  }
}

}  // namespace
}  // namespace ulvane
