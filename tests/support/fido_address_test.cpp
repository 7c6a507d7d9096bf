#include "support/fido_address.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace ulvane {
namespace {

FidoAddress make_address(int zone, int net, int node, int point, const char* domain) {
  FidoAddress a;
  a.zone = static_cast<platform_int>(zone);
  a.net = static_cast<platform_int>(net);
  a.node = static_cast<platform_int>(node);
  a.point = static_cast<platform_int>(point);
  a.domain.assign(domain);
  return a;
}

std::string text_of(const FidoAddress& a) {
  return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node) +
         "." + std::to_string(a.point) + "@" + a.domain.c_str();
}

// Each token read against 2:250/100.3@fidonet.
TEST(AddressParser, ReadsTokensAgainstTheWorkingAddress) {
  struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"1:2/3.4", "1:2/3.4@fidonet"},
      {"1:2/3@othernet", "1:2/3.0@othernet"},
      {"300/5", "2:300/5.0@fidonet"},
      {"7", "2:250/7.0@fidonet"},  // a node without a point clears the point
      {".9", "2:250/100.9@fidonet"},
      {".5", "2:250/100.5@fidonet"},  // only the point changes
      {"101.2", "2:250/101.2@fidonet"},
      {"250/", "2:250/100.3@fidonet"},  // empty node keeps node and point
      {"3:7", "3:250/3.0@fidonet"},     // without "/" the node is read from the start
      {"", "2:250/100.3@fidonet"},
      {" 1:2/3.4", "2:250/100.3@fidonet"},
      {"2:250/100@my.net", "2:250/100.0@my.net"},  // the point is read after the domain's "."
      {"2:250/100 2:250/101", "2:250/100.0@fidonet"},
      {"2:250/100\t5", "2:250/100.0@fidonet"},  // a control character ends the token
      {"2:250/100\x7f.5", "2:250/100.0@fidonet"},
      {"2:250/100\xc3\xa9.5", "2:250/100.0@fidonet"},
      {"abc", "2:250/100.3@fidonet"},  // no separators, no digits: nothing changes
      {"a:b/c.d", "0:0/100.0@fidonet"},
      {"-1:-2/3.-4", "-1:-2/3.-4@fidonet"},
      {"+5", "2:250/100.3@fidonet"},  // a node must begin with a digit
      {"1:2/3@", "1:2/3.0@"},
      {"1@x:5/6", "1:5/6.0@x:5/6"},  // the domain is all of the token after "@"
      {"2:250/100@averyveryverylongdomain", "2:250/100.0@averyveryveryl"},  // cut to 14
  };
  for (const auto& c : cases) {
    AddressParser parser;
    parser.current = make_address(2, 250, 100, 3, "fidonet");
    parser.parse(c.text);
    FidoAddress result;
    parser.get(result);
    EXPECT_EQ(text_of(result), c.expected) << "token \"" << c.text << "\"";
  }
}

TEST(AddressParser, LeavesTheTextUnchanged) {
  char text[] = "2:250/100 2:250/101";
  AddressParser parser;
  parser.reset();
  parser.parse(text);
  EXPECT_STREQ(text, "2:250/100 2:250/101");
}

TEST(AddressParser, ResetSaveRestoreAndAListOfAbbreviations) {
  AddressParser parser;
  parser.reset();
  EXPECT_EQ(text_of(parser.current), "1:1/1.0@fidonet");

  parser.parse("2:250/100.5");
  parser.save();
  parser.reset();  // does not touch saved
  EXPECT_EQ(text_of(parser.saved), "2:250/100.5@fidonet");
  parser.restore();
  EXPECT_EQ(text_of(parser.current), "2:250/100.5@fidonet");

  // Each token is read against the address before it.
  const char* tokens[] = {"2:250/100", "101", ".1"};
  const char* expected[] = {"2:250/100.0@fidonet", "2:250/101.0@fidonet", "2:250/101.1@fidonet"};
  for (int i = 0; i < 3; ++i) {
    parser.parse(tokens[i]);
    FidoAddress a;
    parser.get(a);
    EXPECT_EQ(text_of(a), expected[i]);
  }
}

