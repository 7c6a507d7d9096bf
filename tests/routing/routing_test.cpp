#include "routing/routing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/setup.h"
#include "support/memory.h"
#include "support/messages.h"

namespace ulvane {
namespace {

// "zone:net/node.point", domain fidonet.
FidoAddress addr(const char* text) {
  AddressParser parser;
  parser.reset();
  parser.current.domain.assign("fidonet");
  parser.parse(text);
  return parser.current;
}

std::string text_of(const FidoAddress& a) {
  return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node) + "." +
         std::to_string(a.point) + "@" + a.domain.c_str();
}

std::string text_of(const std::optional<FidoAddress>& a) { return a ? text_of(*a) : "none"; }

struct ScopedList {
  explicit ScopedList(platform_int capacity) { EXPECT_TRUE(list.create(capacity)); }
  NetNodeList list;
};

TEST(Routing, ChoosesTheNextSystemForANetmail) {
  const std::vector<FidoAddress> links = {addr("2:250/101"), addr("2:250/100.7"), addr("1:1/1")};
  const FidoAddress world = addr("2:250/1");
  struct {
    const char* me;
    const char* target;
    const char* expected;
  } cases[] = {
      {"2:250/100", "2:250/101", "2:250/101.0@fidonet"},    // a link: direct
      {"2:250/100", "2:250/100.7", "2:250/100.7@fidonet"},  // a point that is a link
      {"2:250/100", "1:1/1", "1:1/1.0@fidonet"},            // a link in another zone
      {"2:250/100", "2:250/102", "2:250/1.0@fidonet"},      // no link: the world route
      {"2:250/100", "3:5/5", "2:250/1.0@fidonet"},
      {"2:250/100", "2:250/100.9", "none"},                 // our point, no link: waits here
      {"2:250/100", "2:250/101.9", "2:250/1.0@fidonet"},    // a point of another node
      {"2:250/100.3", "2:250/102", "2:250/100.0@fidonet"},  // a point system: its node
      {"2:250/100.3", "2:250/100.9", "2:250/100.0@fidonet"},
      {"2:250/100.3", "2:250/101", "2:250/101.0@fidonet"},  // a link still goes first
  };
  for (const auto& c : cases) {
    std::optional<FidoAddress> next = routing::choose_route(links, addr(c.me), world, addr(c.target));
    EXPECT_EQ(text_of(next), c.expected) << c.me << " -> " << c.target;
  }
  // The point of our own node in another domain is not ours.
  FidoAddress other = addr("2:250/100.9");
  other.domain.assign("othernet");
  EXPECT_EQ(text_of(routing::choose_route(links, addr("2:250/100"), world, other)), "2:250/1.0@fidonet");
  EXPECT_EQ(text_of(routing::choose_route({}, addr("2:250/100"), world, addr("2:250/101"))), "2:250/1.0@fidonet");
}

TEST(Routing, MapsMailForTheSysopToThePoint) {
  struct {
    const char* me;
    const char* destination;
    const char* to;
    bool mapped;
  } cases[] = {
      {"2:250/100", "2:250/100", "Sysop Name", true},
      {"2:250/100", "2:250/100", "sysop name", false},   // byte for byte
      {"2:250/100", "2:250/100", "Sysop Name ", false},
      {"2:250/100", "2:250/101", "Sysop Name", false},   // not for this node
      {"2:250/100", "2:250/100.2", "Sysop Name", false}, // for a point already
      {"2:250/100.4", "2:250/100.4", "Sysop Name", false},  // a point system maps nothing
  };
  for (const auto& c : cases) {
    std::optional<platform_int> point =
        routing::map_point(addr(c.me), addr(c.destination), c.to, "Sysop Name", 5);
    EXPECT_EQ(point.has_value(), c.mapped) << c.me << " " << c.destination << " '" << c.to << "'";
    if (point) {
      EXPECT_EQ(*point, 5);
    }
  }
}

// Tossing and the scan decide through a run's setup: the same answers, and a
// mapped destination moves to the point.
TEST(Routing, DecidesUnderARunsSetup) {
  ulvane::Setup setup;
  setup.main_address = addr("2:250/100");
  setup.world_route = addr("2:250/1");
  setup.links = {addr("2:250/200"), addr("2:250/100.7")};
  setup.system_name.assign("Sysop Name");
  setup.point_map = 7;
  EXPECT_EQ(text_of(routing::choose_route(setup, addr("2:250/200"))), "2:250/200.0@fidonet");
  EXPECT_EQ(text_of(routing::choose_route(setup, addr("2:250/300"))), "2:250/1.0@fidonet");
  EXPECT_EQ(text_of(routing::choose_route(setup, addr("2:250/100.3"))), "none");

  FidoAddress destination = addr("2:250/100");
  EXPECT_TRUE(routing::map_to_point(setup, destination, "Sysop Name"));
  EXPECT_EQ(text_of(destination), "2:250/100.7@fidonet");
  destination = addr("2:250/100");
  EXPECT_FALSE(routing::map_to_point(setup, destination, "Someone Else"));
  EXPECT_EQ(text_of(destination), "2:250/100.0@fidonet");
}

TEST(Routing, GatesMailForAnotherZone) {
  struct {
    const char* me;
    const char* origin;
    const char* destination;
    const char* scan_gate;   // zone_gate
    const char* toss_gate;   // zone_gate_for_own_point
  } cases[] = {
      {"2:250/100", "2:250/100.3", "1:1/1", "2/1", "2/1"},  // our point to zone 1
      {"2:250/100", "2:250/100.3", "2:5/5", "none", "none"},  // within the zone
      {"2:250/100", "2:250/100", "3:7/7", "2/3", "none"},    // the node itself: not gated when tossing
      {"2:250/100", "2:250/101.3", "1:1/1", "2/1", "none"},  // another node's point
      {"2:250/100.1", "2:250/100.3", "1:1/1", "2/1", "none"},  // a point system gates nothing when tossing
  };
  auto text = [](const std::optional<NetNode>& g) {
    return g ? std::to_string(g->net) + "/" + std::to_string(g->node) : std::string("none");
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(routing::zone_gate(addr(c.me), addr(c.destination))), c.scan_gate) << c.destination;
    EXPECT_EQ(text(routing::zone_gate_for_own_point(addr(c.me), addr(c.origin), addr(c.destination))), c.toss_gate)
        << c.origin << " -> " << c.destination;
  }
}

