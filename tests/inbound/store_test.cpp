#include "inbound/store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inbound/tosser.h"
#include "msgbase/kit.h"
#include "support/messages.h"
#include "testing/packet_builder.h"
#include "testing/testing.h"
#include "testing/virtual_packet.h"

namespace ulvane {
namespace {

// The kit counts a text in 32 bits: a longer one is refused as a failure of
// the message (the packet is set aside), never stored cut short.
TEST(Store, TextBeyondFourGiBIsRefusedWhole) {
  testing::TempDir dir;
  auto reader = std::make_unique<PacketReader>();
  const size_t buffer = (1 << 20) + 100;
  std::vector<char> memory(buffer);
  PacketReader& r = *reader;
  r.init();
  r.set_buffer_size(buffer);
  r.use_buffer(memory.data());
  r.prepare();
  testing::VirtualPacket v;
  std::string first = testing::packed_message(testing::PacketMessage{});
  first.pop_back();  // the text goes on with the filler
  v.before = testing::PacketBuilder().bytes() + first;
  v.filler = (int64_t{1} << 32) + 10;
  v.after = std::string(3, '\0');
  v.attach(r.source);

  msgapi::MsgApiSetup setup{0, 2, 0};
  ASSERT_EQ(msgapi::open_kit(setup), 0);
  ulvane::Setup areas_setup;
  areas_setup.netarea.path.assign(dir / "net");
  OpenAreas areas(areas_setup);

  error_flag = 0;
  open_packet(r, "virtual");
  ASSERT_FALSE(first_message(r));
  InboundMessage message(r);
  ASSERT_TRUE(message.text.find_tail());
  ASSERT_TRUE(message.text.is_long());
  store_message(areas_setup, areas, message, areas_setup.netarea);
  EXPECT_STREQ(pending_message_text(),
               "MLP018 Failed to write message - msgapierr is 6, total length is 2147483647, text length is 0, "
               "control length is 0\n");
  discard_message();
  close_packet(r);
  areas.close_all();
  msgapi::close_kit();
  for (const std::string& name : testing::list_dir(dir / "net")) {
    EXPECT_EQ(name.find(".msg"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace ulvane
