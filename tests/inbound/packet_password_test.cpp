/*
 * Runs check_packet_password over a table of sender addresses and raw header fields and compares
 * its answer with the one expected. The table spells out the rules: letter case does not count, a
 * field ends at its first NUL, an empty field is missing rather than wrong, and a sender without a
 * password of its own is not asked. All cases are matched against one list of links, built with
 * password().
 */
#include "inbound/packet_password.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/address.h"

namespace ulvane {
namespace {

using ::ulvane::testing::address;

// Copies text without its NUL, so a password may take up the whole field; text must fit in
// p.password.
LinkPassword password(const FidoAddress& link, const char* text) {
  LinkPassword p;
  p.link = link;
  std::memcpy(p.password, text, std::strlen(text));
  return p;
}

TEST(PacketPassword, TheSendersPasswordMustBeInTheHeader) {
  // The first three addresses differ only in point or zone, so a lookup that ignored either could
  // pick the wrong password.
  const std::vector<LinkPassword> passwords{
      password(address(2, 250, 100), "SeCrEt"),
      password(address(2, 250, 100, 7), "point"),
      password(address(1, 250, 100), "other"),
      password(address(2, 250, 200), "EIGHTCHR"),
  };
  // The explicit length of 8 keeps the NULs inside a field: without it "\0SECRET\0" would become
  // an empty string.
  struct Case {
    FidoAddress sender;
    std::string field;  // the 8 bytes of the header
    PasswordCheck check;
  } cases[] = {
      {address(2, 250, 100), std::string("SeCrEt\0\0", 8), PasswordCheck::kGiven},
      {address(2, 250, 100), std::string("secret\0\0", 8), PasswordCheck::kGiven},
      {address(2, 250, 100), std::string("SECRET\0xy", 8), PasswordCheck::kGiven},  // read up to its NUL
      {address(2, 250, 100), std::string("SECRETS\0", 8), PasswordCheck::kWrong},
      {address(2, 250, 100), std::string("SECRE\0\0\0", 8), PasswordCheck::kWrong},
      {address(2, 250, 100), std::string("other\0\0\0", 8), PasswordCheck::kWrong},   // another zone's
      {address(2, 250, 100), std::string(8, '\0'), PasswordCheck::kMissing},
      {address(2, 250, 100), std::string("\0SECRET\0", 8), PasswordCheck::kMissing},
      {address(2, 250, 100, 7), std::string("POINT\0\0\0", 8), PasswordCheck::kGiven},
      {address(2, 250, 100, 7), std::string("SeCrEt\0\0", 8), PasswordCheck::kWrong},  // the point's own
      {address(2, 250, 200), std::string("eightchr", 8), PasswordCheck::kGiven},
      {address(2, 250, 200), std::string("EIGHTCH\0", 8), PasswordCheck::kWrong},
      // A header without a zone is asked for the password of the link in any zone.
      {address(0, 250, 100), std::string("other\0\0\0", 8), PasswordCheck::kGiven},
      {address(0, 250, 100), std::string("SECRET\0\0", 8), PasswordCheck::kGiven},
      {address(0, 250, 100), std::string("nothing\0", 8), PasswordCheck::kWrong},
      {address(0, 250, 100), std::string(8, '\0'), PasswordCheck::kMissing},
      // Systems without a password line, whatever their header holds.
      {address(2, 250, 101), std::string(8, '\0'), PasswordCheck::kNotAsked},
      {address(3, 250, 100), std::string("junk\0\0\0\0", 8), PasswordCheck::kNotAsked},
      {address(2, 250, 200, 1), std::string(8, '\0'), PasswordCheck::kNotAsked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sender.zone) + ":" + std::to_string(c.sender.net) + "/" +
                 std::to_string(c.sender.node) + "." + std::to_string(c.sender.point) + " case " +
                 std::to_string(&c - cases));
    // No terminator follows these bytes. "eightchr" fills them all, so the check has to stop at
    // the size of the field.
    char field[kPacketPasswordSize];
    std::memcpy(field, c.field.data(), sizeof field);
    EXPECT_EQ(check_packet_password(passwords, c.sender, field), c.check);
  }
  char empty[kPacketPasswordSize] = {};
  EXPECT_EQ(check_packet_password({}, address(2, 250, 100), empty), PasswordCheck::kNotAsked);
}

}  // namespace
}  // namespace ulvane
