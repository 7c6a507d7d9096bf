// The kit's entry points: set-up, handle checks and the error values that do
// not depend on the kind of area.
#include "msgbase/kit.h"

#include <gtest/gtest.h>

#include "msgbase/msgbase_testing.h"

namespace ulvane::msgapi {
namespace {

TEST(KitSetup, OpenSetsTheKitWordAndRefusesNewerVersions) {
  MsgApiSetup setup{0, 2, 0};
  EXPECT_EQ(open_kit(setup), 0);
  EXPECT_EQ(setup.kit_word, 1);
  close_kit();
  MsgApiSetup newer{static_cast<uint16_t>(kKitVersion + 1), 2, 0};
  EXPECT_NE(open_kit(newer), 0);
  EXPECT_EQ(newer.kit_word, 0);
}

class Kit : public testing::KitTest {};

TEST_F(Kit, HandlesAreCheckedForBothKindsOfArea) {
  for (uint16_t type : {kTypeSquish, kTypeMsg}) {
    SCOPED_TRACE(type);
    std::string path = dir_ / ("area" + std::to_string(type));
    AreaHandle* a = open_area(path.c_str(), kAreaCreateIfNeeded, type);
    ASSERT_NE(a, nullptr);
    MessageHandle* m = open_message(a, kMessageCreate, 0);
    ASSERT_NE(m, nullptr);
    MsgHeader h = header("A", "B", "C");

    // Reading a message that is being created, or writing text to one that
    // was opened for reading, is inconsistent.
    char text[8];
    EXPECT_EQ(read_message(m, nullptr, 0, sizeof text, text, 0, nullptr), -1);
    EXPECT_EQ(msgapierr, 6);
    EXPECT_EQ(write_message(m, 0, nullptr, "x", 1, 1, 0, nullptr), 6);  // a first write needs its header
    EXPECT_EQ(write_message(m, 0, &h, nullptr, 5, 5, 0, nullptr), 6);  // a length without text

    // An area with an open message is not closed.
    EXPECT_EQ(close_area(a), -1);
    EXPECT_EQ(msgapierr, 7);
    ASSERT_EQ(write_message(m, 0, &h, "x", 1, 1, 0, nullptr), 0);
    EXPECT_EQ(write_message(m, 0, &h, "y", 1, 1, 0, nullptr), 6);  // a second first write
    EXPECT_EQ(close_message(m), 0);

    // Dead handles are refused.
    EXPECT_EQ(close_message(m), -1);
    EXPECT_EQ(msgapierr, 1);
    EXPECT_EQ(write_message(m, 1, &h, nullptr, 0, 0, 0, nullptr), 1);

    m = open_message(a, kMessageRead, 1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(write_message(m, 1, &h, nullptr, 0, 0, 0, nullptr), 6);  // opened for reading only
    EXPECT_EQ(write_message(m, 1, &h, "more", 4, 4, 0, nullptr), 6);  // no text for existing messages
    close_message(m);
    EXPECT_EQ(open_message(a, kMessageRead, 0), nullptr);
    EXPECT_EQ(msgapierr, 5);
    EXPECT_EQ(open_message(a, kMessageCreate, 3), nullptr);
    EXPECT_EQ(msgapierr, 6);

    EXPECT_EQ(close_area(a), 0);
    EXPECT_EQ(close_area(a), -1);
    EXPECT_EQ(msgapierr, 1);
    EXPECT_EQ(open_message(a, kMessageCreate, 0), nullptr);
    EXPECT_EQ(msgapierr, 1);
    EXPECT_EQ(get_high_water(a), 0u);
    EXPECT_EQ(msgapierr, 1);
    EXPECT_EQ(set_high_water(a, 1), -1);
    EXPECT_EQ(close_area(nullptr), -1);
  }
  EXPECT_EQ(open_area((dir_ / "x").c_str(), kAreaCreateIfNeeded, 3), nullptr);
  EXPECT_EQ(msgapierr, 6);
}

TEST_F(Kit, CloseKitFinishesWhatIsStillOpen) {
  std::string base = dir_ / "base";
  AreaHandle* a = open_area(base.c_str(), kAreaCreateIfNeeded, kTypeSquish);
  ASSERT_EQ(add(a, header("A", "B", "C"), "one"), 0);
  ASSERT_EQ(set_high_water(a, 1), 0);
  MessageHandle* m = open_message(a, kMessageRead, 1);
  ASSERT_NE(m, nullptr);
  close_kit();
  EXPECT_EQ(testing::get32(testing::read_file(base + ".sqd"), 16), 1u);  // the mark was stored
  MsgApiSetup setup{0, 2, 0};
  ASSERT_EQ(open_kit(setup), 0);
  EXPECT_EQ(close_area(a), -1);
  EXPECT_EQ(msgapierr, 1);
}

}  // namespace
}  // namespace ulvane::msgapi

namespace ulvane::msgapi {
namespace {

class KitIds : public testing::KitTest {};

// Lasting ids: a Squish message keeps its UMSGID (here from 100 on, so that ids
// and numbers differ), a *.MSG message its number.
TEST_F(KitIds, IdsOfCreatedMessagesAndTheNumbersUpToAnId) {
  struct {
    uint16_t type;
    uint32_t first_id;
  } cases[] = {{kTypeSquish, 100}, {kTypeMsg, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    std::string path = dir_ / ("area" + std::to_string(c.type));
    AreaHandle* a = open_area(path.c_str(), kAreaCreateIfNeeded, c.type);
    ASSERT_NE(a, nullptr);
    if (c.type == kTypeSquish) {
      ASSERT_EQ(close_area(a), 0);
      std::string data = testing::read_file(path + ".sqd");
      testing::put32(data, 20, 100);  // the next UMSGID
      testing::write_file(path + ".sqd", data);
      a = open_area(path.c_str(), kAreaCreateIfNeeded, c.type);
      ASSERT_NE(a, nullptr);
    }
    MsgHeader h = header("A", "B", "C");
    for (uint32_t i = 0; i < 3; ++i) {
      MessageHandle* m = open_message(a, kMessageCreate, 0);
      ASSERT_NE(m, nullptr);
      ASSERT_EQ(write_message(m, 0, &h, "x", 1, 1, 0, nullptr), 0);
      EXPECT_EQ(created_uid(m), c.first_id + i);
      close_message(m);
      EXPECT_EQ(message_uid(a, i + 1), c.first_id + i);
    }
    EXPECT_EQ(message_uid(a, 4), 0u);
    EXPECT_EQ(last_number_up_to(a, c.first_id + 1), 2u);
    if (c.type == kTypeSquish) {
      EXPECT_EQ(last_number_up_to(a, 99), 0u);
      EXPECT_EQ(last_number_up_to(a, 1000), 3u);
    }
    EXPECT_EQ(close_area(a), 0);
  }
}

}  // namespace
}  // namespace ulvane::msgapi