// The parts are taken all the same (packets are read so); the result tells a
// configuration line to refuse them.
TEST(AddressParser, TellsWhetherEveryNumberTakenLiesWithin16Bits) {
  struct {
    const char* text;
    bool in_range;
  } cases[] = {
      {"65535:65535/65535.65535", true},
      {"0:0/0.0", true},
      {"2:250/100@my.net", true},
      {"1:-0/+5", true},
      {"a:b/c.d", true},  // no digits read as 0
      {"", true},
      {"2:250/100 4294967396", true},  // only the token at the start is read
      {"2:250/4294967396", false},  // would name node 100 on 32 bits
      {"4294967396", false},
      {"65536:1/1", false},
      {"1:65536/1", false},
      {".65536", false},
      {"2:-1/5", false},
      {"-1:2/5", false},
      {"2:250/5.-1", false},
      {"2:250/5@my.70000", false},  // the point read from the domain
      {"2:250/18446744073709551716", false},  // wraps in 64 bits to 100
      {"2:250/00000000000000000000065535", true},
  };
  for (const auto& c : cases) {
    AddressParser parser;
    parser.reset();
    EXPECT_EQ(parser.parse(c.text), c.in_range) << "\"" << c.text << "\"";
  }
}

TEST(AddressParser, HugeNumbersKeepTheLowBitsOfThePlatformWidth) {
  AddressParser parser;
  parser.reset();
  EXPECT_FALSE(parser.parse("65537:4294967297/99999999999999999999999999.70000"));
  if (kPlatformBits == 16) {
    EXPECT_EQ(parser.current.zone, 1);
    EXPECT_EQ(parser.current.net, 1);
    EXPECT_EQ(parser.current.point, 4464);  // 70000 - 65536
  } else {
    EXPECT_EQ(parser.current.zone, 65537);
    EXPECT_EQ(parser.current.net, 1);
    EXPECT_EQ(parser.current.point, 70000);
  }
}

TEST(WholeAddress, NeedsZoneNetAndNodeInDigitsAndTakesPointDomainAndWhatFollowsABlank) {
  struct {
    const char* text;
    bool whole;
  } cases[] = {
      {"2:250/300", true},
      {"2:250/300.0", true},
      {"2:250/300.7", true},
      {"2:250/300@fidonet", true},
      {"2:250/300.7@fidonet", true},
      {"2:250/300@fidonet.org", true},  // the point read from the domain is 0, as written
      {"0:0/0", true},
      {"65535:65535/65535.65535", true},
      {"2:250/300 ; this system", true},  // the token ends at the blank
      {"2:250/300\t5", true},
      {"", false},
      {" 2:250/300", false},
      {"\t2:250/300", false},
      {"foo", false},
      {"300", false},
      {"250/300", false},
      {"2:250", false},
      {"2:250/", false},
      {"2:/300", false},
      {":250/300", false},
      {"2:250/300.", false},
      {"2:250/.5", false},
      {"2:250/300.5.6", false},
      {"2:250/300x", false},
      {"2:250/300;x", false},
      {"2:250/300@", false},
      {"2:250/300@my.5", false},  // would be read as point 5
      {"-2:250/300", false},
      {"+2:250/300", false},
      {"2:-250/300", false},
      {"65536:250/300", false},
      {"2:250/300.99999999999", false},
      {"2::250/300", false},
      {"2:250//300", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_whole_address(c.text), c.whole) << "\"" << c.text << "\"";
  }
}

TEST(SameAddress, ComparesEveryPartAndTheDomainByteForByte) {
  const FidoAddress base = make_address(2, 250, 100, 3, "fidonet");
  struct {
    FidoAddress other;
    bool same;
  } cases[] = {
      {make_address(2, 250, 100, 3, "fidonet"), true},
      {make_address(2, 250, 100, 3, "FidoNet"), false},
      {make_address(1, 250, 100, 3, "fidonet"), false},
      {make_address(2, 251, 100, 3, "fidonet"), false},
      {make_address(2, 250, 101, 3, "fidonet"), false},
      {make_address(2, 250, 100, 0, "fidonet"), false},
      {make_address(2, 250, 100, 3, ""), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_address(base, c.other), c.same) << text_of(c.other);
  }
}

TEST(NetNode, OrdersByNetThenNodeAsSignedNumbers) {
  EXPECT_TRUE((NetNode{250, 100} < NetNode{250, 101}));
  EXPECT_TRUE((NetNode{250, 999} < NetNode{300, 1}));
  EXPECT_TRUE((NetNode{-1, 5} < NetNode{0, 0}));
  EXPECT_FALSE((NetNode{250, 100} < NetNode{250, 100}));
}

}  // namespace
}  // namespace ulvane