// The links of an area in order; SEEN-BY already holds 250/101.
TEST(Routing, ChoosesTheLinksThatGetACopy) {
  const std::vector<FidoAddress> links = {addr("2:250/101"),   addr("2:250/102"), addr("2:250/102"),
                                          addr("2:250/100.5"), addr("2:250/100.6"), addr("2:250/103")};
  const FidoAddress sender = addr("2:250/100.5");
  struct {
    const FidoAddress* sender;
    std::string expected;
  } cases[] = {
      {&sender, "010011"},  // tossed from point .5: the point that sent it gets none
      {nullptr, "010111"},  // exported: every point gets one
  };
  for (const auto& c : cases) {
    ScopedList seenby(10);
    seenby.list.add_unique(addr("2:250/101"));
    std::string copies;
    for (const FidoAddress& link : links) copies += routing::link_gets_copy(link, seenby.list, c.sender) ? '1' : '0';
    EXPECT_EQ(copies, c.expected);
    EXPECT_EQ(seenby.list.count, 3u);  // 250/101, 250/102, 250/103: points are never added
  }
}

TEST(Routing, AFullSeenByListGivesNodesNoCopy) {
  ScopedList seenby(2);
  seenby.list.add_unique(addr("2:250/101"));
  EXPECT_TRUE(routing::link_gets_copy(addr("2:250/102"), seenby.list, nullptr));
  EXPECT_FALSE(routing::link_gets_copy(addr("2:250/103"), seenby.list, nullptr));  // no room
  EXPECT_TRUE(seenby.list.overflowed);
  EXPECT_FALSE(routing::link_gets_copy(addr("2:250/102"), seenby.list, nullptr));
  EXPECT_TRUE(routing::link_gets_copy(addr("2:250/100.1"), seenby.list, nullptr));  // points still do
}

TEST(Routing, TellsWhetherTheSenderIsALinkOfTheArea) {
  struct {
    const char* link;
    FidoAddress from;
    bool linked;
  } cases[] = {
      {"2:250/101", addr("2:250/101"), true},
      {"2:250/101", addr("3:250/101"), false},
      {"2:250/101", addr("2:250/101.1"), false},
      {"2:250/101", addr("2:250/102"), false},
      {"2:250/101.1", addr("2:250/101.1"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routing::is_sender_link(addr(c.link), c.from), c.linked) << c.link << " " << text_of(c.from);
  }
  FidoAddress zoneless = addr("2:250/101");
  zoneless.zone = 0;  // a packet header without a zone
  EXPECT_TRUE(routing::is_sender_link(addr("7:250/101"), zoneless));
}

}  // namespace
}  // namespace ulvane
